#pragma once
// Installed applications: found on disk each time, never remembered.
#include <filesystem>
#include <optional>
#include <string>

#include "manifest.h"

namespace hub {

// The bundle of `record` in the applications folder (build setting) or
// ~/Applications, tried with its bundle name and then without spaces.
std::optional<std::filesystem::path> find_installed_app(const AppRecord& record);

// CFBundleShortVersionString from the bundle's Contents/Info.plist (XML or
// binary); nothing when not installed or unreadable.
std::optional<std::string> installed_version(const AppRecord& record);

}  // namespace hub
