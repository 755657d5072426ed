#pragma once
// Update feeds in the appcast form.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

// The latest release of one application (the first item of its feed).
struct FeedEntry {
  std::string version;
  std::string url;
  std::optional<std::string> ed_signature;
  std::optional<std::string> installer_arguments;
  std::optional<std::string> type;
  std::optional<std::string> release_notes_link;

  bool operator==(const FeedEntry&) const = default;
};

inline FeedEntry copy_feed_entry(const FeedEntry& e) { return e; }

// Reads a whole feed document. A failure means the document is unreadable;
// an absent entry means it has no item, or its first item has no version.
Result<std::optional<FeedEntry>> read_update_feed(std::string_view document);

}  // namespace hub
