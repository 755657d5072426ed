#include <gtest/gtest.h>

#include <filesystem>

#include "config/build_config.h"
#include "catalog_fixture.h"
#include "catalog/installed_apps.h"

using namespace hub;
using namespace hub::test;
namespace fs = std::filesystem;

namespace {
AppRecord with_bundle(const std::string& bundle) {
  AppRecord r;
  r.id = "x";
  r.name = "X";
  r.bundle_name = bundle;
  return r;
}
}  // namespace

TEST(InstalledApps, SearchOrderAndVersions) {
  // The system folder is a build setting; tests never touch the real one.
  ASSERT_FALSE(fs::exists(fs::path(config::applications_dir) / "Example Tool.app"));
  TempHome home;
  install_bundle(home.path(), "Example Tool.app", "1.2");
  install_bundle(home.path(), "ExampleTool.app", "9.9");
  EXPECT_EQ(find_installed_app(with_bundle("Example Tool.app")), home.path() / "Applications/Example Tool.app");
  EXPECT_EQ(installed_version(with_bundle("Example Tool.app")), std::optional<std::string>("1.2"));
  // Without the spaced copy, the name without spaces is found.
  fs::remove_all(home.path() / "Applications/Example Tool.app");
  EXPECT_EQ(installed_version(with_bundle("Example Tool.app")), std::optional<std::string>("9.9"));

  struct Case {
    const char* bundle;
    std::optional<std::string> version;
    bool binary, as_number;
    std::optional<std::string> expected;
  } cases[] = {
      {"Binary.app", "3.0", true, false, "3.0"},
      {"Spaces.app", "  2.0 ", false, false, "  2.0 "},
      {"Empty.app", "", false, false, ""},
      {"Number.app", "4", false, true, std::nullopt},
      {"Missing.app", std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    install_bundle(home.path(), c.bundle, c.version, c.binary, c.as_number);
    EXPECT_EQ(installed_version(with_bundle(c.bundle)), c.expected) << c.bundle;
  }

  // Not a property list; a broken link; a link to a bundle.
  install_bundle(home.path(), "Garbage.app", "1");
  write_file(home.path() / "Applications/Garbage.app/Contents/Info.plist", "not a plist");
  EXPECT_FALSE(installed_version(with_bundle("Garbage.app")));
  EXPECT_TRUE(find_installed_app(with_bundle("Garbage.app")));
  fs::create_symlink(home.path() / "nowhere", home.path() / "Applications/Broken.app");
  EXPECT_FALSE(find_installed_app(with_bundle("Broken.app")));
  fs::create_symlink(home.path() / "Applications/Binary.app", home.path() / "Applications/Linked.app");
  EXPECT_EQ(installed_version(with_bundle("Linked.app")), std::optional<std::string>("3.0"));

  // Names that are not one plain file name find nothing.
  fs::create_directories(home.path() / "outside.app");
  for (const char* bad : {"", ".", "..", "../outside.app", "Applications/Binary.app", "/tmp"})
    EXPECT_FALSE(find_installed_app(with_bundle(bad))) << bad;
}
