#include "catalog/appcast.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace hub {

namespace {

// "sparkle:version" matches "version"; the prefix up to the first ":" goes.
std::string_view local_name(const xmlChar* name) {
  std::string_view n(reinterpret_cast<const char*>(name));
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim_xml(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && is_xml_space(s[b])) ++b;
  while (e > b && is_xml_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Rejects entity references other than the predefined ones (the parser
// resolves those itself; any other entity stays a reference node).
struct Walk {
  std::string error;
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }
};

bool has_entity_refs(xmlNode* node) {
  for (xmlNode* c = node; c; c = c->next) {
    if (c->type == XML_ENTITY_REF_NODE || c->type == XML_ENTITY_NODE) return true;
    if (c->type == XML_ELEMENT_NODE) {
      for (xmlAttr* a = c->properties; a; a = a->next)
        if (has_entity_refs(a->children)) return true;
    }
    if (c->children && c->type != XML_ENTITY_DECL && has_entity_refs(c->children)) return true;
  }
  return false;
}

std::string element_text(xmlNode* el) {
  std::string text;
  for (xmlNode* c = el->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char*>(c->content);
  return trim_xml(std::move(text));
}

bool has_element_children(xmlNode* el) {
  for (xmlNode* c = el->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

bool has_attributes(xmlNode* el) { return el->properties != nullptr; }

// An element that holds nothing but text cannot stand where a record is expected.
bool only_text(xmlNode* el) {
  return !has_element_children(el) && !has_attributes(el) && !element_text(el).empty();
}

std::optional<std::string> attribute(xmlNode* el, std::string_view name) {
  for (xmlAttr* a = el->properties; a; a = a->next) {
    if (local_name(a->name) != name) continue;
    xmlChar* v = xmlNodeListGetString(el->doc, a->children, 1);
    std::string value = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return value;
  }
  return std::nullopt;
}

struct ItemFields {
  std::optional<std::string> version;
  std::optional<std::string> release_notes_link;
  xmlNode* enclosure = nullptr;
};

bool read_item(xmlNode* item, ItemFields& out, Walk& w) {
  if (only_text(item)) return w.fail("invalid type: string, expected struct Item");
  bool seen_version = false, seen_link = false;
  for (xmlNode* c = item->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    auto name = local_name(c->name);
    if (name == "version") {
      if (seen_version) return w.fail("duplicate field `version`");
      seen_version = true;
      out.version = element_text(c);
    } else if (name == "releaseNotesLink") {
      if (seen_link) return w.fail("duplicate field `releaseNotesLink`");
      seen_link = true;
      out.release_notes_link = element_text(c);
    } else if (name == "enclosure") {
      if (out.enclosure) return w.fail("duplicate field `enclosure`");
      if (only_text(c)) return w.fail("invalid type: string, expected struct Enclosure");
      if (!attribute(c, "url")) return w.fail("missing field `@url`");
      out.enclosure = c;
    }
  }
  if (!out.enclosure) return w.fail("missing field `enclosure`");
  return true;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

Result<std::optional<FeedEntry>> read_update_feed(std::string_view document) {
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return make_error("could not create the XML parser");
  // No network, no external DTDs, no entity substitution, no console noise.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), document.data(),
                                                         static_cast<int>(document.size()),
                                                         nullptr, nullptr, options));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? trim_xml(err->message) : "not well-formed";
    return make_error("feed is not well-formed XML: " + msg);
  }
  if (doc->intSubset && doc->intSubset->entities)
    return make_error("entity declarations are not allowed");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return make_error("feed has no root element");
  if (has_entity_refs(root)) return make_error("unknown entity reference");

  Walk w;
  xmlNode* channel = nullptr;
  for (xmlNode* c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || local_name(c->name) != "channel") continue;
    if (channel) return make_error("duplicate field `channel`");
    channel = c;
  }
  if (!channel) return make_error("missing field `channel`");
  if (only_text(channel)) return make_error("invalid type: string, expected struct Channel");

  // Items must form one run; a second run reads as a repeated field.
  enum { Before, InRun, After } run = Before;
  std::optional<ItemFields> first;
  for (xmlNode* c = channel->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (local_name(c->name) == "item") {
      if (run == After) return make_error("duplicate field `item`");
      run = InRun;
      ItemFields fields;
      if (!read_item(c, fields, w)) return make_error(w.error);
      if (!first) first = std::move(fields);
    } else if (run == InRun) {
      run = After;
    }
  }
  if (!first) return std::optional<FeedEntry>{};

  xmlNode* enc = first->enclosure;
  FeedEntry entry;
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
