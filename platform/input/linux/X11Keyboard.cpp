/*
 * Holds the server's keysym table as one flat vector, with keysyms_per_keycode entries per key
 * starting at the lowest keycode. Read fills it once; KeyCodeFor searches it by symbol, and
 * KeysymOf indexes it by key.
 */
#include "platform/input/linux/X11Keyboard.h"

#include <cstdlib>
#include <memory>

namespace ulmo {

X11Keyboard X11Keyboard::Read(xcb_connection_t* connection) {
  X11Keyboard keyboard;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  // Both bounds are inclusive, so a server with keycodes 8 to 255 yields 248 keys.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto cookie = xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count));
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_keyboard_mapping_reply(connection, cookie, nullptr), &std::free);
  // With no reply m_perKey stays 0, so KeyCodeFor gives none and KeysymOf gives 0.
  if (!reply) return keyboard;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  keyboard.m_minKeyCode = setup->min_keycode;
  keyboard.m_perKey = reply->keysyms_per_keycode;
  keyboard.m_keysyms.assign(syms, syms + length);
  return keyboard;
}

std::optional<std::uint8_t> X11Keyboard::KeyCodeFor(std::uint32_t keysym) const {
  if (m_perKey == 0) return std::nullopt;
  // Lower-case letters are what the table asks for; a map may list only the upper-case symbol.
  std::uint32_t upper = (keysym >= 'a' && keysym <= 'z') ? keysym - 32 : keysym;
  const std::size_t keys = m_keysyms.size() / m_perKey;
  // Column 0 of every key is scanned before any column 1, so a key carrying the symbol unshifted
  // wins over one carrying it shifted; later columns are never searched.
  for (int column = 0; column < 2 && column < m_perKey; ++column) {
    for (std::size_t key = 0; key < keys; ++key) {
      std::uint32_t sym = m_keysyms[key * m_perKey + static_cast<std::size_t>(column)];
      // The key index maps back to a keycode by adding the lowest keycode: with 8 as the lowest,
      // index 30 is keycode 38.
      if (sym != 0 && (sym == keysym || sym == upper)) return static_cast<std::uint8_t>(m_minKeyCode + key);
    }
  }
  return std::nullopt;
}

std::uint32_t X11Keyboard::KeysymOf(std::uint8_t keyCode) const {
  if (m_perKey == 0 || keyCode < m_minKeyCode) return 0;
  std::size_t index = static_cast<std::size_t>(keyCode - m_minKeyCode) * m_perKey;
  if (index >= m_keysyms.size()) return 0;
  std::uint32_t sym = m_keysyms[index];
  // An upper-case letter in column 0 is moved down by 32 to its lower-case keysym, the form
  // KeyCodeFor is asked for.
  if (sym >= 'A' && sym <= 'Z') sym += 32;
  return sym;
}

}  // namespace ulmo
