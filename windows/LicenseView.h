#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QWidget>

class QPlainTextEdit;

namespace ulmo {

// A text hard-wrapped for an editor, as a pane that wraps by itself wants it: the lines of a
// paragraph become one. A line joins the next when it ran up to the wrap width (72 characters or
// more) and neither it nor the next is indented or empty; short lines (titles) and indented ones
// (entries of a list) keep their breaks.
std::string ReflowHardWrapped(std::string_view text);

// The licence notices: the application's own and the third-party ones, read from the resource
// folder each time the window appears and shown, their paragraphs reflowed, in two scrolling panes.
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
