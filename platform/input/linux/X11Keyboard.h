#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace ulmo {

// The server's key map as read once from a connection: which key carries a keysym, and the
// unshifted keysym of each key.
class X11Keyboard {
 public:
  // Reads the map; an empty map when the server does not answer.
  static X11Keyboard Read(xcb_connection_t* connection);

  // The first key whose plain (else shifted) symbol is the keysym; letters match either case.
  std::optional<std::uint8_t> KeyCodeFor(std::uint32_t keysym) const;
  // The unshifted keysym of the key; 0 for none.
  std::uint32_t KeysymOf(std::uint8_t keyCode) const;

 private:
  std::uint8_t m_minKeyCode = 0;
  std::uint8_t m_perKey = 0;
  std::vector<std::uint32_t> m_keysyms;
};

}  // namespace ulmo
