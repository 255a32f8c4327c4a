#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "windows/kit/PillButton.h"
#include "windows/kit/ProgressBar.h"

namespace ulmo {

// The page the download, client-update and log-export windows share: a title, a two-line
// description, the thin bar and up to two buttons in the bar's row, on the light grey background.
class ProgressPage : public QWidget {
 public:
  struct Layout {
    int width = 600;
    int height = 153;
    int titleTop = 35;
    // The row's buttons: a white one and a blue one, either may be left out.
    QString whiteButton;
    QString blueButton;
  };

  ProgressPage(const Layout& layout, int tickMilliseconds, QWidget* parent = nullptr);

  void SetTexts(const std::string& title, const std::string& description);
  // The bar and its track vanish once the fraction reaches 1 (or when `visible` is false).
  void SetProgress(double fraction, bool visible = true);

  // The page's repeating timer, started when the page is first shown; each firing runs Tick().
  QTimer timer;
  virtual void Tick() {}
  bool WasShown() const { return m_shown; }

  QLabel* title = nullptr;
  QLabel* description = nullptr;
  ProgressBar* bar = nullptr;
  PillButton* whiteButton = nullptr;
  PillButton* blueButton = nullptr;

 protected:
  // Runs once, when the page is first shown, before the timer starts.
  virtual void OnFirstShow() {}
  void showEvent(QShowEvent* event) override;

 private:
  bool m_shown = false;
};

}  // namespace ulmo
