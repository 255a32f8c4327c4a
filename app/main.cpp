// ULMO Hub: the tray program that serves the headset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QApplication>

#include "app/QtWindowSystem.h"
#include "app/SignalBridge.h"
#include "app/ULMOHubMacApp.h"
#include "app/core/AppConfig.h"
#include "app/core/DeskServerStart.h"
#include "foundation/log/LogRouter.h"
#include "foundation/process/ProcessUtils.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "streaming/ServiceCenter.h"
#include "windows/UserAgreementAnswer.h"
#include "windows/kit/BundleInfo.h"

namespace {

// On a machine without a screen nobody can press "Agree": the user reads the agreement at its
// address and agrees here instead, which stores the same answer the button stores.
int AgreeOnCommandLine() {
  ulmo::AppAddresses addresses = ulmo::ReadAppAddresses();
  std::printf("User agreement: %s\nPrivacy policy: %s\n", addresses.eula.c_str(), addresses.privacyPolicy.c_str());
  if (!ulmo::StoreUserAgreement(ulmo::kAppGroupSuite, "YES")) {
    std::fprintf(stderr, "The settings could not be opened; nothing was stored.\n");
    return 1;
  }
  std::printf("UserAgreement = YES\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agree") == 0) return AgreeOnCommandLine();

  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(ulmo::BundleInfo::DisplayName());
  QApplication::setApplicationVersion(QString::fromStdString(ulmo::BundleInfo::ShortVersion()));

  ulmo::MainQueue::Shared().Bind([](std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
  });
  ulmo::InstallAudioDevices(ulmo::MakeSystemAudioDevices());
  ulmo::SignalBridge signalBridge;

  ulmo::ULMOHubMacApp::Options options;
  options.manager.startServers = &ulmo::StartDeskServerOnSharedServices;
  options.manager.shortVersion = ulmo::BundleInfo::ShortVersion();
  auto app = std::make_unique<ulmo::ULMOHubMacApp>(std::move(options));
  ulmo::InstallWindowSystem(std::make_shared<ulmo::QtWindowSystem>(*app));
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&app] {
    if (auto* delegate = app->appDelegate()) delegate->applicationWillTerminate();
  });
  app->Launch();

  int status = QApplication::exec();

  ulmo::InstallWindowSystem(nullptr);
  // The services' threads run until the process ends; only the permission wait is told to stop.
  if (auto* desk = ulmo::ServiceCenter::ExistingShared()) desk->Stop();
  ulmo::LogRouter::Shared().Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
