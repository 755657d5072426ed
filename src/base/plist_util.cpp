#include "base/plist_util.h"

#include <cstdint>
#include <cstring>

#include "base/files.h"

namespace hub {

namespace {

// Far above any bundle's property list, and small enough to hold in memory.
constexpr std::size_t info_plist_limit = 8 * 1024 * 1024;

}  // namespace

PlistPtr parse_plist(std::string_view data) {
  if (data.empty()) return nullptr;
  plist_t root = nullptr;
  const auto size = static_cast<uint32_t>(data.size());
  if (plist_is_binary(data.data(), size)) plist_from_bin(data.data(), size, &root);
  else plist_from_xml(data.data(), size, &root);
  return PlistPtr(root);
}

std::optional<std::string> plist_dict_string(plist_t node, const char* key) {
  if (!node || plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(node, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  // By pointer and length: libplist's copying getter aborts the process on a
  // text holding U+0000, and such a text is no usable value anyway.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (!text) return std::string();
  if (std::memchr(text, '\0', length)) return std::nullopt;
  return std::string(text, length);
}

std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle, const char* key) {
  auto data = read_whole_file(bundle / "Contents" / "Info.plist", info_plist_limit);
  if (!data) return std::nullopt;
  auto root = parse_plist(*data);
  return plist_dict_string(root.get(), key);
}

}  // namespace hub
