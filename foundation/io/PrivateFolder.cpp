#include "foundation/io/PrivateFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace ulmo {

namespace fs = std::filesystem;

bool MakePrivateFolder(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  // Create from the outermost missing folder inwards, each with its final mode from the start, so
  // no folder is ever open to others even for a moment.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  ec.clear();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  if (!fs::is_directory(folder, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace ulmo
