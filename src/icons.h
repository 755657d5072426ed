#pragma once
// Application icons.
#include <string>

namespace hub {

// URL of the built-in icon image for an application id ("file:..." or
// "qrc:..."), or empty when there is none.
std::string builtin_icon_url(const std::string& app_id);

}  // namespace hub
