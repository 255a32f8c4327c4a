#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QWidget>

#include "app/InputShield.h"
#include "app/core/WindowKinds.h"

namespace ulmo {

// One window of a window group: its kind's title, size and style around a content made anew for
// every window. It deletes itself when closed, so its existence is the kind's open flag.
class SceneWindow : public QWidget {
 public:
  SceneWindow(const WindowKind& kind, QWidget* content, std::uint64_t serial);

  const WindowKind& Kind() const { return m_kind; }
  std::uint64_t Serial() const { return m_serial; }
  QWidget* Content() const { return m_content; }
  // The window's identifier: its group's, with the window's serial number behind it; empty for a
  // group without one.
  QString Identifier() const;

  // Hides the close and minimise buttons (and zoom when `all`), keeping the window where it is.
  void HideButtons(bool all);
  // Ordered out, without shadow or buttons, fully transparent: the temporary and event-block look.
  void MakeInvisible();
  // The event-block window blocks through this input-only window instead of showing itself; none
  // for every other kind.
  InputShield* Shield() const { return m_shield.get(); }
  // Puts the window at the centre of the main display.
  void CentreOnMainDisplay();

 private:
  const WindowKind& m_kind;
  QWidget* m_content;
  std::uint64_t m_serial;
  std::unique_ptr<InputShield> m_shield;
};

}  // namespace ulmo
