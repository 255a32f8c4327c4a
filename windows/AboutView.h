#pragma once

#include <memory>
#include <string>

#include <QWidget>

#include "windows/WindowServices.h"
#include "windows/core/HintBubble.h"
#include "windows/core/StatusModel.h"

class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace ulmo {

class PermissionIcon;

// The status page: version and update control on the left; the computer's name and address, the
// headset's connection, the log export and the three permissions on the right.
class AboutView : public QWidget {
 public:
  explicit AboutView(WindowServices services, QWidget* parent = nullptr);
  ~AboutView() override;

  // The name field lost focus: stores a changed, non-empty name under "ServerName".
  void OnNameEditingEnded();
  void OnUpdateDesk();
  void OnExportLog();
  void OnUpdateButton();
  // Redraws from the model (main thread).
  void Refresh();

  // The hint bubble's hover handling and its timer's tick.
  void HoverHelp(bool inside);
  void HoverBubble(bool inside);
  void OnHintTimer();
  const HintBubble& Hint() const { return m_hint; }
  double BubbleOpacity() const;

  observeStatus& Model() { return *obbserve; }
  std::string appGroupID = kAppGroupSuite;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* LeftColumn();
  QWidget* RightColumn();
  void ApplyHintEffect(HintBubble::Effect effect);
  void OpenPermissionPage(const std::string& address, const char* request);

  WindowServices m_services;
  std::unique_ptr<observeStatus> obbserve;
  std::shared_ptr<void> m_permissionWatch;  // held while shown
  std::string m_storedName;
  HintBubble m_hint;
  QLineEdit* m_name = nullptr;
  QLabel* m_ip = nullptr;
  QLabel* m_headset = nullptr;
  QLabel* m_connecting = nullptr;
  QLabel* m_deskVersion = nullptr;
  QLabel* m_version = nullptr;
  QPushButton* m_update = nullptr;
  QPushButton* m_updateDesk = nullptr;
  QLabel* m_help = nullptr;
  QLabel* m_bubble = nullptr;
  QGraphicsOpacityEffect* m_bubbleOpacity = nullptr;
  QPropertyAnimation* m_fade = nullptr;
  QTimer* m_timer = nullptr;
  PermissionIcon* m_recording = nullptr;
  PermissionIcon* m_mic = nullptr;
  PermissionIcon* m_accessibility = nullptr;
};

}  // namespace ulmo
