#pragma once
// What installs that no longer run left behind: their files in the staging
// folder and their hidden copies beside the installed bundles.
#include "runtime/task.h"

namespace hub {

// Removes the staging folder's leftovers and tidies the applications folder
// (a bundle left only under its hidden name is put back). Run at start and
// before each install; never fails.
Task<void> remove_install_leftovers(TaskRuntime& rt);

}  // namespace hub
