#pragma once

// The user's side of pairing, on the real pairing window of a running hub: find it by its title on
// the X display, read the QR code in a picture of it (zbarimg) and press its Pair button.
//
//   auto paired = PairOnTheWindow(desktop, scratchFolder, std::chrono::seconds(20));
//   ASSERT_TRUE(paired.pressed) << paired.problem;
//   EXPECT_EQ(paired.shownKey, keyFromTheLoginAnswer);

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tests/e2e/XDesktop.h"
#include "tests/support/ScriptedHeadset.h"

namespace ulmo::test {

inline constexpr const char* kPairingWindowTitle = "Device pairing";

struct PairingOnTheWindow {
  bool pressed = false;
  std::string shownKey;  // what the QR code carries
  std::string problem;   // why it was not pressed
};

// Waits up to the limit for the window, brings it to the front, waits until it shows a readable QR
// code and its button, and clicks the button. The pictures go to the scratch folder.
PairingOnTheWindow PairOnTheWindow(XDesktop& desktop, const std::filesystem::path& scratch,
                                   std::chrono::milliseconds limit);

// A new headset's whole pairing on a running hub: it logs in without a key, asks to pair, the user
// presses Pair on the window, and the login answer gives the key. The key, or none with the reason.
struct NewHeadsetPairing {
  std::optional<std::string> key;
  std::string problem;
};
NewHeadsetPairing PairNewHeadset(XDesktop& desktop, testing::ScriptedHeadset& hubLink, const std::string& serial,
                                 const std::filesystem::path& scratch);

// What zbarimg reads in a picture; empty when it finds no code.
std::string ReadQrCode(const XPicture& picture, const std::filesystem::path& file);
// The middle of the windows' filled blue button in a picture, if there is one.
std::optional<std::pair<int, int>> BlueButton(const XPicture& picture);

}  // namespace ulmo::test
