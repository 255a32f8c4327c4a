#pragma once

#include <filesystem>
#include <string>

namespace ulmo::LogArchive {

// Writes a new archive (replacing none: the caller deletes the old one) of `folder`, every entry
// path rooted at the folder's own name, stored without compression. False with `error` set.
bool ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive, std::string& error);
// Adds `file` to an existing archive as `entryName` at its root, stored; false when the archive
// cannot be opened (`opened` false) or the entry cannot be added.
bool AddFile(const std::filesystem::path& archive, const std::filesystem::path& file, const std::string& entryName,
             bool& opened, std::string& error);

}  // namespace ulmo::LogArchive
