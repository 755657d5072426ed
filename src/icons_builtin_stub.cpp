// Placeholder until the icon cache lands: every application shows the
// generic built-in image.
#include "icons.h"

namespace hub {

std::string builtin_icon_url(const std::string&) { return "qrc:/resources/generic-app.png"; }

}  // namespace hub
