#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>

#include "windows/WindowServices.h"
#include "windows/core/StatusModel.h"

namespace ulmo {

// Fonts, backgrounds and pictures the status-side windows share.
QFont WindowFont(int pixels, bool bold = false, const QString& family = {});
void SetBackground(QWidget* widget, QColor color);
// A picture of the resource folder at the size given; pictures the application does not carry are
// drawn as plain stand-ins, so every window keeps its layout.
QPixmap WindowIcon(const QString& name, int size);
QLabel* IconLabel(const QString& name, int size, QWidget* parent);
// A bordered button on white; a disabled one draws its label in `disabledColor` (a style-sheet colour).
QPushButton* WhiteButton(const QString& text, const QString& name, QWidget* parent,
                         const QString& disabledColor = QStringLiteral("gray"));
// A label whose text comes from outside (names, versions, indices): never read as markup.
QLabel* TextLabel(const QString& text, int pixels, bool bold, QWidget* parent);
// The status model's dependencies from the window services.
observeStatus::Dependencies StatusModelDependencies(const WindowServices& services);

}  // namespace ulmo
