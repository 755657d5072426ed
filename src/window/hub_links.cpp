#include "window/hub_links.h"

#include <QQmlEngine>

#include "config/build_config.h"

namespace hub {

QString HubLinks::chat_url() const { return QString::fromUtf8(config::chat_url); }
QString HubLinks::help_url() const { return QString::fromUtf8(config::help_url); }

void register_hub_links() {
  qmlRegisterSingletonType<HubLinks>("VantrelHub.Native", 1, 0, "HubLinks",
                                     [](QQmlEngine*, QJSEngine*) -> QObject* { return new HubLinks(); });
}

}  // namespace hub
