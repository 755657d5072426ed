#pragma once
// The catalog manifest and its application records.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hub {

struct AppRecord {
  std::string id;
  std::string name;
  std::optional<std::string> icon_src;
  std::optional<std::string> icon_data;
  std::optional<std::string> feed_url;
  std::optional<std::string> windows_feed_url;
  std::string bundle_name;
  std::optional<std::string> homepage;
  std::optional<std::string> description;
  std::optional<std::string> download_url;
  std::optional<std::string> windows_download_url;
  std::optional<std::string> any_download_url;

  bool operator==(const AppRecord&) const = default;
};

inline AppRecord copy_app_record(const AppRecord& r) { return r; }

// The record's download: the macOS one, else the one for any platform.
inline const std::optional<std::string>& download_of(const AppRecord& r) {
  return r.download_url ? r.download_url : r.any_download_url;
}

// A plug-in: a record with a download (even an empty one) and no macOS update feed.
inline bool is_plug_in(const AppRecord& r) { return !r.feed_url && download_of(r).has_value(); }

// Reads a catalog manifest (UTF-8 XML) into records, in document order.
// The document reads whole or not at all; the error names the fault.
Result<std::vector<AppRecord>> parse_manifest(std::string_view text);

// The manifest compiled into the program, with the build's endpoints filled in.
std::string_view builtin_manifest();

// From the built-in table (catalog/builtin_apps.h), by exact application id.
std::optional<std::string> builtin_bundle_name(std::string_view app_id);
std::optional<std::string> builtin_description(std::string_view app_id);

// Platform words, compared whole with A-Z folded to lower case.
bool is_macos_platform(std::string_view word);
bool is_windows_platform(std::string_view word);
bool is_any_platform(std::string_view word);

// The bundle name comes from the remote manifest (its `name`), so it may not
// be joined into a path unless it is one plain path component. An
// application whose bundle name fails this counts as not installed.
bool safe_bundle_name(const AppRecord& record);

}  // namespace hub
