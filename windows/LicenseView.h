#pragma once

#include <filesystem>

#include <QWidget>

class QPlainTextEdit;

namespace ulmo {

// The licence notices: the application's own and the third-party ones, read from the resource
// folder each time the window appears and shown verbatim in two scrolling panes.
class LicenseView : public QWidget {
 public:
  explicit LicenseView(std::filesystem::path resourceFolder, QWidget* parent = nullptr);

  void LoadTexts();
  QString licenseContent() const;
  QString thirdPartyLicenseContent() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::filesystem::path m_resources;
  QPlainTextEdit* m_license = nullptr;
  QPlainTextEdit* m_thirdParty = nullptr;
};

}  // namespace ulmo
