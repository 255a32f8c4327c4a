#pragma once

#include "windows/ProgressPage.h"
#include "windows/savelog/SaveLogFlow.h"

namespace ulmo {

// The log export window: writes the computer's archive when shown, then once a second follows the
// headset's collection or counts down while no headset is there.
class SaveLogView : public ProgressPage {
 public:
  explicit SaveLogView(SaveLogFlow::Dependencies deps, QWidget* parent = nullptr);
  ~SaveLogView() override;

  void Tick() override;
  void Refresh();

  SaveLogFlow flow;

 protected:
  void OnFirstShow() override;
};

}  // namespace ulmo
