#include "base/plist_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.h"

namespace hub {

namespace {

// Far above any bundle's property list, and small enough to hold in memory.
constexpr std::size_t info_plist_limit = 8 * 1024 * 1024;

constexpr std::size_t too_deep = max_plist_depth + 1;

// The depth of the XML form: every start tag that is not also its end opens
// a level, every end tag closes one. Comments, CDATA sections, processing
// instructions and the document type are passed over whole, so that no '<'
// inside them counts.
std::size_t xml_depth(std::string_view d) {
  std::size_t depth = 0, deepest = 0;
  std::size_t i = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t at = d.find(end, i);
    i = at == std::string_view::npos ? d.size() : at + end.size();
  };
  while ((i = d.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = d.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      i += 2;
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      // A document type, with its internal subset in brackets.
      const std::size_t close = d.find('>', i);
      const std::size_t open = d.find('[', i);
      if (open != std::string_view::npos && open < close) {
        i = open;
        skip_past("]");
      }
      skip_past(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i += 2;
      skip_past(">");
    } else {
      // A start tag, taken to end at its first '>': no '<' may stand in an
      // attribute's value, so a quote never hides a later tag from the count.
      std::size_t j = d.find('>', i + 1);
      if (j == std::string_view::npos) j = d.size();
      if (j >= d.size() || d[j - 1] != '/') {
        if (++depth > deepest) deepest = depth;
        if (deepest >= too_deep) return too_deep;
      }
      i = j;
    }
  }
  return deepest;
}

// Big-endian unsigned of `size` bytes (1 to 8) at `at`, if the data holds it.
std::optional<std::uint64_t> be_uint(std::string_view d, std::uint64_t at, unsigned size) {
  if (at > d.size() || d.size() - at < size) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned k = 0; k < size; ++k) v = v << 8 | static_cast<unsigned char>(d[at + k]);
  return v;
}

// What libplist would build of a list: how deep it nests (at most
// too_deep) and how many nodes it holds (more than `node_limit` stands for
// more, and then the depth is not counted further).
struct Shape {
  std::size_t depth = 0;
  std::uint64_t nodes = 1;
};

// The shape of the binary form ("bplist00", objects, an offset table and a
// 32-byte trailer), walked from the top object with a stack of our own. Each
// object's depth and node count are kept, so an object many others refer to
// is walked once; libplist copies it for each reference, so its nodes count
// once for each. What does not read (a bad trailer, an offset or reference
// out of range) adds nothing: libplist refuses it before going further.
Shape binary_shape(std::string_view d, std::uint64_t node_limit) {
  if (d.size() < 8 + 32) return {};
  const std::uint64_t trailer = d.size() - 32;
  const unsigned offset_size = static_cast<unsigned char>(d[trailer + 6]);
  const unsigned ref_size = static_cast<unsigned char>(d[trailer + 7]);
  const std::uint64_t objects = *be_uint(d, trailer + 8, 8);
  const std::uint64_t top = *be_uint(d, trailer + 16, 8);
  const std::uint64_t table = *be_uint(d, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || top >= objects || table > trailer ||
      objects > (trailer - table) / offset_size)
    return {};

  // An object's references: where they start and how many there are; none
  // for an object that is no container.
  struct Refs {
    std::uint64_t at = 0, count = 0;
    bool container = false;
  };
  const auto refs_of = [&](std::uint64_t object) -> Refs {
    auto offset = be_uint(d, table + object * offset_size, offset_size);
    if (!offset || *offset >= trailer) return {};
    const auto marker = static_cast<unsigned char>(d[*offset]);
    const unsigned type = marker >> 4;
    // Arrays, ordered sets, sets and dictionaries.
    if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return {};
    std::uint64_t count = marker & 0xF, at = *offset + 1;
    if (count == 0xF) {
      if (at >= d.size() || (static_cast<unsigned char>(d[at]) & 0xF0) != 0x10) return {};
      const unsigned size = 1u << (static_cast<unsigned char>(d[at]) & 0x3);
      auto n = be_uint(d, at + 1, size);
      if (!n) return {};
      count = *n;
      at += 1 + size;
    }
    if (type == 0xD) count = count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;  // keys and values
    // Only the references the data holds.
    const std::uint64_t room = at <= d.size() ? (d.size() - at) / ref_size : 0;
    return {at, count < room ? count : room, true};
  };

  constexpr std::uint8_t unseen = 0xFF, on_stack = 0xFE;
  static_assert(too_deep < on_stack);
  const std::uint64_t too_many = std::min<std::uint64_t>(node_limit, UINT32_MAX - 1) + 1;
  const auto add = [too_many](std::uint64_t a, std::uint64_t b) { return std::min(a + b, too_many); };
  std::vector<std::uint8_t> depth(objects, unseen);
  // Set as each object's walk ends; at most too_many.
  std::vector<std::uint32_t> nodes(objects, 0);
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0;
    std::size_t deepest_child = 0;
    std::uint64_t nodes = 1;
  };
  std::vector<Frame> stack;
  depth[top] = on_stack;
  stack.push_back({top, refs_of(top)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.refs.count) {
      const std::size_t mine = f.refs.container ? f.deepest_child + 1 : 0;
      depth[f.object] = static_cast<std::uint8_t>(mine);
      nodes[f.object] = static_cast<std::uint32_t>(f.nodes);
      const std::uint64_t count = f.nodes;
      stack.pop_back();
      if (stack.empty()) continue;
      Frame& parent = stack.back();
      if (mine > parent.deepest_child) parent.deepest_child = mine;
      parent.nodes = add(parent.nodes, count);
      if (parent.nodes == too_many) return {0, too_many};
      continue;
    }
    const auto child = be_uint(d, f.refs.at + f.next * ref_size, ref_size);
    ++f.next;
    if (!child || *child >= objects) continue;
    const std::uint8_t seen = depth[*child];
    if (seen == on_stack) return {too_deep, too_many};  // a loop: libplist would follow it for ever
    if (seen != unseen) {
      if (seen > f.deepest_child) f.deepest_child = seen;
      f.nodes = add(f.nodes, nodes[*child]);
      if (f.nodes == too_many) return {0, too_many};
      continue;
    }
    if (stack.size() >= too_deep) return {too_deep, f.nodes};
    depth[*child] = on_stack;
    stack.push_back({*child, refs_of(*child)});
  }
  return {std::min<std::size_t>(depth[top], too_deep), nodes[top]};
}

}  // namespace

