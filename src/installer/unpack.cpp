/*
 * Turns a downloaded release into the installed bundle. install_downloaded picks the route from
 * the release type or the file's extension. A disk image is attached with hdiutil at a fresh
 * private folder in the staging area, and a zip is extracted there by ditto. Either way the
 * top-level .app folder goes to replace_app_bundle, with the quit and the checked-file test asked
 * before the tool runs and again before the replace. Afterwards the image is detached and the
 * folders removed, whatever the replace gave.
 */
#include "installer/unpack.h"

#include <fmt/format.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/plist_util.h"
#include "base/text.h"
#include "installer/bundle_replace.h"
#include "platform/staging.h"
#include "platform/system_tools.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// Removes `p` only when it is an empty folder.
void remove_empty_folder(const fs::path& p) { ::rmdir(p.c_str()); }

// Makes the claimed fresh private folder inside the checked staging folder.
Result<fs::path> make_private_folder(const fs::path& dir) {
  // The staging folder passes its check before anything is made in it; mkdir fails on an existing
  // path, so a folder made by someone else is never reused, and 0700 limits access to the owner.
  auto staging = checked_staging_dir();
  if (!staging.ok()) return make_error(staging.error());
  if (::mkdir(dir.c_str(), 0700) != 0) return make_error(std::strerror(errno));
  return dir;
}

// Runs hdiutil with `args` to tidy up; true when it succeeded. Clean-up runs
// also during the quit.
Task<bool> hdiutil_tidying(TaskRuntime& rt, std::vector<std::string> args) {
  // A failed launch and a non-zero exit both give false; the run is marked ChildKind::Cleanup.
  std::string tool = system_tool("hdiutil");
  auto run = run_process(rt, std::move(tool), std::move(args), {}, ChildKind::Cleanup);
  auto out = co_await std::move(run);
  co_return out.ok() && out->success();
}

// Detaches `target` (detach_runs); true when one of the runs worked.
Task<bool> detach(TaskRuntime& rt, std::string target) {
  // Each argument list is tried in turn, and the first success ends the loop; false when all fail
  // or when there are none.
  std::vector<std::vector<std::string>> runs = detach_runs(target);
  for (auto& args : runs) {
    auto run = hdiutil_tidying(rt, std::move(args));
    if (co_await std::move(run)) co_return true;
  }
  co_return false;
}

// An error, such as a missing folder, counts as not empty, so the caller goes on to try a detach.
bool folder_is_empty(const fs::path& p) {
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}
}  // namespace

// Example: "Tool.app" gives "app", "a.tar.gz" gives "gz", and ".hidden", "README" and "a." all
// give an empty text.
std::string name_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<fs::path> find_app_bundle_blocking(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // Any listing error ends the search with no bundle.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // The comparison is exact, so "Tool.APP" is skipped.
    if (name_extension(it->path().filename().string()) != "app") continue;
    // Only a real folder is a bundle: a link could point anywhere and a
    // plain file named like a bundle is none.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    return it->path();
  }
  return std::nullopt;
}

Task<std::optional<fs::path>> find_app_bundle(TaskRuntime& rt, fs::path folder) {
  // The folder is copied into the job, so it lives as long as the blocking job does.
  auto job = [folder] { return find_app_bundle_blocking(folder); };
  co_return co_await run_blocking(rt, std::move(job));
}

std::optional<std::string> attached_device(const std::string& text) {
  auto parsed = parse_plist(text);
  plist_t root = parsed.get();
  // Text that does not parse, a root that is not a dictionary, or no matching entity all give
  // none.
  if (!root) return std::nullopt;
  std::optional<std::string> best;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t entities = plist_dict_get_item(root, "system-entities");
    if (entities && plist_get_node_type(entities) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
        plist_t entity = plist_array_get_item(entities, i);
        if (!entity || plist_get_node_type(entity) != PLIST_DICT) continue;
        std::string entry = plist_dict_string(entity, "dev-entry").value_or("");
        // rfind at position 0 tests only the prefix.
        if (entry.rfind("/dev/disk", 0) != 0) continue;
        // Example: of /dev/disk4s1 and /dev/disk4 the shorter /dev/disk4 is kept; the strict less
        // keeps the first of equal lengths.
        if (!best || entry.size() < best->size()) best = entry;
      }
    }
  }
  return best;
}

