#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// Texts from the update service become file names and paths; these checks keep them to one plain
// name inside the downloads folder.

// A single file-name component: not empty, not "." or "..", no "/" and no NUL, no control
// characters, at most 255 bytes.
bool IsSafeFileName(std::string_view name);
// A version made only of [0-9A-Za-z._-], not empty, not "." or "..".
bool IsSafeVersion(std::string_view version);
// The last path component of an address (query and fragment cut off, percent escapes left as
// they stand); none when it is no safe file name.
std::optional<std::string> FileNameOfAddress(std::string_view address);
// Whether the address uses https (the scheme compared without regard to case).
bool IsHttpsAddress(std::string_view address);
// Whether the address uses http or https.
bool IsHttpAddress(std::string_view address);
// The installer's name for a version: "ULMOHub_v" + version + "_installer_mac.dmg"; none for an
// unsafe version.
std::optional<std::string> InstallerFileName(std::string_view version);

}  // namespace ulmo
