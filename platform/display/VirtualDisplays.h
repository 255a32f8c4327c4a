#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/DisplayList.h"

namespace ulmo {

struct VirtualDisplayMode {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double refreshRate = 0;
  bool operator==(const VirtualDisplayMode&) const = default;
};

struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t vendorID = 0;
  std::uint32_t productID = 0;
  std::uint32_t serialNum = 0;
  std::int32_t maxPixelsWide = 0;
  std::int32_t maxPixelsHigh = 0;
  double widthMillimeters = 0;
  double heightMillimeters = 0;
};

struct VirtualDisplaySettings {
  std::int32_t hiDPI = 0;
  std::vector<VirtualDisplayMode> modes;
};

// Holding this keeps the virtual display in existence; the last holder ending it ends the display
// and any mirroring that names it.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual DisplayID displayID() const = 0;
  // False when the settings hold no mode the display can take.
  virtual bool ApplySettings(const VirtualDisplaySettings& settings) = 0;
};

// One mirroring change of a display configuration; master 0 ends the display's mirroring.
struct MirrorChange {
  DisplayID display = 0;
  DisplayID master = 0;
  bool operator==(const MirrorChange&) const = default;
};

// The displays as the capture module shapes them: virtual displays beside the physical ones and
// mirroring between them.
class DisplayManager : public DisplayList {
 public:
  // None when the system refuses (no room, no display server).
  virtual std::shared_ptr<VirtualDisplay> CreateVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
  // The changes of one configuration, applied together; they last while the application runs.
  virtual void ApplyMirrorConfiguration(const std::vector<MirrorChange>& changes) = 0;
  // The display a display mirrors, as last configured; none when it mirrors nothing.
  virtual std::optional<DisplayID> MirrorMaster(DisplayID display) = 0;
};

}  // namespace ulmo
