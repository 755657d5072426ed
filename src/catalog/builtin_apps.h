#pragma once
// What the program knows of the maker's applications without a catalog: one
// table keyed by exact application id (bundle names, descriptions, built-in
// icons, log folders).
#include <string>
#include <string_view>
#include <vector>

namespace hub {

struct BuiltinApp {
  std::vector<std::string_view> ids;          // exact ids, the usual spelling first
  std::string_view bundle_name;               // empty: none
  std::string_view description;               // empty: none
  std::string_view icon_resource;             // empty: the placeholder
  std::vector<std::string_view> log_folders;  // folder names under Application Support
};

// The row of `app_id`, compared exactly; nothing for any other id.
const BuiltinApp* builtin_app(std::string_view app_id);

// An application's title on its tile and over its release notes: the name
// without the leading brand word and space ("Vantrel ", case counts) when
// something other than white space follows; otherwise the whole name. What
// follows is kept as it is, not trimmed.
std::string app_title(std::string_view name);

}  // namespace hub
