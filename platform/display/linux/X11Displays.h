#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/VirtualDisplayRegistry.h"
#include "platform/display/VirtualDisplays.h"

struct xcb_connection_t;

namespace ulmo {

// The displays of an X server: the physical displays are its RandR monitors, the virtual ones are
// regions of the screen to the right of every monitor, kept in a registry and shown to the server
// as RandR monitors of their own. Where the screen has no room there (a desktop's screen is exactly
// its monitors) it is grown, within the server's maximum, and given back its earlier size once the
// virtual displays are gone, unless someone else resized it meanwhile. A monitor's id is its name
// atom, which stays the same as long as the server runs.
class X11Displays final : public DisplayManager {
 public:
  // The display named by $DISPLAY when the name is empty. Without a server every list fails and
  // one error is logged.
  explicit X11Displays(const std::string& displayName = {});
  ~X11Displays() override;

  bool IsConnected() const { return m_connection != nullptr; }

  std::vector<DisplayInfo> ActiveDisplays() override;
  std::optional<DisplayInfo> FindDisplay(DisplayID id) override;
  DisplayID MainDisplayID() override;
  DisplayRect Bounds(DisplayID id) override;
  std::uint32_t VendorNumber(DisplayID id) override;
  DisplayError OnlineDisplayCount(std::uint32_t* count) override;
  DisplayError OnlineDisplayIDs(std::vector<DisplayID>* ids) override;
  DisplayError ActiveDisplayCount(std::uint32_t* count) override;
  DisplayError ActiveDisplayIDs(std::vector<DisplayID>* ids) override;

  std::shared_ptr<VirtualDisplay> CreateVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
  void ApplyMirrorConfiguration(const std::vector<MirrorChange>& changes) override;
  std::optional<DisplayID> MirrorMaster(DisplayID display) override;

  // Ends every virtual display still made here as its release would (monitor removed, screen
  // given back), for a program on its way out; the holders' handles then do nothing more.
  void ReleaseAllVirtualDisplays();

 private:
  class Server;
  class Handle;
  // Physical displays in the server's order, the main one marked; none when the server can't say.
  std::optional<std::vector<DisplayInfo>> Monitors();
  std::optional<std::vector<DisplayInfo>> AllDisplays();

  // Shared with the handles of the virtual displays, which may outlive this list.
  std::shared_ptr<Server> m_server;
  xcb_connection_t* m_connection = nullptr;
  std::shared_ptr<VirtualDisplayRegistry> m_registry = VirtualDisplayRegistry::Make();
  std::atomic<bool> m_mirrorLogged{false};
};

}  // namespace ulmo
