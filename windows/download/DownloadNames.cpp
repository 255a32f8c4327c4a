/*
 * Checks texts from the update service before they become file names: an address's scheme, the
 * last path component of an address, and a version string. InstallerFileName builds the
 * installer's name from a version that passes the check. FileNameOfAddress and InstallerFileName
 * return none when their input fails.
 */
#include "windows/download/DownloadNames.h"

#include <cctype>

namespace ulmo {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool IsSafeFileName(std::string_view name) {
  // The 255 limit counts bytes, not characters.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    // The unsigned cast lets bytes of 0x80 and above (UTF-8) through; only the C0 controls, DEL
    // and both slashes are refused.
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool IsSafeVersion(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  for (char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> FileNameOfAddress(std::string_view address) {
  auto schemeEnd = address.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto pathStart = rest.find('/');
  if (pathStart == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(pathStart);
  std::string_view name = path.substr(path.rfind('/') + 1);
  // A percent escape could spell a "/" or ".." once decoded by someone else; keep names plain.
  if (name.find('%') != std::string_view::npos || !IsSafeFileName(name)) return std::nullopt;
  return std::string(name);
}

bool IsHttpsAddress(std::string_view address) { return StartsWithNoCase(address, "https://"); }

bool IsHttpAddress(std::string_view address) {
  return IsHttpsAddress(address) || StartsWithNoCase(address, "http://");
}

std::optional<std::string> InstallerFileName(std::string_view version) {
  if (!IsSafeVersion(version)) return std::nullopt;
  return "ULMOHub_v" + std::string(version) + "_installer_mac.dmg";
}

}  // namespace ulmo
