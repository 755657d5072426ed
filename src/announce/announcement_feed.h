#pragma once
// The announcement feed's records (an RSS document) and their strict reader.
// Separate from the update feed's records of the same names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hub::announce {

struct Guid {
  std::string text;
  bool operator==(const Guid&) const = default;
};

struct Item {
  std::string title;
  std::string link;
  std::optional<Guid> guid;
  std::optional<std::string> pub_date;
  std::string description;
  bool operator==(const Item&) const = default;
};

struct Channel {
  std::vector<Item> item;
};

struct Rss {
  Channel channel;
};

// Reads the whole document or fails: elements match fields by local name,
// attributes and unknown elements are ignored, the items stand as one run,
// and a field that is not a list is given at most once.
Result<Rss> read_announcement_feed(std::string_view text);

}  // namespace hub::announce
