/*
 * Runs both clean-ups as one blocking job on the runtime: the staging folder's leftovers first,
 * then the applications folder.
 */
#include "installer/leftovers.h"

#include "catalog/installed_apps.h"
#include "installer/bundle_swaps.h"
#include "platform/staging.h"
#include "runtime/runtime.h"

namespace hub {

Task<void> remove_install_leftovers(TaskRuntime& rt) {
  auto job = [] {
    remove_staging_leftovers_blocking(staging_dir());
    tidy_applications_folder(applications_dir());
  };
  co_await run_blocking(rt, std::move(job));
}

}  // namespace hub