Task<Result<fs::path>> install_from_disk_image(TaskRuntime& rt, fs::path image, CheckedFile checked) {
  // Both tests come before any folder is made, so stopping here leaves nothing to tidy.
  if (quitting()) co_return make_error(quitting_text);
  if (checked && !checked()) co_return make_error(tampered_release_text);
  const StagingClaim claim(unique_temp_path("mnt"));
  auto make = [dir = claim.path()] { return make_private_folder(dir); };
  auto made = co_await run_blocking(rt, std::move(make));
  if (!made.ok()) co_return make_error(fmt::format("cannot create mount point: {}", made.error()));
  fs::path mount = made.value();

  // -nobrowse keeps the volume out of Finder, -noverify skips hdiutil's own verification, and
  // -plist gives the output attached_device reads.
  std::vector<std::string> attach_args{"attach",      "-nobrowse",    "-noverify",   "-plist",
                                       "-mountpoint", mount.string(), image.string()};
  ToolFailure attach_failure{"hdiutil attach failed", "hdiutil attach failed"};
  // rmdir removes the mount folder only while it is empty.
  std::function<void()> on_failure = [mount] { remove_empty_folder(mount); };
  auto attach = run_tool_tidying(rt, std::string("hdiutil"), std::move(attach_args), std::move(attach_failure),
                                 std::move(on_failure));
  auto attached = co_await std::move(attach);
  if (!attached.ok()) {
    // An attach ended part way (by the quit, say) may have left the volume
    // in place: it is detached like any other.
    auto check = [mount] { return folder_is_empty(mount); };
    const bool empty = co_await run_blocking(rt, std::move(check));
    // The folder is removed only after a detach worked, since a volume still attached keeps it
    // non-empty.
    if (!empty) {
      auto detaching = detach(rt, mount.string());
      if (co_await std::move(detaching)) {
        auto tidy = [mount] { remove_empty_folder(mount); };
        co_await run_blocking(rt, std::move(tidy));
      }
    }
    co_return make_error(attached.error());
  }
  // Parsed now so that the detach below can try the device first.
  std::optional<std::string> device = attached_device(attached->out);

  // This default stands only when no bundle is found; a quit or a failed checked-file test
  // replaces it before any bundle is looked up.
  Result<fs::path> result = make_error("no .app found in disk image");
  if (quitting()) result = make_error(quitting_text);
  else if (checked && !checked()) result = make_error(tampered_release_text);
  else if (auto bundle = co_await find_app_bundle(rt, mount)) result = co_await replace_app_bundle(rt, *bundle);

  // Example: device /dev/disk4 and the mount folder give two targets, tried in that order until
  // one detaches.
  std::vector<std::string> targets;
  if (device) targets.push_back(*device);
  targets.push_back(mount.string());
  bool detached = false;
  for (const auto& target : targets) {
    auto detaching = detach(rt, target);
    if (co_await std::move(detaching)) {
      detached = true;
      break;
    }
  }
  // A failed detach is only logged; the replace's result still stands.
  if (!detached) HUB_WARN(log_target, "could not detach disk image at {}", mount.string());
  // Left in place if the volume is still attached there.
  auto tidy = [mount] { remove_empty_folder(mount); };
  co_await run_blocking(rt, std::move(tidy));
  co_return result;
}

Task<Result<fs::path>> install_downloaded(TaskRuntime& rt, fs::path file, FeedEntry release, AppRecord record,
                                          CheckedFile checked) {
  // Example: "Tool.DMG" gives "dmg" and takes the disk-image route, as does any name when the
  // release type contains "apple-diskimage".
  std::string extension = ascii_lower(name_extension(file.filename().string()));
  if ((release.type && release.type->find("apple-diskimage") != std::string::npos) || extension == "dmg") {
    auto image = install_from_disk_image(rt, file, std::move(checked));
    co_return co_await std::move(image);
  }
  // Any other extension, none included, is refused before a folder is made.
  if (extension != "zip") co_return make_error(fmt::format("unsupported installer type for {}", record.name));
  if (checked && !checked()) co_return make_error(tampered_release_text);

  if (quitting()) co_return make_error(quitting_text);
  const StagingClaim claim(unique_temp_path("zip"));
  auto make = [dir = claim.path()] { return make_private_folder(dir); };
  auto made = co_await run_blocking(rt, std::move(make));
  if (!made.ok()) co_return make_error(fmt::format("cannot create extract dir: {}", made.error()));
  fs::path dir = made.value();

  // -x -k has ditto extract the zip archive into dir.
  std::vector<std::string> args{"-x", "-k", file.string(), dir.string()};
  ToolFailure extract_failure{"ditto failed", "unzip failed"};
  // A failed extraction removes the whole partly filled folder.
  std::function<void()> on_failure = [dir] { remove_tree(dir); };
  auto extract =
      run_tool_tidying(rt, std::string("ditto"), std::move(args), std::move(extract_failure), std::move(on_failure));
  auto extracted = co_await std::move(extract);
  if (!extracted.ok()) co_return make_error(extracted.error());

  Result<fs::path> result = make_error("no .app found in archive");
  // Same order of tests as the disk-image route: quit, then checked file, then the bundle search.
  if (quitting()) result = make_error(quitting_text);
  else if (checked && !checked()) result = make_error(tampered_release_text);
  else if (auto bundle = co_await find_app_bundle(rt, dir)) result = co_await replace_app_bundle(rt, *bundle);
  // The extracted tree is removed whatever the result, once the replace has finished.
  auto discard = [dir] { remove_tree(dir); };
  co_await run_blocking(rt, std::move(discard));
  co_return result;
}

}  // namespace hub
