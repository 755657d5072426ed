#pragma once
// Putting a new application bundle in place of the installed one.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "runtime/runtime.h"

namespace hub {

// Copies `bundle` beside its place in `applications` under a hidden name,
// moves the installed copy aside, moves the new one in and only then removes
// the old one. Returns the installed bundle's path. Without `applications`
// the program's applications folder is used.
Task<Result<std::filesystem::path>> replace_app_bundle(TaskRuntime& rt, std::filesystem::path bundle,
                                                       std::filesystem::path applications = {});

// A replacement stopped between its two renames leaves the application only
// as ".{name}.hub-old-{pid}" in `applications`. When nothing is at `name`
// and that process no longer runs (or is this one and is not replacing the
// bundle right now), this renames the hidden copy back and logs a warning.
// Returns whether it did. Blocking: a few metadata reads, one listing of
// `applications` when the bundle is missing.
bool restore_interrupted_bundle(const std::filesystem::path& applications, const std::string& name);

}  // namespace hub
