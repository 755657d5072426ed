#include "base/plist_util.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace hub {

PlistPtr parse_plist(std::string_view data) {
  if (data.empty()) return nullptr;
  plist_t root = nullptr;
  const auto size = static_cast<uint32_t>(data.size());
  if (plist_is_binary(data.data(), size))
    plist_from_bin(data.data(), size, &root);
  else
    plist_from_xml(data.data(), size, &root);
  return PlistPtr(root);
}

std::optional<std::string> plist_dict_string(plist_t node, const char* key) {
  if (!node || plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(node, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(item, &text);
  std::string value = text ? std::string(text) : std::string();
  std::free(text);
  return value;
}

std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle, const char* key) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto root = parse_plist(data);
  return plist_dict_string(root.get(), key);
}

}  // namespace hub
