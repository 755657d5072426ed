/*
 * Reads an appcast update feed and builds the entry from its first item. read_update_feed parses
 * the whole document strictly, finds the single channel under the root and takes its item elements
 * as one run. Each item goes through read_item, and every item must pass even though only the
 * first supplies the entry. Item fields hold nodes inside the parsed document, so every string is
 * copied into the entry before the document is freed on return.
 */
#include "catalog/appcast.h"

#include "base/xml_doc.h"

namespace hub {

namespace {

using xml::attribute;
using xml::element_text;
using xml::local_name;
using xml::only_text;

struct ItemFields {
  std::optional<std::string> version;
  std::optional<std::string> release_notes_link;
  xmlNode* enclosure = nullptr;
};

// Unknown child elements are passed over, and a repeated version, releaseNotesLink or enclosure
// fails the item. An enclosure is kept only once it has a url attribute, which lets
// read_update_feed dereference that attribute unchecked.
Result<ItemFields> read_item(xmlNode* item) {
  if (only_text(item)) return make_error("invalid type: string, expected struct Item");
  ItemFields out;
  bool seen_version = false, seen_link = false;
  for (xmlNode* c = item->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    auto name = local_name(c->name);
    if (name == "version") {
      if (seen_version) return make_error("duplicate field `version`");
      seen_version = true;
      out.version = element_text(c);
    } else if (name == "releaseNotesLink") {
      if (seen_link) return make_error("duplicate field `releaseNotesLink`");
      seen_link = true;
      out.release_notes_link = element_text(c);
    } else if (name == "enclosure") {
      if (out.enclosure) return make_error("duplicate field `enclosure`");
      if (only_text(c)) return make_error("invalid type: string, expected struct Enclosure");
      if (!attribute(c, "url")) return make_error("missing field `@url`");
      out.enclosure = c;
    }
  }
  if (!out.enclosure) return make_error("missing field `enclosure`");
  return out;
}

}  // namespace

Result<std::optional<FeedEntry>> read_update_feed(std::string_view document) {
  auto doc = xml::read_document(document);
  if (!doc) return make_error("feed is " + doc.error());
  auto channel = xml::single_child(xml::root(doc.value()), "channel");
  if (!channel) return make_error(channel.error());
  if (!*channel) return make_error("missing field `channel`");
  if (only_text(*channel)) return make_error("invalid type: string, expected struct Channel");

  // Items must form one run; a second run reads as a repeated field.
  auto items = xml::one_run(*channel, "item");
  if (!items) return make_error(items.error());
  std::optional<ItemFields> first;
  for (xmlNode* item : *items) {
    auto fields = read_item(item);
    if (!fields) return make_error(fields.error());
    // Later items are still read, so a malformed second item fails the whole feed.
    if (!first) first = std::move(fields.value());
  }
  if (!first) return std::optional<FeedEntry>{};

  xmlNode* enc = first->enclosure;
  FeedEntry entry;
  // The version element wins even when its trimmed text is empty. The enclosure's version
  // attribute counts only when no version element exists, and with neither the feed gives no entry
  // rather than an error.
  if (first->version) {
    entry.version = *first->version;
  } else if (auto v = attribute(enc, "version")) {
    entry.version = *v;
  } else {
    return std::optional<FeedEntry>{};
  }
  entry.url = *attribute(enc, "url");
  entry.ed_signature = attribute(enc, "edSignature");
  entry.installer_arguments = attribute(enc, "installerArguments");
  entry.type = attribute(enc, "type");
  entry.release_notes_link = first->release_notes_link;
  return std::optional<FeedEntry>(std::move(entry));
}

}  // namespace hub
