#pragma once
// Reading property lists in either form (XML or binary) with libplist.
#include <plist/plist.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// libplist's parsers recurse once per level of arrays and dictionaries, with
// no limit of their own: a few hundred thousand levels run any thread out of
// stack. Plain property lists nest a few levels; one nested deeper than this
// is refused before libplist sees it.
inline constexpr std::size_t max_plist_depth = 128;

// Why `data` must not be handed to libplist, read without parsing it and
// without recursion; nothing when it may be. It is refused when it nests
// deeper than max_plist_depth (an XML list counts every element, a binary one
// its arrays, sets and dictionaries; a binary list whose objects refer back
// to themselves counts as endless), or when it stands for more values than
// it has bytes: a binary list can refer to one container from many places,
// and libplist copies the container for each, so a few hundred bytes can
// stand for billions of values.
std::optional<std::string> plist_refusal(std::string_view data);

// The document's root node; an error when `data` is not a property list or
// is refused (plist_refusal).
Result<PlistPtr> read_plist(std::string_view data);
// read_plist's root, or null.
PlistPtr parse_plist(std::string_view data);

// The text under `key` in the top-level dictionary of `node`; nothing when
// absent, not a text, or holding a NUL character.
std::optional<std::string> plist_dict_string(plist_t node, const char* key);

// The text under `key` in <bundle>/Contents/Info.plist; nothing when that
// is no regular file of at most 8 MiB, no property list, or has no such text.
// An error only for a property list refused unread (plist_refusal), which
// the caller tells the user about.
Result<std::optional<std::string>> read_bundle_info_string(const std::filesystem::path& bundle, const char* key);
// read_bundle_info_string, with a refused list as nothing.
std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle, const char* key);

}  // namespace hub
