#pragma once
// Reading property lists in either form (XML or binary) with libplist.
#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The document's root node, or null when `data` is not a property list.
PlistPtr parse_plist(std::string_view data);

// The text under `key` in the top-level dictionary of `node`; nothing when
// absent, not a text, or holding a NUL character.
std::optional<std::string> plist_dict_string(plist_t node, const char* key);

// The text under `key` in <bundle>/Contents/Info.plist; nothing when that
// is no regular file of at most 8 MiB.
std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle, const char* key);

}  // namespace hub
