/*
 * Sets up the program around Qt. Work sent to the main queue is posted onto the Qt event loop, the
 * device names and the event-block window are installed as callbacks, and the app object is built
 * with its content factory and update windows. The destructor empties both installed callbacks. At
 * quit the delegate hears of termination first, then a hub server that already exists drops its
 * unfinished uploads.
 */
#include "app/HubApplication.h"

#include <QApplication>

#include "app/QtWindowSystem.h"
#include "app/HubServerTransfers.h"
#include "app/ModuleFactories.h"
#include "app/UpdateWindows.h"
#include "app/core/DeskServerStart.h"
#include "foundation/log/LogRouter.h"
#include "foundation/process/ProcessUtils.h"
#include "foundation/runtime/MainQueue.h"
#include "hub_server/HubServer.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "platform/windowsystem/EventBlockWindow.h"
#include "streaming/ServiceCenter.h"
#include "windows/kit/BundleInfo.h"
#include "windows/mirror/ContentView.h"

namespace ulmo {

HubApplication::HubApplication() {
  // Closing the last window does not end the program; it ends through the quit paths that lead to
  // aboutToQuit.
  QApplication::setQuitOnLastWindowClosed(false);
  MainQueue::Shared().Bind([](std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
  });
  InstallDeviceNames([devices = MakeSystemAudioDevices()] { return devices->DeviceNames(); });

  ULMOHubMacApp::Options options;
  options.manager.startServers = &StartDeskServerOnSharedServices;
  options.manager.shortVersion = BundleInfo::ShortVersion();
  m_app = std::make_unique<ULMOHubMacApp>(std::move(options));
  m_app->SetContentFactory("myMirror", [](ULMOHubMacApp&) -> QWidget* { return new ContentView(HubServer::shared()); });
  // Static, so it outlives the windows that are given its address.
  static HubServerTransfers hubTransfers;
  RegisterUpdateWindows(*m_app, &hubTransfers, {});
  auto windows = std::make_shared<QtWindowSystem>(*m_app);
  InstallEventBlockWindow([windows] { ShowEventBlockWindow(*windows); }, [windows] { HideEventBlockWindow(*windows); });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_app.get(), [this] {
    if (auto* delegate = m_app->appDelegate()) delegate->applicationWillTerminate();
    if (auto* hub = HubServer::ExistingShared()) hub->DiscardUnfinishedUploads();
  });
}

HubApplication::~HubApplication() {
  InstallEventBlockWindow({}, {});
  InstallDeviceNames({});
}

void HubApplication::Launch() { m_app->Launch(); }

void HubApplication::Shutdown() {
  // Only a service center that already exists is stopped; none is created at shutdown.
  if (auto* desk = ServiceCenter::ExistingShared()) desk->Stop();
  // The screen must not stay grown, nor keep monitors, for displays nobody streams any more.
  ReleaseVirtualDisplays();
  LogRouter::Shared().Flush();
}

}  // namespace ulmo
