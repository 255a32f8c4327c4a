#pragma once

#include <cstdint>
#include <optional>

namespace ulmo {

// The headset sends the virtual key codes of the computer keyboard it emulates (an ANSI layout
// where 0 is A, 37 is L, 57 caps lock). The X keysym of the unshifted key for each; none for a code
// outside the table. Command becomes Control, so the headset's copy, paste and undo shortcuts do
// what they do on this desktop.
std::optional<std::uint32_t> KeysymForMacKeyCode(std::int32_t keyCode);

inline constexpr std::int32_t kMacKeyCodeCapsLock = 57;
inline constexpr std::int32_t kMacKeyCodeL = 37;

}  // namespace ulmo
