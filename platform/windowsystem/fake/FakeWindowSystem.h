/*
 * Keeps every window as a plain record in a map, with a separate list that holds the order in
 * which windows were added, all behind one mutex. Tests add windows with AddWindow, run the code
 * under test through the WindowSystem calls, then read the records back with Get. Each setter
 * changes only its own fields of one record.
 */
#pragma once

#include <map>
#include <mutex>

#include "platform/windowsystem/WindowSystem.h"

namespace ulmo {

// Windows kept as plain records; tests add windows, call the code under test and read the records.
class FakeWindowSystem : public WindowSystem {
 public:
  struct Window {
    std::optional<std::string> identifier;
    int x = 0, y = 0;
    std::uint32_t collectionBehavior = 0;
    bool visible = false;
    // White and opaque by default, so a test can tell whether the code under test set a
    // background.
    WindowColor background{1, 1, 1, 1};
    bool buttonsHidden = false;
    int level = 0;
    int frontOrders = 0;  // how often it was brought to the front
  };

  // Ids count up from 1 in the order windows are added, and Windows() returns them in that order.
  WindowId AddWindow(std::optional<std::string> identifier, bool visible = true) {
    std::lock_guard lock(m_mutex);
    WindowId id = m_nextId++;
    Window w;
    w.identifier = std::move(identifier);
    w.visible = visible;
    m_windows[id] = w;
    m_order.push_back(id);
    return id;
  }
  // Returns a copy taken under the lock; at() throws std::out_of_range for an id that was never
  // added.
  Window Get(WindowId id) const {
    std::lock_guard lock(m_mutex);
    return m_windows.at(id);
  }
  void SetMainDisplay(PixelSize size) {
    std::lock_guard lock(m_mutex);
    m_display = size;
  }

  std::vector<WindowId> Windows() override {
    std::lock_guard lock(m_mutex);
    return m_order;
  }
  std::optional<std::string> Identifier(WindowId window) override { return Get(window).identifier; }
  PixelSize MainDisplayPixels() override {
    std::lock_guard lock(m_mutex);
    return m_display;
  }
  void MoveTopLeft(WindowId window, int x, int y) override {
    Edit(window, [&](Window& w) { w.x = x, w.y = y; });
  }
  void SetCollectionBehavior(WindowId window, std::uint32_t behavior) override {
    Edit(window, [&](Window& w) { w.collectionBehavior = behavior; });
  }
  void OrderFrontRegardless(WindowId window) override {
    // Showing a window also counts the call, so a test can check it was brought to the front once
    // per show.
    Edit(window, [](Window& w) { w.visible = true, ++w.frontOrders; });
  }
  void OrderOut(WindowId window) override {
    Edit(window, [](Window& w) { w.visible = false; });
  }
  void SetBackgroundColor(WindowId window, WindowColor color) override {
    Edit(window, [&](Window& w) { w.background = color; });
  }
  void HideStandardButtons(WindowId window) override {
    Edit(window, [](Window& w) { w.buttonsHidden = true; });
  }
  void SetLevel(WindowId window, int level) override {
    Edit(window, [&](Window& w) { w.level = level; });
  }

 private:
  // Every setter goes through here: an unknown id throws and never creates a record, and the
  // change runs under the lock.
  template <typename F>
  void Edit(WindowId window, F&& change) {
    std::lock_guard lock(m_mutex);
    change(m_windows.at(window));
  }

  // Mutable so that the const Get can lock it.
  mutable std::mutex m_mutex;
  std::map<WindowId, Window> m_windows;
  std::vector<WindowId> m_order;
  WindowId m_nextId = 1;
  // With this default, ShowEventBlockWindow places a window at 1920/2 - 100 = 860, 1080/2 + 100 =
  // 640.
  PixelSize m_display{1920, 1080};
};

}  // namespace ulmo
