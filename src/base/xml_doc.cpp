#include "base/xml_doc.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <mutex>

#include "base/text.h"

namespace hub::xml {
namespace {

// Predefined entities are resolved by the parser itself; any other entity
// stays a reference node.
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

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

Error duplicate(std::string_view name) { return make_error("duplicate field `" + std::string(name) + "`"); }

}  // namespace

Result<Document> read_document(std::string_view text) {
  // libxml2 refuses white space ahead of the declaration; the feeds' readers tolerate it.
  size_t start = 0;
  while (start < text.size() && is_xml_space(text[start])) ++start;
  if (text.substr(start).starts_with("<?xml")) text.remove_prefix(start);
  if (text.size() > static_cast<size_t>(INT_MAX)) return make_error("document is too large");

  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(utf8_parser(text));
  // Only an empty text (or a bare byte-order mark) is this short.
  if (!ctxt)
    return make_error(text.size() <= 3 ? "not well-formed XML: Document is empty" : "could not create the XML parser");
  // No network, no external DTDs, no entity substitution, no console noise.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  xmlParseDocument(ctxt.get());
  Document doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? trim_xml_space(err->message) : "not well-formed";
    return make_error("not well-formed XML: " + msg);
  }
  if (doc->intSubset && doc->intSubset->entities) return make_error("entity declarations are not allowed");
  xmlNode* top = xmlDocGetRootElement(doc.get());
  if (!top) return make_error("no root element");
  if (has_entity_refs(top)) return make_error("unknown entity reference");
  return doc;
}

xmlNode* root(const Document& doc) { return xmlDocGetRootElement(doc.get()); }

void init_library() {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
}

xmlParserCtxt* utf8_parser(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  init_library();
  xmlParserCtxt* ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (!ctxt) return nullptr;
  // libxml2 guesses the encoding from the first bytes only while the context names none.
  ctxt->encoding = xmlStrdup(BAD_CAST "UTF-8");
  if (!ctxt->encoding) {
    xmlFreeParserCtxt(ctxt);
    return nullptr;
  }
  return ctxt;
}

std::string trim_xml_space(std::string_view s) { return std::string(trim_ascii_space(s)); }

std::string_view local_name(const xmlChar* name) {
  return local_name(std::string_view(reinterpret_cast<const char*>(name)));
}

std::string element_text(xmlNode* el) {
  std::string text;
  for (xmlNode* c = el->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char*>(c->content);
  return trim_xml_space(text);
}

std::optional<std::string> plain_text(xmlNode* el) {
  if (has_element_children(el)) return std::nullopt;
  return element_text(el);
}

bool has_element_children(xmlNode* el) {
  for (xmlNode* c = el->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

bool only_text(xmlNode* el) {
  return !has_element_children(el) && el->properties == nullptr && !element_text(el).empty();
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

Result<std::vector<xmlNode*>> one_run(xmlNode* parent, std::string_view name) {
  enum { Before, InRun, After } run = Before;
  std::vector<xmlNode*> found;
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (local_name(c->name) == name) {
      if (run == After) return duplicate(name);
      run = InRun;
      found.push_back(c);
    } else if (run == InRun) {
      run = After;
    }
  }
  return found;
}

Result<xmlNode*> single_child(xmlNode* parent, std::string_view name) {
  xmlNode* found = nullptr;
  for (xmlNode* c = parent->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || local_name(c->name) != name) continue;
    if (found) return duplicate(name);
    found = c;
  }
  return found;
}

}  // namespace hub::xml
