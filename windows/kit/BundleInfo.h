#pragma once

#include <filesystem>
#include <string>

#include <QPixmap>
#include <QString>

namespace ulmo::BundleInfo {

// The application's short version ("CFBundleShortVersionString" of its bundle).
std::string ShortVersion();
QString DisplayName();
// Images, licence texts and packages the application carries.
std::filesystem::path ResourceFolder();
// "<name>.png" from the resource folder; a null pixmap when it is missing.
QPixmap Image(const QString& name);

}  // namespace ulmo::BundleInfo
