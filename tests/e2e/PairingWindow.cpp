/*
 * Plays the user's part in pairing on an X display. PairOnTheWindow repeatedly raises the window
 * titled kPairingWindowTitle and takes a picture of it. It passes each picture to ReadQrCode (a
 * PPM file read by zbarimg) and to BlueButton (a colour scan), and clicks once both succeed on the
 * same picture. PairNewHeadset wraps this between the headset's keyless login and pairing request
 * before it, and the hub's login answer carrying the key after it.
 */
#include "tests/e2e/PairingWindow.h"

#include <algorithm>
#include <cstdio>

#include "tests/e2e/E2ESupport.h"
#include "tests/e2e/HeadsetSteps.h"

namespace ulmo::test {

std::string ReadQrCode(const XPicture& picture, const std::filesystem::path& file) {
  // A failed save gives the same empty result as a picture without a code, so callers treat both
  // as not readable yet.
  if (!picture.SavePpm(file)) return "";
  // --raw prints only the decoded text and -q silences status lines, so the pipe carries just the
  // code's content.
  std::string command = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::pair<int, int>> BlueButton(const XPicture& picture) {
  // The windows' standard blue, 0 122 255, give or take the edges' smoothing.
  int left = picture.width, top = picture.height, right = -1, bottom = -1, count = 0;
  // Grows one bounding box around every pixel near the button blue, wherever it lies in the
  // picture.
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.At(x, y);
      if (p[0] <= 12 && p[1] >= 110 && p[1] <= 135 && p[2] >= 240) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
        ++count;
      }
    }
  }
  // Fewer than 200 matching pixels counts as no button, so stray blue edge pixels are not taken
  // for one; otherwise the box centre is used, e.g. left 100, right 180, top 40, bottom 70 gives
  // (140, 55) within the picture.
  if (count < 200) return std::nullopt;
  return std::pair<int, int>((left + right) / 2, (top + bottom) / 2);
}

PairingOnTheWindow PairOnTheWindow(XDesktop& desktop, const std::filesystem::path& scratch,
                                   std::chrono::milliseconds limit) {
  PairingOnTheWindow result;
  std::optional<XRect> window;
  // The assignment inside the predicate keeps the rectangle from the last look for use below.
  if (!WaitUntil([&] { return (window = desktop.FindWindow(kPairingWindowTitle)).has_value(); }, limit)) {
    result.problem = std::string("no window \"") + kPairingWindowTitle + "\" on the display";
    return result;
  }
  std::optional<std::pair<int, int>> button;
  // The QR code and the button must both be found in the same picture before it counts as ready.
  bool ready = WaitUntil(
      [&] {
        // Whatever else is open, the user brings the window to the front; again on every look,
        // since a window the program opens by itself on a first run (the permission window) may
        // come up over it a moment later on a busy machine.
        desktop.Raise(kPairingWindowTitle);
        window = desktop.FindWindow(kPairingWindowTitle);
        auto picture = window ? desktop.Picture(*window) : std::nullopt;
        if (!picture) return false;
        // Every look overwrites the same file, so after a timeout it holds the last picture, which
        // the problem text points to.
        result.shownKey = ReadQrCode(*picture, scratch / "pairing-window.ppm");
        button = BlueButton(*picture);
        return !result.shownKey.empty() && button.has_value();
      },
      limit);
  // The window can be gone on the last look even though the first wait found it.
  if (!ready || !window || !button) {
    result.problem = "the pairing window shows no readable QR code or no Pair button (picture in " +
                     (scratch / "pairing-window.ppm").string() + ")";
    return result;
  }
  // The button centre is relative to the picture, so the window's root origin is added to get the
  // click's screen position.
  desktop.Click(window->x + button->first, window->y + button->second);
  result.pressed = true;
  return result;
}

NewHeadsetPairing PairNewHeadset(XDesktop& desktop, testing::ScriptedHeadset& hubLink, const std::string& serial,
                                 const std::filesystem::path& scratch) {
  using namespace std::chrono_literals;
  NewHeadsetPairing result;
  // The pairing request is only sent once the keyless login has succeeded.
  if (!LoginWithoutKey(hubLink, serial) || !RequestPairing(hubLink, serial, "2468")) {
    result.problem = "the hub did not take the pairing request";
    return result;
  }
  const PairingOnTheWindow paired = PairOnTheWindow(desktop, scratch, 20s);
  if (!paired.pressed) {
    result.problem = paired.problem;
    return result;
  }
  auto answer = AwaitLoginAnswer(hubLink, 15s);
  // A missing LoginResult reads as -1, so the check only passes for an object with LoginResult 0
  // and a string Key.
  if (!answer || !answer->is_object() || answer->value("LoginResult", -1) != 0 || !(*answer)["Key"].is_string()) {
    result.problem = "no login answer with a key after Pair was pressed";
    return result;
  }
  result.key = (*answer)["Key"].get<std::string>();
  return result;
}

}  // namespace ulmo::test
