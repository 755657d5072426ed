/*
 * Holds one catalog application as plain value data: id, name and bundle_name are always present
 * strings, every other field may be absent, and copy_app_record returns an ordinary copy.
 */
#pragma once
// The catalog manifest and its application records.
#include <optional>
#include <string>
#include <vector>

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

  // Memberwise over every field, so an absent optional equals only another absent one, never an
  // empty string.
  bool operator==(const AppRecord&) const = default;
};

inline AppRecord copy_app_record(const AppRecord& r) { return r; }

}  // namespace hub
