/*
 * Returns the chat and help links from the build configuration as QString values.
 */
#include "window/hub_links.h"

#include "config/build_config.h"

namespace hub {

QString HubLinks::chat_url() const { return QString::fromUtf8(config::chat_url); }
QString HubLinks::help_url() const { return QString::fromUtf8(config::help_url); }

}  // namespace hub
