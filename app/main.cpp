// ULMO Hub: the tray program that serves the headset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>

#include "app/HubApplication.h"
#include "app/ModuleFactories.h"
#include "app/core/AppConfig.h"
#include "foundation/log/Log.h"
#include "foundation/runtime/FreedMemory.h"
#include "foundation/settings/SettingsStore.h"
#include "windows/UserAgreementAnswer.h"
#include "windows/kit/BundleInfo.h"

namespace {

// On a machine without a screen nobody can press "Agree": the user reads the agreement at its
// address and agrees here instead, which stores the same answer the button stores.
int AgreeOnCommandLine() {
  ulmo::AppAddresses addresses = ulmo::ReadAppAddresses();
  auto print = [](const char* what, const std::string& address, const char* key) {
    if (address.empty()) {
      std::printf("%s: no address configured (setting \"%s\")\n", what, key);
    } else {
      std::printf("%s: %s\n", what, address.c_str());
    }
  };
  print("User agreement", addresses.eula, ulmo::kEulaAddressKey);
  print("Privacy policy", addresses.privacyPolicy, ulmo::kPrivacyPolicyAddressKey);
  if (!ulmo::StoreUserAgreement(ulmo::kAppGroupSuite, "YES")) {
    std::fprintf(stderr, "The settings could not be opened; nothing was stored.\n");
    return 1;
  }
  std::printf("UserAgreement = YES\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ulmo::KeepFreedMemoryBounded();
  if (argc > 1 && std::strcmp(argv[1], "--agree") == 0) return AgreeOnCommandLine();

  // The web mirror's browser shares its GL contexts with the windows; this must precede the application.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName(ulmo::BundleInfo::DisplayName());
  QApplication::setApplicationVersion(QString::fromStdString(ulmo::BundleInfo::ShortVersion()));

  // What a killed run left on the display goes before the services start, so no headset ever sees it.
  ulmo::SetupLogger();
  ulmo::ClaimDisplay();
  ulmo::HubApplication hub;
  hub.Launch();
  int status = QApplication::exec();
  ulmo::HubApplication::Shutdown();
  std::fflush(nullptr);
  // The services' threads still run (the server start may still wait on its queue), so nothing is
  // torn down: the process ends here without waiting for them.
  std::_Exit(status);
}
