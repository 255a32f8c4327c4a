#pragma once

#include <memory>

#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QWidget>

#include "windows/updater/checkUpdate.h"

namespace ulmo {

// The update prompt: the update pane while `cu.hasUpdate`, the up-to-date pane once an answer said
// there is none, else one line that it is checking or could not check.
class UpdaterView : public QWidget {
 public:
  explicit UpdaterView(std::shared_ptr<checkUpdate> cu, QWidget* parent = nullptr);
  ~UpdaterView() override;

  void Refresh();
  void Later();
  void Download();

  std::shared_ptr<checkUpdate> cu;
  QStackedLayout* panes = nullptr;
  QLabel* updateLine = nullptr;
  QLabel* availableLine = nullptr;
  QLabel* currentLine = nullptr;
  QPushButton* laterButton = nullptr;
  QPushButton* downloadButton = nullptr;
  QPushButton* okBar = nullptr;
  QLabel* checkLine = nullptr;
  QPushButton* uncheckedLaterButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool m_shown = false;
};

}  // namespace ulmo
