/*
 * Shared helpers for building windows: fonts, background fills, styled labels and buttons, and
 * icons. WindowIcon loads the named picture from the bundle and scales it. If none is found,
 * DrawnIcon paints a simple shape for the names it knows and a lettered tile for any other name.
 * StatusModelDependencies copies the services' settings, interface lister and version file into
 * the status model's dependencies and adds the bundle's short version.
 */
#include "windows/WindowLook.h"

#include <QPainter>
#include <QPainterPath>

#include "windows/kit/BundleInfo.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

QFont WindowFont(int pixels, bool bold, const QString& family) {
  QFont font;
  // An empty family keeps the default font's family and changes only size and weight.
  if (!family.isEmpty()) font.setFamily(family);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

void SetBackground(QWidget* widget, QColor color) {
  // Without autoFillBackground the palette's Window colour would not be painted behind the widget.
  widget->setAutoFillBackground(true);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, color);
  widget->setPalette(palette);
}

namespace {

QPixmap DrawnIcon(const QString& name, int size) {
  QPixmap pixmap(size, size);
  // Transparent fill, so only the drawn shape covers whatever lies behind the label.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by one pixel on each side so antialiased edges and strokes are not clipped at the
  // pixmap's border.
  const QRectF box(1, 1, size - 2, size - 2);
  // Stroke width grows with size but never falls below 1.5: size 24 gives 2.4, size 10 gives 1.5.
  auto pen = [&](QColor color) { p.setPen(QPen(color, std::max(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap)); };
  if (name == "granted") {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(52, 168, 83));
    p.drawEllipse(box);
    pen(Qt::white);
    p.drawPolyline(QPolygonF({QPointF(size * 0.28, size * 0.52), QPointF(size * 0.44, size * 0.68),
                              QPointF(size * 0.72, size * 0.34)}));
  } else if (name == "ungranted" || name == "permission_error_hint" || name == "xmark.circle") {
    QColor color = name == "xmark.circle" ? QColor(120, 120, 120) : QColor(220, 60, 50);
    // xmark.circle draws an outlined ring and a cross in the same colour; the other two names draw
    // a filled disc and switch the cross to white.
    if (name == "xmark.circle") {
      pen(color);
      p.drawEllipse(box.adjusted(2, 2, -2, -2));
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      color = Qt::white;
    }
    pen(color);
    p.drawLine(QPointF(size * 0.34, size * 0.34), QPointF(size * 0.66, size * 0.66));
    p.drawLine(QPointF(size * 0.66, size * 0.34), QPointF(size * 0.34, size * 0.66));
  } else if (name == "DotEnable" || name == "DotDisable") {
    p.setPen(Qt::NoPen);
    p.setBrush(name == "DotEnable" ? QColor(0, 122, 255) : QColor(200, 200, 200));
    p.drawEllipse(box);
  } else if (name == "vector") {
    pen(QColor(200, 200, 200));
    // A vertical line through the centre from the top edge to the bottom edge.
    p.drawLine(QPointF(size / 2.0, 0), QPointF(size / 2.0, size));
  } else {
    // recording, accessibility, mic, help: a rounded tile with the name's initial.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 110, 140));
    p.drawRoundedRect(box, size / 5.0, size / 5.0);
    p.setPen(Qt::white);
    // The letter is 60% of the size but at least 6 pixels: size 20 gives 12, and size 8 gives 4,
    // raised to 6.
    p.setFont(WindowFont(std::max(6, size * 6 / 10), true));
    // help shows a question mark; any other name shows its first letter uppercased, so "mic" shows
    // "M".
    p.drawText(box, Qt::AlignCenter, name == "help" ? QStringLiteral("?") : name.left(1).toUpper());
  }
  return pixmap;
}

}  // namespace

QPixmap WindowIcon(const QString& name, int size) {
  QPixmap image = BundleInfo::Image(name);
  // A null image, meaning none is bundled under that name, falls back to a painted icon of the
  // same size.
  if (image.isNull()) return DrawnIcon(name, size);
  // With KeepAspectRatio a non-square picture stays smaller on one side: 64x32 at size 24 becomes
  // 24x12.
  return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QLabel* IconLabel(const QString& name, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setPixmap(WindowIcon(name, size));
  // Fixed to the icon size, so the layout keeps its space whichever picture was found.
  label->setFixedSize(size, size);
  return label;
}

QPushButton* WhiteButton(const QString& text, const QString& name, QWidget* parent, const QString& disabledColor) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setFont(WindowFont(13));
  button->setStyleSheet(QStringLiteral("QPushButton { background: white; color: black; border: 1px solid #c8c8c8;"
                                       " border-radius: 5px; padding: 3px 10px; }"
                                       "QPushButton:disabled { color: %1; }")
                            .arg(disabledColor));
  return button;
}

QLabel* TextLabel(const QString& text, int pixels, bool bold, QWidget* parent) {
  auto* label = PlainLabel(text, parent);
  label->setFont(WindowFont(pixels, bold));
  label->setStyleSheet(QStringLiteral("color: black;"));
  return label;
}

observeStatus::Dependencies StatusModelDependencies(const WindowServices& services) {
  observeStatus::Dependencies deps;
  deps.userDefault = services.settings;
  deps.listInterfaces = services.listInterfaces;
  deps.appVersion = [] { return std::optional<std::string>(BundleInfo::ShortVersion()); };
  deps.versionFile = services.versionFile;
  return deps;
}

}  // namespace ulmo
