/*
 * Reads XML with libxml2 behind a cheap screening pass. screen refuses NUL bytes, can drop white
 * space before an XML declaration, and walks the raw text once to cap attributes per element and
 * attribute defaults in the internal subset. On the way it counts the root's children of one name.
 * read_document then parses the screened text without network access, parameter entities or
 * encoding guessing, and refuses any document still holding entity references. The remaining
 * helpers read text, attributes and named children from the tree, matching names by local name
 * only.
 */
#include "base/xml_doc.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace hub::xml {
namespace {

// Predefined entities are resolved by the parser itself; any other entity
// stays a reference node.
bool has_entity_refs(xmlNode* node) {
  // Walks the siblings and recurses into children and attribute values, so recursion depth follows
  // the tree's depth.
  for (xmlNode* c = node; c; c = c->next) {
    if (c->type == XML_ENTITY_REF_NODE || c->type == XML_ENTITY_NODE) return true;
    if (c->type == XML_ELEMENT_NODE) {
      for (xmlAttr* a = c->properties; a; a = a->next)
        if (has_entity_refs(a->children)) return true;
    }
    // An entity declaration's children are its replacement text, not document content, so they are
    // not searched.
    if (c->children && c->type != XML_ENTITY_DECL && has_entity_refs(c->children)) return true;
  }
  return false;
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

Error duplicate(std::string_view name) { return make_error("duplicate field `" + std::string(name) + "`"); }

// The screening pass. It follows the markup only as far as it must to tell
// tags from the rest; whatever it passes over that is not well-formed,
// libxml2 refuses after it.
class Screen {
 public:
  // The screen keeps raw pointers into `text`, which must outlive it.
  Screen(std::string_view text, std::string_view child_name)
      : p_(text.data()), end_(text.data() + text.size()), child_name_(child_name) {}

  Result<void> run() {
    // Each '<' dispatches on what follows. Comments, CDATA sections and processing instructions
    // are skipped whole, so any '<' or '=' inside them is never counted. An unterminated one runs
    // to the end and stops the loop.
    while (const char* lt = find('<')) {
      p_ = lt + 1;
      if (at("!--")) skip_past("-->");
      else if (at("![CDATA[")) skip_past("]]>");
      else if (at("?")) skip_past("?>");
      else if (at("!DOCTYPE")) {
        if (auto r = doctype(); !r) return r;
      } else if (at("/")) {
        skip_past(">");
        // The guard keeps a stray end tag from wrapping the depth below zero.
        if (depth_ > 0) --depth_;
      } else if (at("!")) skip_past(">");
      else if (auto r = start_tag(); !r) return r;
    }
    return {};
  }

  size_t children() const { return children_; }

 private:
  const char* find(char c) const {
    // Returns null once p_ reaches the end as well as when `c` is absent.
    return p_ < end_ ? static_cast<const char*>(std::memchr(p_, c, static_cast<size_t>(end_ - p_))) : nullptr;
  }
  bool at(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
  }
  void skip_past(std::string_view s) {
    const auto rest = std::string_view(p_, static_cast<size_t>(end_ - p_));
    const auto at = rest.find(s);
    // A missing terminator moves p_ to the end, which ends run's loop.
    p_ = at == std::string_view::npos ? end_ : p_ + at + s.size();
  }
  // Past a quoted literal whose opening quote is at p_.
  void skip_literal() {
    const char quote = *p_++;
    const char* close = find(quote);
    p_ = close ? close + 1 : end_;
  }

  // Every attribute is written name="value": its "=" is what counts.
  Result<void> start_tag() {
    const char* const name = p_;
    while (p_ < end_ && !is_xml_space(*p_) && *p_ != '/' && *p_ != '>') ++p_;
    // Only elements at depth 1, the root's direct children, are counted. In
    // <list><item/><x><item/></x></list> the first item counts and the one inside x does not.
    if (depth_ == 1 && local_name(std::string_view(name, static_cast<size_t>(p_ - name))) == child_name_) ++children_;
    size_t attributes = 0;
    char last = 0;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '>') {
        // A self-closing tag such as <a/> has '/' just before '>', so it opens no level.
        if (last != '/') ++depth_;
        return {};
      }
      last = c;
      // Only an '=' outside quotes counts, because each value after '=' is skipped whole; an '='
      // or '>' inside a value is never seen.
      if (c != '=') continue;
      if (++attributes > max_attributes)
        return make_error("not well-formed XML: an element with more than " + std::to_string(max_attributes) +
                          " attributes");
      while (p_ < end_ && is_xml_space(*p_)) ++p_;
      if (p_ < end_ && (*p_ == '"' || *p_ == '\'')) skip_literal();
    }
    return {};
  }

  // The document type and its internal subset. Attribute defaults declared
  // there join every element of their name, so they count as attributes.
  Result<void> doctype() {
    // Quoted literals are skipped whole, so brackets or '>' inside a system identifier are not
    // misread. '[' opens the internal subset, ']' closes it, and only a '>' outside the subset
    // ends the doctype.
    bool subset = false;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"' || c == '\'') {
        skip_literal();
        continue;
      }
      ++p_;
      if (!subset) {
        if (c == '>') return {};
        if (c == '[') subset = true;
        continue;
      }
      if (c == ']') {
        subset = false;
        continue;
      }
      // Inside the subset, only text starting a markup declaration is looked at further.
      if (c != '<') continue;
      if (at("!--")) skip_past("-->");
      else if (at("?")) skip_past("?>");
      else if (at("!ATTLIST")) {
        if (auto r = attribute_list(); !r) return r;
      } else declaration();
    }
    return {};
  }
  void declaration() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"' || c == '\'') skip_literal();
      else if (++p_, c == '>') return;
    }
  }
  // A default is the one quoted literal an attribute definition can hold.
  Result<void> attribute_list() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"' || c == '\'') {
        // defaults_ accumulates across every ATTLIST declaration, so the cap holds for the whole
        // subset rather than per declaration.
        if (++defaults_ > max_attributes)
          return make_error("not well-formed XML: more than " + std::to_string(max_attributes) +
                            " attribute defaults declared");
        skip_literal();
      } else if (++p_, c == '>') {
        return {};
      }
    }
    return {};
  }

  const char* p_;
  const char* const end_;
  const std::string_view child_name_;
  size_t depth_ = 0;     // of the elements open
  size_t children_ = 0;  // the root's children named child_name_
  size_t defaults_ = 0;
};

}  // namespace

