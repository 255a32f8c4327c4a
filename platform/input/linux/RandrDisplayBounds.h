#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/DisplayBounds.h"

namespace ulmo {

// The physical displays as the X server's RandR monitors, each identified by its name atom. Where
// monitors were defined by hand, the output-bound monitor covering the whole root is left out.
// Asked afresh on every lookup, so monitors that come and go are followed.
class RandrDisplayBounds : public DisplayBounds {
 public:
  struct Monitor {
    std::uint32_t id = 0;
    DisplayArea rect;
    bool primary = false;
  };

  static std::shared_ptr<RandrDisplayBounds> Open(const std::string& displayName = "");
  ~RandrDisplayBounds() override;

  std::optional<DisplayArea> Bounds(std::uint32_t displayId) override;
  std::optional<std::uint32_t> MainDisplayId() override;
  std::vector<Monitor> Monitors();

 private:
  explicit RandrDisplayBounds(xcb_connection_t* connection);

  std::mutex m_mutex;
  xcb_connection_t* m_connection;
  xcb_window_t m_root = 0;
};

}  // namespace ulmo
