#pragma once
// The strict XML document reader shared by the feed readers: whole documents
// only, no DTD entities, names matched by their local part.
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hub::xml {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Document = std::unique_ptr<xmlDoc, DocFree>;

// Whether XML white space may stand ahead of the XML declaration (only the
// announcement feed's readers tolerate it; XML itself does not).
enum class Prolog { Strict, SpaceBeforeDeclaration };

// No record has more than a handful of attributes. libxml2 checks each new
// attribute of an element against all the earlier ones, so the time of a
// start tag grows with the square of its attributes: an element with more
// than this many is refused before libxml2 meets it.
inline constexpr size_t max_attributes = 64;

// The rules every reader applies to the whole text before it parses, in one
// pass in time linear in its size: no NUL byte (libxml2 takes one for the end
// of the text, so whatever follows would go unread), no element with more
// than max_attributes attributes, and no more attribute defaults declared in
// the document type than that. Gives the text to parse: with
// SpaceBeforeDeclaration, the white space ahead of the declaration dropped.
// With `children`, also counts the root's child elements of local name
// `child_name` (for a well-formed text: as many as a reader will meet).
Result<std::string_view> screen(std::string_view text, Prolog prolog, std::string_view child_name = {},
                                size_t* children = nullptr);

// Parses UTF-8 text (neither an encoding declaration nor the first bytes
// choose another: the text is decoded already), screened as above. Fails on
// text that is not well-formed (exactly one root, nothing but comments,
// processing instructions and white space after it) and on any entity
// reference other than the predefined ones; declarations nobody references
// carry nothing.
Result<Document> read_document(std::string_view text, Prolog prolog = Prolog::Strict);

xmlNode* root(const Document& doc);

// Readers that drive libxml2 themselves call this before their first parse.
void init_library();

// A parser context over `text` (at most INT_MAX bytes) that reads it as the
// UTF-8 it was handed over as, a UTF-8 byte-order mark passed over. Left to
// itself libxml2 takes text that begins "<\0?\0" for UTF-16 and "<\0\0\0"
// for UCS-4, where UTF-8 has NULs that no document may hold. Null when the
// text is empty or memory is short; freed with xmlFreeParserCtxt.
xmlParserCtxt* utf8_parser(std::string_view text);

// Whether a libxml2 error is one of namespace processing: names with a colon
// where XML 1.0 allows one (`<?a:b x?>`) are well-formed, so none of these
// makes a document fail.
bool namespace_error(int code);

// XML white space: space, tab, CR and LF. Inline: the SAX readers test every byte.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// `s` without XML white space at either end.
std::string trim_xml_space(std::string_view s);

// "sparkle:version" matches "version": the prefix up to the first ":" goes.
inline std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
std::string_view local_name(const xmlChar* name);

// The element's text and CDATA, white space trimmed at both ends; child
// elements are passed over.
std::string element_text(xmlNode* el);
// The same, but nothing when the element holds an element: a text field
// cannot hold markup.
std::optional<std::string> plain_text(xmlNode* el);

bool has_element_children(xmlNode* el);
// An element that holds nothing but text cannot stand where a record is expected.
bool only_text(xmlNode* el);

// The attribute's value (references resolved, not trimmed), by local name.
std::optional<std::string> attribute(xmlNode* el, std::string_view name);

// The child elements named `name` (local name) in document order. They must
// stand together as one run: another element between two runs is the error
// "duplicate field `<name>`".
Result<std::vector<xmlNode*>> one_run(xmlNode* parent, std::string_view name);

// The only child element named `name`, nullptr when there is none, or the
// error "duplicate field `<name>`" when there are two.
Result<xmlNode*> single_child(xmlNode* parent, std::string_view name);

}  // namespace hub::xml
