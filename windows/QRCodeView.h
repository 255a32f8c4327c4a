#pragma once

#include <memory>
#include <string>

#include <QPixmap>
#include <QWidget>

#include "windows/WindowServices.h"
#include "windows/core/CloseView.h"

class QLabel;

namespace ulmo {

// The pairing window: the pairing key as a QR code for the headset's camera, the index the headset
// sent, and "Pair", which confirms that index. It closes once "PairingIndex" is emptied.
class QRCodeView : public QWidget {
 public:
  explicit QRCodeView(WindowServices services, QWidget* parent = nullptr);
  ~QRCodeView() override;

  void ReadPairingData();
  void OnPairButton();
  // The QR code of the key at a few pixels per module with its quiet zone; the fallback symbol
  // when it cannot be made.
  static QPixmap GenerateQRCode(const std::string& key);

  QString text() const;
  std::string appGroupID = kAppGroupSuite;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  WindowServices m_services;
  std::unique_ptr<CloseView> cls;
  QLabel* m_image = nullptr;
  QLabel* m_text = nullptr;
};

}  // namespace ulmo
