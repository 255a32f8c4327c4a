#include "windows/LicenseView.h"

#include <cstdio>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "windows/WindowLook.h"
#include "windows/kit/Utf8File.h"

namespace ulmo {

namespace {

QPlainTextEdit* Pane(int width, int height, const QString& name, QWidget* parent) {
  auto* pane = new QPlainTextEdit(parent);
  pane->setObjectName(name);
  pane->setReadOnly(true);
  pane->setFixedSize(width, height);
  pane->setFont(WindowFont(12));
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane->setFrameShape(QFrame::NoFrame);
  pane->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; color: black; border-radius: 4px; padding: 8px; }"));
  return pane;
}

// A line at least this long counts as hard-wrapped and is joined to the next line.
constexpr std::size_t kWrapWidth = 72;

bool Indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

}  // namespace

std::string ReflowHardWrapped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Uses <= so that empty text and text ending in "\n" still get a last pass: for "a\n" one pass
  // emits "a\n", and a second pass finds the empty tail and stops.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    // A CRLF ending loses its "\r", so each kept line ends with a plain "\n" or a joining space.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    if (last) break;
    std::size_t nextStart = end + 1;
    std::size_t nextEnd = text.find('\n', nextStart);
    std::string_view next = text.substr(nextStart, nextEnd == std::string_view::npos ? std::string_view::npos
                                                                                     : nextEnd - nextStart);
    // A line of 72 or more characters joins the next unless either line is indented or the next is
    // blank (empty or a lone "\r"), so paragraph breaks and indented blocks stay. For example, a
    // 75-character line followed by "more" becomes one line with a space between.
    bool joins = line.size() >= kWrapWidth && !Indented(line) && !next.empty() && next != "\r" && !Indented(next);
    if (joins) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += ' ';
    } else {
      out += '\n';
    }
    start = nextStart;
  }
  return out;
}

LicenseView::LicenseView(std::filesystem::path resourceFolder, QWidget* parent)
    : QWidget(parent), m_resources(std::move(resourceFolder)) {
  setObjectName(QStringLiteral("LicenseView"));
  setFixedSize(600, 516);
  SetBackground(this, QColor::fromRgbF(0.96f, 0.96f, 0.96f));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 12, 20, 12);
  column->addWidget(TextLabel(QStringLiteral("Copyright information"), 14, true, this));
  m_license = Pane(560, 177, QStringLiteral("LicensePane"), this);
  column->addWidget(m_license);
  column->addSpacing(20);
  column->addWidget(TextLabel(QStringLiteral("3rd party licenses"), 14, true, this));
  m_thirdParty = Pane(560, 204, QStringLiteral("ThirdPartyPane"), this);
  column->addWidget(m_thirdParty);
  column->addStretch(1);
}

QString LicenseView::licenseContent() const { return m_license->toPlainText(); }
QString LicenseView::thirdPartyLicenseContent() const { return m_thirdParty->toPlainText(); }

void LicenseView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Reread on every show, so changes to the files appear the next time the view opens.
  LoadTexts();
}

void LicenseView::LoadTexts() {
  QPointer<QPlainTextEdit> license(m_license);
  QPointer<QPlainTextEdit> thirdParty(m_thirdParty);
  auto show = [](QPointer<QPlainTextEdit> pane, std::string text) {
    // Queued on the main queue; the QPointer skips a pane destroyed in the meantime.
    MainQueue::Shared().async([pane, text = std::move(text)] {
      if (pane) pane->setPlainText(QString::fromStdString(ReflowHardWrapped(text)));
    });
  };
  const auto first = m_resources / "license" / "LICENSE.txt";
  // The error_code form of exists doesn't throw, and an error counts as the file being absent.
  std::error_code ec;
  // A missing license file ends the load, so the third-party file isn't tried.
  if (!std::filesystem::exists(first, ec)) return;
  std::string error;
  if (auto text = ReadUtf8File(first, &error)) {
    WriteUlmoHubLog(LogLevel::info, "LICENSE:" + *text, "");
    show(license, *text);
  } else {
    // A read failure is printed to standard output only, and the pane keeps its earlier text.
    std::printf("%s\n", error.c_str());
  }
  const auto second = m_resources / "license" / "ThirdPartyLicenses.txt";
  if (!std::filesystem::exists(second, ec)) return;
  if (auto text = ReadUtf8File(second, &error)) {
    WriteUlmoHubLog(LogLevel::info, "ThirdPartyLicenses: " + *text, "");
    show(thirdParty, *text);
  } else {
    std::printf("%s\n", error.c_str());
  }
}

}  // namespace ulmo
