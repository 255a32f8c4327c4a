#pragma once

#include <cstddef>
#include <string_view>

namespace ulmo {

// Writes all of data to fd, retrying after short writes and interruptions. Returns false on the
// first real error; written (when given) counts the bytes that did reach the file.
bool WriteFully(int fd, std::string_view data, std::size_t* written = nullptr);

}  // namespace ulmo
