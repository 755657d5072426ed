#pragma once
// Putting a new application bundle in place of the installed one.
#include <filesystem>

#include "base/result.h"
#include "runtime/runtime.h"

namespace hub {

// Copies `bundle` beside its place in `applications` under a hidden name,
// moves the installed copy aside, moves the new one in and only then removes
// the old one. Returns the installed bundle's path. Without `applications`
// the program's applications folder is used.
Task<Result<std::filesystem::path>> replace_app_bundle(TaskRuntime& rt, std::filesystem::path bundle,
                                                       std::filesystem::path applications = {});

}  // namespace hub
