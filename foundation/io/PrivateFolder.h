#pragma once

#include <filesystem>
#include <system_error>

namespace ulmo {

// Makes the folder (and whatever of its parents is missing) readable by the user only: the missing
// ones are created 0700 and the folder itself is set to 0700 when it already existed. Folders above
// it that already exist are left as they are. False (with the reason in `ec`) when it is not a
// usable folder afterwards.
bool MakePrivateFolder(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace ulmo
