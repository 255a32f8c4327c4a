#pragma once

#include "windows/ProgressPage.h"
#include "windows/install/InstallClientFlow.h"

namespace ulmo {

// The headset-client update window: starts the installation when shown, follows the hub server's
// send progress every 0.1 s and shows the result with an OK button.
class InstallingClientView : public ProgressPage {
 public:
  explicit InstallingClientView(InstallClientFlow::Dependencies deps, QWidget* parent = nullptr);
  ~InstallingClientView() override;

  void Tick() override;
  void Refresh();

  InstallClientFlow flow;

 protected:
  void OnFirstShow() override;
};

}  // namespace ulmo
