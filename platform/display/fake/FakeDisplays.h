/*
 * Test double of DisplayManager: the test sets the public fields to script physical displays, list
 * errors and refused creation, and reads back the recorded configurations and bounds reads.
 * Virtual displays go through a real VirtualDisplayRegistry placed right of the physical displays,
 * so placement, modes and mirroring behave as the registry does. Every query rebuilds the list
 * from the physical displays plus the registry's entries.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/display/VirtualDisplayRegistry.h"
#include "platform/display/VirtualDisplays.h"

namespace ulmo::testing {

// Scriptable displays: physical displays set by the test, virtual ones kept in a real registry to
// their right, with injected list errors, refused creation and bounds that lag behind the mode.
class FakeDisplays final : public DisplayManager {
 public:
  FakeDisplays() {
    physical = {DisplayInfo{1, {0, 0, 1920, 1080}, true, false, 0x10AC}};
  }

  // --- script ---
  std::vector<DisplayInfo> physical;  // the online order; isMain marks the main display
  // These are the registry's limits: with the default 1920-wide display, a virtual display starts
  // at x 1920 and may be up to 13440 wide and 2160 high.
  double screenWidth = 15360, screenHeight = 2160;
  // A nonzero value is returned as is by the matching call, which then leaves its output
  // untouched.
  DisplayError onlineCountError = 0, onlineListError = 0, activeCountError = 0, activeListError = 0;
  bool refuseCreation = false;
  // The next `reads` calls of Bounds for the display give `rect` instead of its real bounds.
  void LagBounds(DisplayID id, int reads, DisplayRect rect) {
    std::lock_guard lock(m_mutex);
    // A later call for the same id replaces the earlier lag; a count of zero or less means no lag.
    m_lag[id] = {reads, rect};
  }

  // --- observations ---
  std::vector<std::vector<MirrorChange>> configurations;  // every ApplyMirrorConfiguration
  int boundsReads = 0;
  std::vector<VirtualDisplayRegistry::Entry> VirtualEntries() const { return m_registry->Entries(); }
  std::map<DisplayID, DisplayID> Mirrors() const { return m_registry->Mirrors(); }

  // --- DisplayList ---
  std::vector<DisplayInfo> ActiveDisplays() override {
    auto out = All();
    std::stable_sort(out.begin(), out.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
      // Physical displays come first, each group ordered by x; the stable sort keeps the listed
      // order for equal x.
      if (a.isVirtual != b.isVirtual) return !a.isVirtual;
      return a.bounds.x < b.bounds.x;
    });
    return out;
  }
  std::optional<DisplayInfo> FindDisplay(DisplayID id) override {
    for (const auto& d : All())
      if (d.id == id) return d;
    return std::nullopt;
  }
  DisplayID MainDisplayID() override {
    for (const auto& d : physical)
      if (d.isMain) return d.id;
    // Virtual displays are never main: with no physical display marked main the first physical one
    // is, and with none the id is 0.
    return physical.empty() ? 0 : physical.front().id;
  }
  DisplayRect Bounds(DisplayID id) override {
    {
      std::lock_guard lock(m_mutex);
      ++boundsReads;
      auto it = m_lag.find(id);
      // With LagBounds(id, 2, r), the first two reads give r and the third the real bounds; the
      // spent entry stays with count 0. boundsReads counts the lagged reads too.
      if (it != m_lag.end() && it->second.first > 0) {
        --it->second.first;
        return it->second.second;
      }
    }
    auto d = FindDisplay(id);
    return d ? d->bounds : DisplayRect{};
  }
  std::uint32_t VendorNumber(DisplayID id) override {
    auto d = FindDisplay(id);
    return d ? d->vendor : 0;
  }
  DisplayError OnlineDisplayCount(std::uint32_t* count) override { return Count(onlineCountError, count); }
  DisplayError OnlineDisplayIDs(std::vector<DisplayID>* ids) override { return IDs(onlineListError, ids); }
  DisplayError ActiveDisplayCount(std::uint32_t* count) override { return Count(activeCountError, count); }
  DisplayError ActiveDisplayIDs(std::vector<DisplayID>* ids) override { return IDs(activeListError, ids); }

  // --- DisplayManager ---
  std::shared_ptr<VirtualDisplay> CreateVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override {
    if (refuseCreation) return nullptr;
    double right = 0;
    // The rightmost physical edge, 0 with no physical displays, is where the registry starts
    // looking for a gap.
    for (const auto& d : physical) right = std::max(right, d.bounds.x + d.bounds.width);
    return m_registry->Create(descriptor, right, screenWidth, screenHeight);
  }
  void ApplyMirrorConfiguration(const std::vector<MirrorChange>& changes) override {
    {
      std::lock_guard lock(m_mutex);
      configurations.push_back(changes);
    }
    m_registry->ApplyMirrors(changes);
  }
  std::optional<DisplayID> MirrorMaster(DisplayID display) override { return m_registry->MirrorMaster(display); }

 private:
  std::vector<DisplayInfo> All() const {
    std::vector<DisplayInfo> out = physical;
    for (const auto& e : m_registry->Entries()) out.push_back(DisplayInfo{e.id, e.bounds, false, true, e.descriptor.vendorID});
    return out;
  }
  DisplayError Count(DisplayError error, std::uint32_t* count) const {
    if (!error) *count = static_cast<std::uint32_t>(All().size());
    return error;
  }
  DisplayError IDs(DisplayError error, std::vector<DisplayID>* ids) const {
    if (error) return error;
    ids->clear();
    for (const auto& d : All()) ids->push_back(d.id);
    return 0;
  }
  std::mutex m_mutex;
  std::map<DisplayID, std::pair<int, DisplayRect>> m_lag;
  std::shared_ptr<VirtualDisplayRegistry> m_registry = VirtualDisplayRegistry::Make();
};

}  // namespace ulmo::testing
