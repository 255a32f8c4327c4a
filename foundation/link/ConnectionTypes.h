#pragma once

#include <optional>

namespace ulmo {

// The transport that owns a channel; the raw value is what "ClientConnectType" publishes.
enum class ConnectionTypes : int { NONE = 0, TCP = 2, USB = 4 };
std::optional<ConnectionTypes> ConnectionTypesFromRaw(int raw);
const char* ConnectionTypeName(ConnectionTypes type);

}  // namespace ulmo