std::optional<std::string> plist_refusal(std::string_view data) {
  // A list that shares no container holds a node for its top object and one
  // for each reference, each taking a byte or more: never more than its size.
  const std::uint64_t node_limit = data.size();
  Shape shape;
  if (data.size() >= 8 && plist_is_binary(data.data(), 8)) shape = binary_shape(data, node_limit);
  else shape.depth = xml_depth(data);
  if (shape.depth > max_plist_depth) return "nested deeper than " + std::to_string(max_plist_depth) + " levels";
  if (shape.nodes > node_limit)
    return "more than " + std::to_string(node_limit) + " values once its shared parts are copied";
  return std::nullopt;
}

namespace {

// libplist's root of `data`, which plist_refusal has let through; null when
// it is no property list.
PlistPtr parse_let_through(std::string_view data) {
  if (data.empty() || data.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  const auto size = static_cast<uint32_t>(data.size());
  if (plist_is_binary(data.data(), size)) plist_from_bin(data.data(), size, &root);
  else plist_from_xml(data.data(), size, &root);
  return PlistPtr(root);
}

}  // namespace

Result<PlistPtr> read_plist(std::string_view data) {
  if (data.empty() || data.size() > UINT32_MAX) return make_error("not a property list");
  if (auto refusal = plist_refusal(data)) return make_error(*refusal);
  auto root = parse_let_through(data);
  if (!root) return make_error("not a property list");
  return root;
}

PlistPtr parse_plist(std::string_view data) {
  auto read = read_plist(data);
  return read ? std::move(read.value()) : nullptr;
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

Result<std::optional<std::string>> read_bundle_info_string(const std::filesystem::path& bundle, const char* key) {
  auto data = read_whole_file(bundle / "Contents" / "Info.plist", info_plist_limit);
  if (!data) return std::optional<std::string>();
  if (auto refusal = plist_refusal(*data)) return make_error(*refusal);
  return plist_dict_string(parse_let_through(*data).get(), key);
}

std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle, const char* key) {
  auto read = read_bundle_info_string(bundle, key);
  return read ? std::move(read.value()) : std::nullopt;
}

}  // namespace hub
