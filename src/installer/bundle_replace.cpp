#include "installer/bundle_replace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "catalog/installed_apps.h"
#include "installer/bundle_swaps.h"
#include "platform/system_tools.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

Task<Result<fs::path>> replace_app_bundle(TaskRuntime& rt, fs::path bundle, fs::path applications) {
  fs::path apps = applications.empty() ? applications_dir() : applications;
  std::string name = bundle.filename().string();
  if (name.empty()) {  // "App.app/" names the folder too
    bundle = bundle.parent_path();
    name = bundle.filename().string();
  }
  if (!is_plain_component(name)) co_return make_error("invalid app bundle name");

  const int pid = ::getpid();
  fs::path destination = apps / name;
  fs::path copy_path = apps / fmt::format(".{}.hub-new-{}", utf8_lossy(name), pid);
  fs::path old_path = hidden_old_copy(apps, name, pid);

  // A bundle left hidden by an earlier run is put back first, so that it
  // cannot be removed as a leftover. (Jobs are named before they are
  // awaited: see the note on GCC 12 in runtime/runtime.h.)
  auto prepare = [apps, name, copy_path] {
    restore_interrupted_bundle(apps, name);
    remove_tree(copy_path);
  };
  co_await run_blocking(rt, std::move(prepare));
  // From the copy on, the hidden names are this run's, not leftovers.
  const SwapMark mark(destination);
  if (quitting()) co_return make_error(quitting_text);

  std::vector<std::string> args{bundle.string(), copy_path.string()};
  ToolFailure copy_failure{"copy failed", "copy failed"};
  std::function<void()> on_failure = [copy_path] { remove_tree(copy_path); };
  auto copy =
      run_tool_tidying(rt, std::string("ditto"), std::move(args), std::move(copy_failure), std::move(on_failure));
  auto copied = co_await std::move(copy);
  if (!copied.ok()) co_return make_error(copied.error());

  // Once the quit has begun the swap does not start; one under way ends,
  // so the installed copy is the old one or the new one, whole.
  auto swap = [destination, copy_path, old_path]() -> Result<fs::path> {
    if (quitting()) {
      remove_tree(copy_path);
      return make_error(quitting_text);
    }
    remove_tree(old_path);
    bool moved_aside = false;
    if (exists_no_follow(destination)) {
      if (::rename(destination.c_str(), old_path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        remove_tree(copy_path);
        return make_error(fmt::format("cannot replace existing app (try quitting it): {}", why));
      }
      moved_aside = true;
    }
    if (::rename(copy_path.c_str(), destination.c_str()) != 0) {
      std::string why = std::strerror(errno);
      bool put_back = !moved_aside || ::rename(old_path.c_str(), destination.c_str()) == 0;
      remove_tree(copy_path);
      if (!put_back)
        return make_error(fmt::format("install failed: {} (the previous copy is kept at {})", why, old_path.string()));
      return make_error(fmt::format("install failed: {}", why));
    }
    if (moved_aside) remove_tree(old_path);
    return destination;
  };
  auto outcome = co_await run_blocking(rt, std::move(swap));
  co_return outcome;
}

}  // namespace hub
