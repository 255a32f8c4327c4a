#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/display/VirtualDisplays.h"

namespace ulmo {

// The virtual displays of a display server that cannot make real ones: each is a region of the
// screen to the right of every physical display, with the descriptor, the mode and the mirroring
// kept here. Safe from any thread.
class VirtualDisplayRegistry : public std::enable_shared_from_this<VirtualDisplayRegistry> {
 public:
  // Ids of virtual displays start here; below it lie the ids of physical displays (X atoms never
  // reach it).
  static constexpr DisplayID kFirstVirtualID = 0x20000001;

  struct Entry {
    DisplayID id = 0;
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    DisplayRect bounds;
  };

  static std::shared_ptr<VirtualDisplayRegistry> Make() {
    return std::shared_ptr<VirtualDisplayRegistry>(new VirtualDisplayRegistry());
  }

  // Places the display in the leftmost free span of [leftEdge, screenWidth) x [0, screenHeight)
  // that takes its maximum size; none when no span does (or the size is not positive).
  std::shared_ptr<VirtualDisplay> Create(const VirtualDisplayDescriptor& descriptor, double leftEdge,
                                         double screenWidth, double screenHeight);
  // In creation order.
  std::vector<Entry> Entries() const;
  std::optional<Entry> Find(DisplayID id) const;

  void ApplyMirrors(const std::vector<MirrorChange>& changes);
  std::optional<DisplayID> MirrorMaster(DisplayID display) const;
  // Every recorded mirroring, display -> master.
  std::map<DisplayID, DisplayID> Mirrors() const;

 private:
  class Handle;
  VirtualDisplayRegistry() = default;
  bool Apply(DisplayID id, const VirtualDisplaySettings& settings);
  void Remove(DisplayID id);

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::map<DisplayID, DisplayID> m_mirrors;
  DisplayID m_nextID = kFirstVirtualID;
};

}  // namespace ulmo
