#pragma once

// A user at an X display, for end-to-end tests: finds top-level windows by title, takes pictures of
// the screen, clicks, draws on a region and reads the pointer, the screen size and the RandR
// monitors. Every answer is asked of the server afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace ulmo::test {

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const XRect&) const = default;
};

struct XMonitor {
  std::string name;
  XRect rect;
};

// A picture of part of the screen, 8-bit RGB rows.
struct XPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* At(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
  // Binary PPM, which zbarimg and image viewers read.
  bool SavePpm(const std::filesystem::path& path) const;
};

class XDesktop {
 public:
  explicit XDesktop(const std::string& display);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool Connected() const { return m_connection != nullptr; }

  // The mapped top-level window with exactly this title, in root coordinates.
  std::optional<XRect> FindWindow(const std::string& title);
  // Every mapped top-level window with this title, the front one first (a window without a title
  // of its own may carry the program's name).
  std::vector<XRect> FindWindows(const std::string& title);
  // Puts it in front of the others, as a click on it would.
  void Raise(const std::string& title);
  // Asks it to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void Close(const std::string& title);
  std::optional<XPicture> Picture(const XRect& rect);
  // Moves the pointer there and presses and releases the first button (XTest, as a local user).
  void Click(int x, int y);
  // Presses and releases the key that types this keysym (XTest), as a local user would.
  void Key(std::uint32_t keysym);
  std::optional<std::pair<int, int>> Pointer();
  std::pair<int, int> ScreenSize();
  std::vector<XMonitor> Monitors();
  // An undecorated window of one colour over the region (0xRRGGBB); Paint changes its colour.
  void Cover(const XRect& rect, std::uint32_t rgb);
  void Paint(std::uint32_t rgb);
  void Uncover();

 private:
  // Every top-level window with this title, mapped or not.
  std::vector<std::uint32_t> TopLevelsTitled(const std::string& title);

  xcb_connection_t* m_connection = nullptr;
  std::uint32_t m_root = 0;
  std::uint32_t m_cover = 0;
};

}  // namespace ulmo::test
