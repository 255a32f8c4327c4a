#include "platform/credentials/linux/SessionBusAddress.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ulmo {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values in a bus address escape bytes as %XX.
std::string Unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int high = HexValue(value[i + 1]);
      int low = HexValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

bool SocketAt(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error);
}

// One entry, "transport:key=value,key=value".
bool EntryNamesExistingSocket(const std::string& entry) {
  auto colon = entry.find(':');
  if (colon == std::string::npos) return false;
  const std::string transport = entry.substr(0, colon);
  if (transport == "unix") {
    std::stringstream keys(entry.substr(colon + 1));
    for (std::string pair; std::getline(keys, pair, ',');) {
      auto equals = pair.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = pair.substr(0, equals);
      if (key == "path") return SocketAt(Unescape(pair.substr(equals + 1)));
      // An abstract socket has no file to look at: it may be there.
      if (key == "abstract") return true;
    }
    return false;
  }
  // Network and launched buses cannot be looked at without asking them; "disabled" and
  // "autolaunch" (which needs an X display nobody gave here) are never there.
  return transport == "tcp" || transport == "nonce-tcp" || transport == "unixexec";
}

}  // namespace

bool SessionBusSocketExists(const std::string& address, const std::string& runtimeDir) {
  if (address.empty()) return !runtimeDir.empty() && SocketAt(std::filesystem::path(runtimeDir) / "bus");
  std::stringstream entries(address);
  for (std::string entry; std::getline(entries, entry, ';');) {
    if (EntryNamesExistingSocket(entry)) return true;
  }
  return false;
}

bool SessionBusSocketExists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return SessionBusSocketExists(address ? address : "", runtimeDir ? runtimeDir : "");
}

}  // namespace ulmo
