/*
 * A test double of the input platform together with a table of displays, all guarded by one mutex
 * per object. Posts are appended to a log that TakePosted hands out and empties, and moves, button
 * posts and warps set the pointer location that PointerLocation reads back. The setters on the
 * test side script what the queries return: cursors, the front window, missing keysyms and whether
 * observing may start. Play passes a scripted local event to whatever handler StartObserving
 * stored.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/DisplayBounds.h"
#include "platform/input/InputPlatform.h"

namespace ulmo {

// Records what is posted and plays the local user on demand. Posting moves the fake pointer, so
// code that reads the location back sees the effect of its own posts.
class FakeInputPlatform : public InputPlatform {
 public:
  // One recorded post. Callers fill it by position, so the field order must match the brace lists
  // below; a field a kind does not use keeps its default.
  struct Posted {
    enum class Kind { Move, Button, Key, Wheel } kind;
    InputPoint at{};
    PointerButton button = PointerButton::Left;
    bool down = false;
    std::uint32_t keysym = 0;
    int steps = 0;
  };

  void PostPointerMove(InputPoint at) override {
    std::lock_guard lock(m_mutex);
    m_pointer = at;
    m_posted.push_back({Posted::Kind::Move, at});
  }
  void PostButton(PointerButton button, bool down, InputPoint at) override {
    std::lock_guard lock(m_mutex);
    m_pointer = at;
    // The button's position is recorded along with it, as on a real platform that moves there
    // first.
    m_posted.push_back({Posted::Kind::Button, at, button, down});
  }
  bool PostKey(std::uint32_t keysym, bool down) override {
    std::lock_guard lock(m_mutex);
    // A keysym marked through SetMissingKeysym is refused and not recorded, as a key no keyboard
    // carries would be.
    if (m_missingKeysyms.count(keysym) != 0) return false;
    m_posted.push_back({Posted::Kind::Key, {}, PointerButton::Left, down, keysym});
    return true;
  }
  void PostWheel(int steps) override {
    std::lock_guard lock(m_mutex);
    m_posted.push_back({Posted::Kind::Wheel, {}, PointerButton::Left, false, 0, steps});
  }
  std::optional<bool> CapsLock() override {
    std::lock_guard lock(m_mutex);
    return m_capsLock;
  }
  void SetCapsLock(bool on) override {
    std::lock_guard lock(m_mutex);
    m_capsLock = on;
  }
  std::optional<InputPoint> PointerLocation() override {
    std::lock_guard lock(m_mutex);
    return m_pointer;
  }
  void WarpPointer(InputPoint at) override {
    std::lock_guard lock(m_mutex);
    m_pointer = at;
    m_warps.push_back(at);
  }
  std::optional<FrontWindow> ActiveWindow() override {
    std::lock_guard lock(m_mutex);
    return m_active;
  }
  void ActivateWindow(std::uint64_t window) override {
    std::lock_guard lock(m_mutex);
    m_activations.push_back(window);
    // Activating replaces the front window; the pid is unknown until SetActive gives one.
    m_active = FrontWindow{window, std::nullopt};
  }
  std::optional<CursorImage> CurrentCursorImage() override {
    std::lock_guard lock(m_mutex);
    return m_cursor;
  }
  std::optional<CursorImage> StandardCursorImage(StandardCursor cursor) override {
    std::lock_guard lock(m_mutex);
    auto it = m_standard.find(cursor);
    if (it == m_standard.end()) return std::nullopt;
    return it->second;
  }
  std::optional<CursorImage> CursorImageFile(const std::filesystem::path& file) override {
    std::lock_guard lock(m_mutex);
    // Looked up by file name alone, so any folder holding a name registered through SetFile finds
    // the same picture.
    auto it = m_files.find(file.filename().string());
    if (it == m_files.end()) return std::nullopt;
    return it->second;
  }
  bool StartObserving(LocalInputHandler handler) override {
    std::lock_guard lock(m_mutex);
    // SetCanObserve(false) makes starting fail, and any handler stored earlier is kept.
    if (!m_canObserve) return false;
    m_handler = std::move(handler);
    return true;
  }
  void StopObserving() override {
    std::lock_guard lock(m_mutex);
    m_handler = nullptr;
  }

  // Test side.
  void Play(const LocalInputEvent& event) {
    // The handler is copied under the lock and called after the lock is released, so it may call
    // back into this object without deadlocking on the mutex.
    LocalInputHandler handler;
    {
      std::lock_guard lock(m_mutex);
      handler = m_handler;
    }
    if (handler) handler(event);
  }
  std::vector<Posted> TakePosted() {
    std::lock_guard lock(m_mutex);
    // Hands out the log and leaves it empty, so each check sees only the posts made since the last
    // one.
    return std::exchange(m_posted, {});
  }
  std::vector<InputPoint> TakeWarps() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_warps, {});
  }
  // Unlike the Take calls, this leaves the list in place.
  std::vector<std::uint64_t> Activations() {
    std::lock_guard lock(m_mutex);
    return m_activations;
  }
  void SetPointer(InputPoint at) {
    std::lock_guard lock(m_mutex);
    m_pointer = at;
  }
  void SetActive(std::optional<FrontWindow> active) {
    std::lock_guard lock(m_mutex);
    m_active = active;
  }
  void SetCursor(std::optional<CursorImage> cursor) {
    std::lock_guard lock(m_mutex);
    m_cursor = std::move(cursor);
  }
  void SetStandard(StandardCursor cursor, CursorImage image) {
    std::lock_guard lock(m_mutex);
    m_standard[cursor] = std::move(image);
  }
  void SetFile(const std::string& fileName, CursorImage image) {
    std::lock_guard lock(m_mutex);
    m_files[fileName] = std::move(image);
  }
  void SetCanObserve(bool can) {
    std::lock_guard lock(m_mutex);
    m_canObserve = can;
  }
  void SetMissingKeysym(std::uint32_t keysym) {
    std::lock_guard lock(m_mutex);
    m_missingKeysyms[keysym] = true;
  }

 private:
  std::mutex m_mutex;
  std::vector<Posted> m_posted;
  std::vector<InputPoint> m_warps;
  std::vector<std::uint64_t> m_activations;
  InputPoint m_pointer{};
  // Starts as known and off; SetCapsLock is the only way to change it.
  std::optional<bool> m_capsLock = false;
  std::optional<FrontWindow> m_active;
  std::optional<CursorImage> m_cursor;
  std::map<StandardCursor, CursorImage> m_standard;
  std::map<std::string, CursorImage> m_files;
  std::map<std::uint32_t, bool> m_missingKeysyms;
  bool m_canObserve = true;
  LocalInputHandler m_handler;
};

// Displays kept as a plain table.
class FakeDisplayBounds : public DisplayBounds {
 public:
  // A second Set for the same id replaces that display's rectangle.
  void Set(std::uint32_t id, DisplayArea rect) {
    std::lock_guard lock(m_mutex);
    m_displays[id] = rect;
  }
  // No main display is reported until this is called, even when displays are set.
  void SetMain(std::optional<std::uint32_t> id) {
    std::lock_guard lock(m_mutex);
    m_main = id;
  }
  std::optional<DisplayArea> Bounds(std::uint32_t displayId) override {
    std::lock_guard lock(m_mutex);
    auto it = m_displays.find(displayId);
    if (it == m_displays.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> MainDisplayId() override {
    std::lock_guard lock(m_mutex);
    return m_main;
  }

 private:
  std::mutex m_mutex;
  std::map<std::uint32_t, DisplayArea> m_displays;
  std::optional<std::uint32_t> m_main;
};

}  // namespace ulmo