Result<std::string_view> screen(std::string_view text, Prolog prolog, std::string_view child_name, size_t* children) {
  // The offset in the message is counted in bytes from the start of the unmodified input.
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    return make_error("not well-formed XML: a NUL byte at offset " +
                      std::to_string(static_cast<const char*>(nul) - text.data()));
  // Only white space followed by "<?xml" and then an XML space is dropped, so "<?xml-stylesheet"
  // keeps it. When the drop happens, a leading byte-order mark goes with it. Otherwise the text
  // stays exactly as given.
  if (prolog == Prolog::SpaceBeforeDeclaration) {
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    size_t start = 0;
    while (start < rest.size() && is_xml_space(rest[start])) ++start;
    if (start > 0 && rest.substr(start).starts_with("<?xml") && rest.size() > start + 5 &&
        is_xml_space(rest[start + 5]))
      text = rest.substr(start);
  }
  Screen pass(text, child_name);
  if (auto r = pass.run(); !r) return make_error(r.error());
  if (children) *children = pass.children();
  // The result views the caller's input and stays valid only as long as that input does.
  return text;
}

// Tests membership in the contiguous range of libxml2's namespace error codes.
bool namespace_error(int code) { return code >= XML_NS_ERR_XML_NAMESPACE && code <= XML_NS_ERR_COLON; }

Result<Document> read_document(std::string_view body, Prolog prolog) {
  auto screened = screen(body, prolog);
  if (!screened) return make_error(screened.error());
  const std::string_view text = *screened;
  // libxml2 takes the buffer length as an int.
  if (text.size() > static_cast<size_t>(INT_MAX)) return make_error("document is too large");

  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(utf8_parser(text));
  // Only an empty text (or a bare byte-order mark) is this short.
  if (!ctxt)
    return make_error(text.size() <= 3 ? "not well-formed XML: Document is empty" : "could not create the XML parser");
  // No network, no external DTDs, no entity substitution, no console noise.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  // Parameter entities stay unread, as in the manifest's reader: a document
  // type carries nothing, also not through declarations they would bring.
  ctxt->sax->getParameterEntity = nullptr;
  xmlParseDocument(ctxt.get());
  // Takes the tree out of the context and clears the context's pointer, so freeing the context
  // cannot free it. A partial tree from a failed parse is freed by `doc` on the error return.
  Document doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string msg = err && err->message ? trim_xml_space(err->message) : "not well-formed";
    return make_error("not well-formed XML: " + msg);
  }
  xmlNode* top = xmlDocGetRootElement(doc.get());
  if (!top) return make_error("no root element");
  // Any entity reference still in the tree, in content or attribute values, refuses the whole
  // document.
  if (has_entity_refs(top)) return make_error("unknown entity reference");
  return doc;
}

xmlNode* root(const Document& doc) { return xmlDocGetRootElement(doc.get()); }

void init_library() {
  static std::once_flag init;
  // call_once runs xmlInitParser a single time, even with concurrent first callers.
  std::call_once(init, [] { xmlInitParser(); });
}

xmlParserCtxt* utf8_parser(std::string_view text) {
  // The mark is dropped here because the encoding is fixed to UTF-8 below.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // An empty text gives null, which read_document reports as an empty document.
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

// Joins only the direct text and CDATA children, then trims the result. <a> x<b>y</b>z </a> gives
// "xz": the text inside b is skipped and " xz " is trimmed.
std::string element_text(xmlNode* el) {
  std::string text;
  for (xmlNode* c = el->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      text += reinterpret_cast<const char*>(c->content);
  return trim_xml_space(text);
}

std::optional<std::string> plain_text(xmlNode* el) {
  // An element with any child element gives nothing, even if it also holds text.
  if (has_element_children(el)) return std::nullopt;
  return element_text(el);
}

bool has_element_children(xmlNode* el) {
  for (xmlNode* c = el->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

bool only_text(xmlNode* el) {
  // Requires no child elements, no attributes, and non-empty text after trimming.
  return !has_element_children(el) && el->properties == nullptr && !element_text(el).empty();
}

std::optional<std::string> attribute(xmlNode* el, std::string_view name) {
  // Matches the first attribute by local name, whatever its namespace. An attribute without value
  // nodes gives an empty text.
  for (xmlAttr* a = el->properties; a; a = a->next) {
    if (local_name(a->name) != name) continue;
    xmlChar* v = xmlNodeListGetString(el->doc, a->children, 1);
    std::string value = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return value;
  }
  return std::nullopt;
}

// Elements of `name` must sit in one consecutive run among the element siblings; other elements
// may come before or after it. For siblings b, a, a, c the two a are returned, while a, b, a is a
// duplicate.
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

// Null when no child has the name; a second one is an error.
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
