/*
 * Turns the announcement feed's RSS text into Rss records. read_announcement_feed parses the
 * document, takes the single channel under the root and its item elements as one run, and hands
 * each item to read_item. read_item fills an Item by each child element's local name, with
 * read_text_field as the once-only check for each text field. The first error from any step ends
 * reading and is returned in place of the records, so a partly read feed is never returned.
 */
#include "announce/announcement_feed.h"

#include "base/xml_doc.h"

namespace hub::announce {
namespace {

Error duplicate(std::string_view name) { return make_error("duplicate field `" + std::string(name) + "`"); }

// A text field, filled once; an element inside it makes the document unreadable.
Result<std::string> read_text_field(xmlNode* el, bool& seen) {
  const auto name = xml::local_name(el->name);
  if (seen) return duplicate(name);
  seen = true;
  auto text = xml::plain_text(el);
  if (!text) return make_error("invalid type: map, expected a string for `" + std::string(name) + "`");
  return std::move(*text);
}

Result<Item> read_item(xmlNode* node) {
  // An item whose content counts as only text is refused with the same wording a struct-shaped
  // field would give.
  if (xml::only_text(node)) return make_error("invalid type: string, expected struct Item");
  Item item;
  bool seen_title = false, seen_link = false, seen_guid = false, seen_date = false, seen_description = false;
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const auto name = xml::local_name(c->name);
    if (name == "guid") {
      if (seen_guid) return duplicate(name);
      seen_guid = true;
      // The guid is read with element_text rather than read_text_field, so it keeps its own
      // duplicate flag and is not refused with the string-type error.
      item.guid = Guid{xml::element_text(c)};
      continue;
    }
    std::string* field = nullptr;
    bool* seen = nullptr;
    if (name == "title") {
      field = &item.title;
      seen = &seen_title;
    } else if (name == "link") {
      field = &item.link;
      seen = &seen_link;
    } else if (name == "pubDate") {
      // pubDate has a seen flag but no string field; leaving field null sends its text into the
      // optional pub_date instead.
      seen = &seen_date;
    } else if (name == "description") {
      field = &item.description;
      seen = &seen_description;
    } else {
      // Unknown elements set no flag, so they may repeat any number of times without error.
      continue;  // skipped with its content
    }
    auto text = read_text_field(c, *seen);
    if (!text) return make_error(text.error());
    if (field) *field = std::move(text.value());
    else item.pub_date = std::move(text.value());
  }
  return item;
}

}  // namespace

Result<Rss> read_announcement_feed(std::string_view text) {
  auto doc = xml::read_document(text, xml::Prolog::SpaceBeforeDeclaration);
  if (!doc) return make_error(doc.error());
  auto channel = xml::single_child(xml::root(doc.value()), "channel");
  if (!channel) return make_error(channel.error());
  // single_child reports failure and absence separately: an error is passed on, while a null node
  // means there is no channel at all.
  if (!*channel) return make_error("missing field `channel`");
  if (xml::only_text(*channel)) return make_error("invalid type: string, expected struct Channel");
  auto items = xml::one_run(*channel, "item");
  if (!items) return make_error(items.error());
  Rss rss;
  rss.channel.item.reserve(items->size());
  for (xmlNode* node : *items) {
    auto item = read_item(node);
    if (!item) return make_error(item.error());
    rss.channel.item.push_back(std::move(item.value()));
  }
  return rss;
}

}  // namespace hub::announce
