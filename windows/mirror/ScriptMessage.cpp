#include "windows/mirror/ScriptMessage.h"

#include <cstdint>

#include "hub_server/HubJson.h"

namespace ulmo {

std::optional<std::string> ScriptMessageText(std::string_view posted) {
  if (posted.size() > kMaxScriptMessageBytes) return std::nullopt;
  // The hub's reader: broken UTF-8 replaced, deep nesting refused, members kept in their order.
  JsonParseResult parsed =
      ParseJsonBytes(reinterpret_cast<const std::uint8_t*>(posted.data()), static_cast<std::int32_t>(posted.size()));
  if (!parsed.value) return std::nullopt;
  if (parsed.value->is_string()) return parsed.value->get<std::string>();
  return CompactJson(*parsed.value);
}

}  // namespace ulmo
