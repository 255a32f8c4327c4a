/*
 * Answers what the application carries: its version, its display name, its resource folder and the
 * images loaded from that folder by name.
 */
#include "windows/kit/BundleInfo.h"

#include "foundation/paths/Paths.h"

namespace ulmo::BundleInfo {

std::string ShortVersion() { return ULMO_APP_VERSION; }

QString DisplayName() { return QStringLiteral("ULMO Hub"); }

std::filesystem::path ResourceFolder() { return ulmo::ResourceFolder(); }

QPixmap Image(const QString& name) {
  auto path = ResourceFolder() / (name.toStdString() + ".png");
  return QPixmap(QString::fromStdString(path.string()));
}

}  // namespace ulmo::BundleInfo
