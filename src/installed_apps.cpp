#include "installed_apps.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "paths.h"

namespace hub {

std::optional<std::filesystem::path> find_installed_app(const AppRecord& record) {
  namespace fs = std::filesystem;
  if (record.bundle_name.empty()) return std::nullopt;
  std::vector<std::string> names;
  // A bundle name comes from the catalog: only one plain file name is joined.
  if (is_plain_component(record.bundle_name)) names.push_back(record.bundle_name);
  std::string no_spaces;
  for (char c : record.bundle_name)
    if (c != ' ') no_spaces.push_back(c);
  if (no_spaces != record.bundle_name && is_plain_component(no_spaces)) names.push_back(no_spaces);

  std::vector<fs::path> folders{fs::path(config::applications_dir)};
  if (auto home = home_dir()) folders.push_back(*home / "Applications");

  for (const auto& name : names) {
    for (const auto& folder : folders) {
      fs::path candidate = folder / name;
      std::error_code ec;
      // Follows links, so a broken link is passed over.
      if (fs::exists(fs::status(candidate, ec))) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> installed_version(const AppRecord& record) {
  auto bundle = find_installed_app(record);
  if (!bundle) return std::nullopt;
  std::ifstream in(*bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> version;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, "CFBundleShortVersionString");
    if (item && plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      version = value ? std::string(value) : std::string();
      std::free(value);
    }
  }
  plist_free(root);
  return version;
}

}  // namespace hub
