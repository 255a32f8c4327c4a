#include "platform/input/MacKeyCodes.h"

#include <array>
#include <utility>

namespace ulmo {

namespace {

// X keysym values (X11/keysymdef.h, XF86keysym.h), spelled out so the table needs no X header.
constexpr std::pair<std::int32_t, std::uint32_t> kTable[] = {
    // Letters.
    {0, 'a'}, {11, 'b'}, {8, 'c'}, {2, 'd'}, {14, 'e'}, {3, 'f'}, {5, 'g'}, {4, 'h'}, {34, 'i'},
    {38, 'j'}, {40, 'k'}, {37, 'l'}, {46, 'm'}, {45, 'n'}, {31, 'o'}, {35, 'p'}, {12, 'q'},
    {15, 'r'}, {1, 's'}, {17, 't'}, {32, 'u'}, {9, 'v'}, {13, 'w'}, {7, 'x'}, {16, 'y'}, {6, 'z'},
    // Digits of the main block.
    {29, '0'}, {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {23, '5'}, {22, '6'}, {26, '7'},
    {28, '8'}, {25, '9'},
    // Punctuation.
    {24, '='}, {27, '-'}, {30, ']'}, {33, '['}, {39, '\''}, {41, ';'}, {42, '\\'}, {43, ','},
    {44, '/'}, {47, '.'}, {50, '`'}, {49, ' '},
    // Editing and whitespace.
    {36, 0xff0d},   // Return
    {48, 0xff09},   // Tab
    {51, 0xff08},   // Delete (BackSpace)
    {53, 0xff1b},   // Escape
    {117, 0xffff},  // forward Delete
    {114, 0xff63},  // Help, where PC keyboards have Insert
    {115, 0xff50},  // Home
    {119, 0xff57},  // End
    {116, 0xff55},  // Page Up
    {121, 0xff56},  // Page Down
    // Arrows.
    {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
    // Modifiers: Command and Control both become Control.
    {55, 0xffe3},  // Command -> Control_L
    {54, 0xffe4},  // right Command -> Control_R
    {59, 0xffe3},  // Control_L
    {62, 0xffe4},  // Control_R
    {56, 0xffe1},  // Shift_L
    {60, 0xffe2},  // Shift_R
    {58, 0xffe9},  // Option -> Alt_L
    {61, 0xffea},  // right Option -> Alt_R
    {57, 0xffe5},  // Caps_Lock
    // Function keys.
    {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0}, {118, 0xffc1}, {96, 0xffc2}, {97, 0xffc3},
    {98, 0xffc4}, {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7}, {103, 0xffc8}, {111, 0xffc9},
    {105, 0xffca}, {107, 0xffcb}, {113, 0xffcc}, {106, 0xffcd}, {64, 0xffce}, {79, 0xffcf},
    {80, 0xffd0}, {90, 0xffd1},
    // Keypad.
    {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3}, {86, 0xffb4}, {87, 0xffb5},
    {88, 0xffb6}, {89, 0xffb7}, {91, 0xffb8}, {92, 0xffb9},
    {65, 0xffae},  // KP_Decimal
    {67, 0xffaa},  // KP_Multiply
    {69, 0xffab},  // KP_Add
    {71, 0xff0b},  // Clear
    {75, 0xffaf},  // KP_Divide
    {76, 0xff8d},  // KP_Enter
    {78, 0xffad},  // KP_Subtract
    {81, 0xffbd},  // KP_Equal
    // Volume keys.
    {72, 0x1008ff13}, {73, 0x1008ff11}, {74, 0x1008ff12},
};

constexpr std::array<std::uint32_t, 128> BuildIndex() {
  std::array<std::uint32_t, 128> index{};
  for (const auto& [code, keysym] : kTable) index[static_cast<std::size_t>(code)] = keysym;
  return index;
}

constexpr std::array<std::uint32_t, 128> kIndex = BuildIndex();

}  // namespace

std::optional<std::uint32_t> KeysymForMacKeyCode(std::int32_t keyCode) {
  if (keyCode < 0 || keyCode >= static_cast<std::int32_t>(kIndex.size())) return std::nullopt;
  std::uint32_t keysym = kIndex[static_cast<std::size_t>(keyCode)];
  if (keysym == 0) return std::nullopt;
  return keysym;
}

}  // namespace ulmo
