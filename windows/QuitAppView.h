#pragma once

#include <QWidget>

namespace ulmo {

// Asks before the application quits: "Not now" closes the confirmation, "Quit" ends the program.
class QuitAppView : public QWidget {
 public:
  explicit QuitAppView(QWidget* parent = nullptr);

  void NotNow();
  void Quit();
};

}  // namespace ulmo
