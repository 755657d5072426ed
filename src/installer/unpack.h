#pragma once
// Turning a verified release file (zip archive or disk image) into the
// installed bundle.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "catalog/appcast.h"
#include "catalog/manifest.h"
#include "runtime/task.h"

namespace hub {

// The text after the last "." of a name, unless that dot is its first
// character; empty otherwise.
std::string name_extension(const std::string& name);

// The first entry directly in `folder` (listing order) whose extension is
// exactly "app" and that is a real folder (not a link, not a file).
Task<std::optional<std::filesystem::path>> find_app_bundle(TaskRuntime& rt, std::filesystem::path folder);
std::optional<std::filesystem::path> find_app_bundle_blocking(const std::filesystem::path& folder);

// Of the "dev-entry" texts in hdiutil's attach output that begin with
// "/dev/disk", the shortest (the first among equals).
std::optional<std::string> attached_device(const std::string& plist_text);

inline constexpr const char* tampered_release_text = "signature verification failed; download may be tampered";

// Asked just before the unpacking tool opens the release by its path and
// again once the tool has it: true while the path names the file whose
// signature was checked. A false stops the install with
// tampered_release_text before anything is put in place.
using CheckedFile = std::function<bool()>;

// Unpacks `file` (a disk image by the release's type or a ".dmg" name, a zip
// archive by a ".zip" name) and replaces the installed bundle with the one
// found at its top level. Returns the installed bundle's path.
Task<Result<std::filesystem::path>> install_downloaded(TaskRuntime& rt, std::filesystem::path file, FeedEntry release,
                                                       AppRecord record, CheckedFile checked = {});

Task<Result<std::filesystem::path>> install_from_disk_image(TaskRuntime& rt, std::filesystem::path image,
                                                            CheckedFile checked = {});

}  // namespace hub
