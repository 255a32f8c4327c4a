// The first 8 bytes are the announced port, the rest is both the announced address and a posted
// message. An accepted address must read back as itself and its port; a posted message is only
// checked to be read without a fault (its text spells numbers out and unwraps a lone string, so
// neither its length nor a second reading is a measure).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "windows/mirror/MirrorAddress.h"
#include "windows/mirror/ScriptMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t port = 0;
  std::memcpy(&port, data, 8);
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  if (auto address = ulmo::ParseMirrorAddress(text, port % 70000)) {
    if (address->host != text || address->port < 1) std::abort();
    std::string url = address->Text();
    if (url.rfind("http://", 0) != 0 || url.find('/', 7) != url.size() - 5) std::abort();
  }
  (void)ulmo::ScriptMessageText(text);
  return 0;
}
