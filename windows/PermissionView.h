#pragma once

#include <memory>
#include <string>

#include <QWidget>

#include "windows/WindowServices.h"
#include "windows/core/AudioDriverChecker.h"
#include "windows/core/PermissionPage.h"
#include "windows/core/StatusModel.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace ulmo {

// The permission set-up: screen recording, accessibility, the loop-back audio device and the
// microphone, each "granted" or a button; the closing button records "SkipPermission".
class PermissionView : public QWidget {
 public:
  explicit PermissionView(WindowServices services, QWidget* parent = nullptr);
  ~PermissionView() override;

  void InstallAudioDriver();
  void OnBottomButton();
  // Redraws from the model and the checker (main thread).
  void Refresh();
  PermissionPageState State() const { return m_state; }
  AudioDriverChecker& Checker() { return *m_checker; }
  observeStatus& Model() { return *obbserve; }

  std::string appGroupID = kAppGroupSuite;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* PermissionRow(const QString& icon, const QString& title, const QString& description,
                         const QString& name, QStackedWidget** cell);
  QStackedWidget* StateCell(const QString& button, const QString& name);

  WindowServices m_services;
  std::unique_ptr<observeStatus> obbserve;
  std::unique_ptr<AudioDriverChecker> m_checker;
  PermissionPageState m_state;
  std::shared_ptr<void> m_permissionWatch;  // held while shown
  QStackedWidget* m_recording = nullptr;
  QStackedWidget* m_accessibility = nullptr;
  QStackedWidget* m_driver = nullptr;
  QStackedWidget* m_mic = nullptr;
  QLabel* m_firstDot = nullptr;
  QLabel* m_secondDot = nullptr;
  QPushButton* m_bottom = nullptr;
};

}  // namespace ulmo
