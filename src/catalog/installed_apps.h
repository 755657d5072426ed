#pragma once
// Installed applications, found on disk each time they are asked for.
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/manifest.h"

namespace hub {

// The folder bundles are installed into: the build setting (a test build may
// take VANTREL_HUB_APPLICATIONS_DIR instead).
std::filesystem::path applications_dir();

// The installed bundle of `record`: its bundle name, then that name without
// spaces, each in the applications folder and then in ~/Applications. The
// first path that exists (links followed) wins. A lookup only looks: a
// bundle that an interrupted update left hidden is put back by the
// installer's tidy-up (at start and before each install).
std::optional<std::filesystem::path> find_installed_app(const AppRecord& record);

// CFBundleShortVersionString of the bundle's Contents/Info.plist (XML or
// binary form), unchanged; nothing when unreadable, not a text or holding a
// NUL character. A list nested too deep to parse safely is not read, with a
// warning in the log.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// bundle_version of find_installed_app.
std::optional<std::string> installed_version(const AppRecord& record);

}  // namespace hub
