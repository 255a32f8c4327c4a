/*
 * Keeps the virtual displays as entries in creation order, plus a display-to-master mirroring map,
 * both under one mutex whose readers get copies. Create places a new display in the leftmost gap
 * and returns a Handle that holds the registry only weakly. The handle's ApplySettings goes to
 * Apply, which resizes the entry to a fitting mode. Destroying the handle goes to Remove, which
 * drops the entry and every mirroring that names it.
 */
#include "platform/display/VirtualDisplayRegistry.h"

#include <algorithm>
#include <cmath>

namespace ulmo {

// A handle that outlives the registry finds nothing to lock: its destructor then does nothing and
// ApplySettings returns false.
class VirtualDisplayRegistry::Handle final : public VirtualDisplay {
 public:
  Handle(std::weak_ptr<VirtualDisplayRegistry> registry, DisplayID id) : m_registry(std::move(registry)), m_id(id) {}
  ~Handle() override {
    if (auto registry = m_registry.lock()) registry->Remove(m_id);
  }
  DisplayID displayID() const override { return m_id; }
  bool ApplySettings(const VirtualDisplaySettings& settings) override {
    auto registry = m_registry.lock();
    return registry && registry->Apply(m_id, settings);
  }

 private:
  std::weak_ptr<VirtualDisplayRegistry> m_registry;
  DisplayID m_id;
};

std::shared_ptr<VirtualDisplay> VirtualDisplayRegistry::Create(const VirtualDisplayDescriptor& descriptor,
                                                               double leftEdge, double screenWidth,
                                                               double screenHeight) {
  const double width = descriptor.maxPixelsWide;
  const double height = descriptor.maxPixelsHigh;
  if (width <= 0 || height <= 0 || height > screenHeight || !std::isfinite(leftEdge)) return nullptr;

  std::lock_guard lock(m_mutex);
  // Regions already taken, left to right; a new one goes into the first gap wide enough.
  std::vector<DisplayRect> taken;
  for (const auto& e : m_entries) taken.push_back(e.bounds);
  std::sort(taken.begin(), taken.end(), [](const DisplayRect& a, const DisplayRect& b) { return a.x < b.x; });
  // Gaps are measured on current bounds along x only, since every display sits at y 0. With
  // leftEdge 1920, taken spans [1920,3200) and [4000,4800) and width 1000, x moves to 3200, then
  // to 4800 because the 800-wide gap between them is too narrow; a width of 700 stops at the
  // second span and takes x 3200.
  double x = std::max(0.0, leftEdge);
  for (const auto& r : taken) {
    if (r.x + r.width <= x) continue;
    if (r.x >= x + width) break;
    x = r.x + r.width;
  }
  if (x + width > screenWidth) return nullptr;

  Entry entry;
  // Ids only grow, so this registry never hands out a removed display's id again.
  entry.id = m_nextID++;
  entry.descriptor = descriptor;
  entry.bounds = DisplayRect{x, 0, width, height};
  m_entries.push_back(entry);
  return std::make_shared<Handle>(weak_from_this(), entry.id);
}

bool VirtualDisplayRegistry::Apply(DisplayID id, const VirtualDisplaySettings& settings) {
  std::lock_guard lock(m_mutex);
  for (auto& e : m_entries) {
    if (e.id != id) continue;
    // The settings are stored even when no mode fits and false is returned; the bounds then keep
    // their last size, and x and y never change here.
    e.settings = settings;
    // The display takes the first mode that fits the region kept for it.
    for (const auto& mode : settings.modes) {
      if (mode.width > 0 && mode.height > 0 && mode.width <= e.descriptor.maxPixelsWide &&
          mode.height <= e.descriptor.maxPixelsHigh) {
        e.bounds.width = mode.width;
        e.bounds.height = mode.height;
        return true;
      }
    }
    return false;
  }
  return false;
}

void VirtualDisplayRegistry::Remove(DisplayID id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_entries, [id](const Entry& e) { return e.id == id; });
  // A display that is gone neither mirrors nor is mirrored.
  std::erase_if(m_mirrors, [id](const auto& m) { return m.first == id || m.second == id; });
}

std::vector<VirtualDisplayRegistry::Entry> VirtualDisplayRegistry::Entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

std::optional<VirtualDisplayRegistry::Entry> VirtualDisplayRegistry::Find(DisplayID id) const {
  std::lock_guard lock(m_mutex);
  for (const auto& e : m_entries)
    if (e.id == id) return e;
  return std::nullopt;
}

void VirtualDisplayRegistry::ApplyMirrors(const std::vector<MirrorChange>& changes) {
  std::lock_guard lock(m_mutex);
  for (const auto& c : changes) {
    // Changes apply in order, so a later change for the same display wins; a master of 0 or of the
    // display itself removes its entry.
    if (c.master == 0 || c.master == c.display)
      m_mirrors.erase(c.display);
    else
      m_mirrors[c.display] = c.master;
  }
}

std::optional<DisplayID> VirtualDisplayRegistry::MirrorMaster(DisplayID display) const {
  std::lock_guard lock(m_mutex);
  auto it = m_mirrors.find(display);
  if (it == m_mirrors.end()) return std::nullopt;
  return it->second;
}

std::map<DisplayID, DisplayID> VirtualDisplayRegistry::Mirrors() const {
  std::lock_guard lock(m_mutex);
  return m_mirrors;
}

}  // namespace ulmo
