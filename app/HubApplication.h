#pragma once

#include <memory>

#include "app/SignalBridge.h"
#include "app/ULMOHubMacApp.h"

namespace ulmo {

// What the program sets up around the Qt event loop: the main queue bound to it, the platform
// backends, the application object on the process-wide services, and the terminate handler on
// every way out (the quit paths and SIGTERM, SIGINT, SIGHUP). A QApplication must exist.
class HubApplication {
 public:
  HubApplication();
  ~HubApplication();
  HubApplication(const HubApplication&) = delete;
  HubApplication& operator=(const HubApplication&) = delete;

  // Builds the scenes and runs the launch handler.
  void Launch();
  ULMOHubMacApp& App() { return *m_app; }

  // After the event loop has ended: stops the permission wait and writes out the logs. The
  // services' threads end with the process.
  static void Shutdown();

 private:
  SignalBridge m_signals;
  std::unique_ptr<ULMOHubMacApp> m_app;
};

}  // namespace ulmo
