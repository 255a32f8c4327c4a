/*
 * Converts raw transport numbers to ConnectionTypes and back to names.
 */
#include "foundation/link/ConnectionTypes.h"

namespace ulmo {

std::optional<ConnectionTypes> ConnectionTypesFromRaw(int raw) {
  switch (raw) {
    case 0: return ConnectionTypes::NONE;
    case 2: return ConnectionTypes::TCP;
    case 4: return ConnectionTypes::USB;
    // Any other number, such as 1 or 3, gives no value at all rather than NONE.
    default: return std::nullopt;
  }
}

const char* ConnectionTypeName(ConnectionTypes type) {
  switch (type) {
    case ConnectionTypes::NONE: return "NONE";
    case ConnectionTypes::TCP: return "TCP";
    case ConnectionTypes::USB: return "USB";
  }
  // Reached only by a value cast into the enum outside its three members.
  return "NONE";
}

}  // namespace ulmo
