#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// The page's posts to "hubHandler" reach the program as the JSON encoding of the posted value.
// Anything longer than this is not a message the page has reason to send and is dropped unread.
inline constexpr std::size_t kMaxScriptMessageBytes = 64 * 1024;

// The text form of one posted message body: a posted text as it stands, any other JSON value as
// compact JSON. None when the post is too long or is not JSON (a page script that talks to the
// channel directly instead of through postMessage).
std::optional<std::string> ScriptMessageText(std::string_view posted);

}  // namespace ulmo
