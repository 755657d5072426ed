#include "updates/builtin_icons.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <string_view>

#include "base/files.h"
#include "base/paths.h"
#include "catalog/builtin_apps.h"
#include "runtime/quitting.h"
#include "updates/icon_cache.h"

namespace hub {

namespace fs = std::filesystem;

QString builtin_icon_resource(const std::string& id) {
  const BuiltinApp* app = builtin_app(id);
  if (!app || app->icon_resource.empty()) return ":/resources/icons/placeholder.png";
  return QString::fromUtf8(app->icon_resource.data(), qsizetype(app->icon_resource.size()));
}

std::optional<fs::path> builtin_icon(const std::string& app_id) {
  // An id that is not one plain file name never names a file.
  if (!is_plain_component(app_id)) return std::nullopt;
  auto dir = icon_cache_dir();
  if (!dir) return std::nullopt;
  fs::path path = *dir / (app_id + ".bundled.png");
  if (icon_cached(path)) return path;
  QFile res(builtin_icon_resource(app_id));
  if (!res.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = res.readAll();
  // A copy of a resource compiled into the program: lost, it is made again.
  if (!write_file_atomically(path, std::string_view(data.constData(), size_t(data.size())), Sync::Cache))
    return std::nullopt;
  return path;
}

void write_builtin_icons(const std::vector<std::string>& app_ids) {
  // A large catalog's files would hold a quit up.
  for (const auto& id : app_ids) {
    if (quitting()) return;
    builtin_icon(id);
  }
}

std::string builtin_icon_url(const std::string& app_id) {
  if (!is_plain_component(app_id)) return "qrc" + builtin_icon_resource(app_id).toStdString();
  auto path = builtin_icon(app_id);
  if (!path) return {};
  return QUrl::fromLocalFile(QString::fromStdString(path->string())).toString().toStdString();
}

}  // namespace hub
