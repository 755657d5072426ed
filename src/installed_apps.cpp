/*
 * Locates an application's installed bundle by probing a fixed list of folders on every call, and
 * reads the bundle's short version string from its Info.plist. installed_version chains the two:
 * find_installed_app returns the first candidate path that exists, and bundle_version parses that
 * bundle's plist. Nothing is cached, so each call reflects the disk as it is then.
 */
#include "installed_apps.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "build_config.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace hub {

fs::path applications_dir() {
#ifdef HUB_TEST_OVERRIDES
  // Test builds can redirect the folder through the environment. An unset or empty variable falls
  // back to the build setting.
  if (const char* dir = std::getenv("VANTREL_HUB_APPLICATIONS_DIR"); dir && *dir) return dir;
#endif
  return config::applications_dir;
}

std::optional<fs::path> find_installed_app(const AppRecord& record) {
  if (record.bundle_name.empty()) return std::nullopt;
  std::vector<std::string> names{record.bundle_name};
  std::string without_spaces;
  for (char c : record.bundle_name)
    if (c != ' ') without_spaces += c;
  // The spaced name is tried first. "My App.app" also tries "MyApp.app", while a name without
  // spaces is tried only once.
  if (without_spaces != record.bundle_name) names.push_back(without_spaces);

  std::vector<fs::path> folders{applications_dir()};
  if (auto home = home_dir()) folders.push_back(*home / "Applications");

  for (const auto& name : names) {
    if (!is_plain_component(name)) continue;  // nothing outside the two folders is looked at
    for (const auto& folder : folders) {
      fs::path candidate = folder / name;
      struct stat st;
      // stat follows links and accepts any kind of entry. The first name found in the first folder
      // that has it wins, and the entry is not checked to be a directory.
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || data.empty()) return std::nullopt;
  plist_t root = nullptr;
  // The file's bytes decide which parser runs. A failed parse leaves root null, and the function
  // returns nothing.
  if (plist_is_binary(data.data(), static_cast<uint32_t>(data.size())))
    plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &root);
  else
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> version;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
    if (node && plist_get_node_type(node) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      // A string node whose value comes back null gives an empty version rather than nothing.
      version = text ? std::string(text) : std::string();
      std::free(text);
    }
  }
  plist_free(root);
  return version;
}

std::optional<std::string> installed_version(const AppRecord& record) {
  auto path = find_installed_app(record);
  if (!path) return std::nullopt;
  return bundle_version(*path);
}

}  // namespace hub
