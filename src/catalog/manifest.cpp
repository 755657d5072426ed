#include "catalog/manifest.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "base/paths.h"
#include "base/text.h"
#include "base/xml_doc.h"
#include "catalog/builtin_apps.h"

namespace hub {
namespace {

// ---- the reader ---------------------------------------------------------------
//
// libxml2 checks well-formedness; this SAX layer builds the records in place,
// in one pass over the text. It runs without namespace processing (SAX1) so
// that names are matched by the part after the first ":" exactly as written,
// entities other than the five predefined ones are never looked up (no DTD is
// loaded, nothing from the network), and parsing stops at the end of the root
// element.
//
// The feeds' tree reader (base/xml_doc.h) shares its names and white space
// with this one but not its rules: the manifest accepts a document type that
// declares entities it never references, ignores whatever follows the root,
// keeps CDATA untrimmed and reports lines, so it keeps its own event reader.

using xml::is_xml_space;

bool all_xml_space(std::string_view s) {
  for (char c : s)
    if (!is_xml_space(c)) return false;
  return true;
}

// Without namespace processing, namespace declarations arrive as attributes
// and keep their whole name.
std::string_view local_name(std::string_view qname, bool attribute) {
  if (attribute && (qname == "xmlns" || qname.starts_with("xmlns:"))) return qname;
  return xml::local_name(qname);
}

bool is_name_end(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

// At least the number of <app> elements in `text`: every start tag whose
// local name is "app" (one in a comment or CDATA counts too). The records are
// reserved once from it.
size_t app_tags_in(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && !is_name_end(text[end]) && text[end] != '<') ++end;
    if (end == text.size()) break;
    if (local_name(text.substr(at + 1, end - at - 1), false) == "app") ++count;
  }
  return count;
}

// One list field inside its parent: its elements must form one run.
struct Run {
  enum State { NotSeen, Open, Ended } state = NotSeen;
  std::string qname;  // the run's element name as written, prefix included
  void end() {
    if (state == Open) state = Ended;
  }
};

enum class Frame { Root, App, Text, Skip };
enum class TextField { Description, Website, Icon };

// The text of a field element as it arrives: white space next to a tag is
// dropped, CDATA is kept as written.
struct FieldText {
  std::string text;
  size_t kept = 0;  // the end of the last CDATA: trailing white space is trimmed back to it
  bool leading = true;
  bool last_cdata = false;

  void clear() { *this = FieldText{}; }
  void add(std::string_view chars, bool cdata) {
    if (!cdata && leading) {
      size_t a = 0;
      while (a < chars.size() && is_xml_space(chars[a])) ++a;
      chars.remove_prefix(a);
      if (chars.empty()) return;
    }
    leading = false;
    text.append(chars);
    last_cdata = cdata;
    if (cdata) kept = text.size();
  }
  std::string take() {
    if (!last_cdata) {
      size_t b = text.size();
      while (b > kept && is_xml_space(text[b - 1])) --b;
      text.resize(b);
    }
    return std::move(text);
  }
};

// The parts of an application that only make its record once it is complete.
struct AppParts {
  std::optional<std::string> homepage;
  std::optional<std::string> description_attr;
  std::optional<std::string> description;
  std::optional<std::string> website;
  std::string icon_text;
};

std::string strip_spaces(std::string&& s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) {
    std::erase_if(s, [](char c) { return is_unicode_space(static_cast<unsigned char>(c)); });
    return std::move(s);
  }
  std::u32string out;
  for (char32_t c : utf8_to_u32(s))
    if (!is_unicode_space(c)) out.push_back(c);
  return u32_to_utf8(out);
}

// The record's fields that follow from the whole application.
void finish_record(AppRecord& r, AppParts& parts) {
  r.bundle_name = builtin_bundle_name(r.id).value_or(r.name + ".app");

  std::optional<std::string>& desc = parts.description ? parts.description : parts.description_attr;
  if (desc) desc = collapse_spaces(*desc);
  r.description = (desc && !desc->empty()) ? std::move(desc) : builtin_description(r.id);

  if (std::string data = strip_spaces(std::move(parts.icon_text)); !data.empty()) r.icon_data = std::move(data);

  std::optional<std::string>& homepage = parts.homepage ? parts.homepage : parts.website;
  if (homepage && !trim_unicode(*homepage).empty()) r.homepage = std::move(homepage);
}

struct Reader {
  xmlParserCtxtPtr ctxt = nullptr;
  std::vector<Frame> stack;
  bool root_done = false;
  bool failed = false;
  std::string error;

  std::vector<AppRecord> apps;  // the one being read is the last
  Run app_run;

  AppParts parts;
  Run feed_run, download_run;
  bool seen_description = false, seen_website = false, seen_icon = false;

  TextField text_field{};
  FieldText field_text;

  int line() const { return ctxt ? xmlSAX2GetLineNumber(ctxt) : 0; }

  void fail(const std::string& message) {
    if (failed || root_done) return;
    failed = true;
    error = "line " + std::to_string(line()) + ": " + message;
    xmlStopParser(ctxt);
  }

  // Joins an element into its list; false when the field was given before.
  bool join_run(Run& run, std::string_view qname, std::string_view field) {
    if (run.state == Run::NotSeen) {
      run.state = Run::Open;
      run.qname = qname;
      return true;
    }
    if (run.state == Run::Open && run.qname == qname) return true;
    fail("duplicate field `" + std::string(field) + "`");
    return false;
  }

  // Reads the named attributes by local name; false after a failure.
  struct AttrSpec {
    std::string_view name;
    std::optional<std::string>* out;
  };
  bool read_attrs(const xmlChar** atts, std::initializer_list<AttrSpec> specs) {
    if (!atts) return true;
    for (size_t i = 0; atts[i]; i += 2) {
      const std::string_view qname(reinterpret_cast<const char*>(atts[i]));
      const char* value = atts[i + 1] ? reinterpret_cast<const char*>(atts[i + 1]) : "";
      const auto name = local_name(qname, true);
      for (const auto& spec : specs) {
        if (spec.name != name) continue;
        if (spec.out->has_value()) {
          fail("duplicate field `@" + std::string(name) + "`");
          return false;
        }
        *spec.out = value;
      }
    }
    return true;
  }

  bool require(const std::optional<std::string>& v, std::string_view attr, std::string_view element) {
    if (v) return true;
    fail("missing field `@" + std::string(attr) + "` on <" + std::string(element) + ">");
    return false;
  }

  void start_element(std::string_view qname, const xmlChar** atts) {
    if (failed || root_done) return;
    if (stack.empty()) {
      stack.push_back(Frame::Root);  // its name and attributes carry nothing
      return;
    }
    const auto name = local_name(qname, false);
    switch (stack.back()) {
      case Frame::Root:
        if (name != "app") {
          app_run.end();
          stack.push_back(Frame::Skip);
          return;
        }
        if (!join_run(app_run, qname, "app")) return;
        start_app(atts);
        return;
      case Frame::App: start_app_child(qname, name, atts); return;
      case Frame::Text: fail("unexpected element <" + std::string(qname) + "> in a text field"); return;
      case Frame::Skip: stack.push_back(Frame::Skip); return;
    }
  }

  void start_app(const xmlChar** atts) {
    std::optional<std::string> id, name;
    parts = AppParts{};
    if (!read_attrs(
            atts,
            {{"id", &id}, {"name", &name}, {"homepage", &parts.homepage}, {"description", &parts.description_attr}}))
      return;
    if (!require(id, "id", "app") || !require(name, "name", "app")) return;
    AppRecord& r = apps.emplace_back();
    r.id = std::move(*id);
    r.name = std::move(*name);
    feed_run = Run{};
    download_run = Run{};
    seen_description = seen_website = seen_icon = false;
    stack.push_back(Frame::App);
  }

  // The first link for each platform counts.
  static void take_link(std::optional<std::string>& slot, bool matches, const std::optional<std::string>& url) {
    if (matches && !slot) slot = *url;
  }

  void start_app_child(std::string_view qname, std::string_view name, const xmlChar** atts) {
    if (name == "feed" || name == "download") {
      const bool feed = name == "feed";
      (feed ? download_run : feed_run).end();
      if (!join_run(feed ? feed_run : download_run, qname, name)) return;
      std::optional<std::string> platform, url;
      if (!read_attrs(atts, {{"platform", &platform}, {"url", &url}})) return;
      if (!require(platform, "platform", name) || !require(url, "url", name)) return;
      AppRecord& r = apps.back();
      if (feed) {
        take_link(r.feed_url, is_macos_platform(*platform), url);
        take_link(r.windows_feed_url, is_windows_platform(*platform), url);
      } else {
        take_link(r.download_url, is_macos_platform(*platform), url);
        take_link(r.windows_download_url, is_windows_platform(*platform), url);
        take_link(r.any_download_url, is_any_platform(*platform), url);
      }
      stack.push_back(Frame::Skip);  // nothing inside a feed or download is read
      return;
    }
    feed_run.end();
    download_run.end();
    bool* seen = nullptr;
    if (name == "description") {
      seen = &seen_description;
      text_field = TextField::Description;
    } else if (name == "website") {
      seen = &seen_website;
      text_field = TextField::Website;
    } else if (name == "icon") {
      seen = &seen_icon;
      text_field = TextField::Icon;
    } else {
      stack.push_back(Frame::Skip);
      return;
    }
    if (*seen) {
      fail("duplicate field `" + std::string(name) + "`");
      return;
    }
    *seen = true;
    if (text_field == TextField::Icon && !read_attrs(atts, {{"src", &apps.back().icon_src}})) return;
    field_text.clear();
    stack.push_back(Frame::Text);
  }

  void end_element() {
    if (failed || root_done || stack.empty()) return;
    const Frame frame = stack.back();
    stack.pop_back();
    switch (frame) {
      case Frame::Root:
        root_done = true;  // nothing after the root is looked at
        xmlStopParser(ctxt);
        return;
      case Frame::App: finish_record(apps.back(), parts); return;
      case Frame::Text:
        if (text_field == TextField::Description) parts.description = field_text.take();
        else if (text_field == TextField::Website) parts.website = field_text.take();
        else parts.icon_text = field_text.take();
        return;
      case Frame::Skip: return;
    }
  }

  void text(std::string_view chars, bool cdata) {
    if (failed || root_done || stack.empty()) return;
    switch (stack.back()) {
      case Frame::Root:
        // Text right after an <app> is read as one more list item.
        if (app_run.state == Run::Open && !all_xml_space(chars)) fail("text in place of an <app> element");
        return;
      case Frame::App:
        if ((feed_run.state == Run::Open || download_run.state == Run::Open) && !all_xml_space(chars))
          fail(std::string("text in place of a <") + (feed_run.state == Run::Open ? "feed" : "download") + "> element");
        return;
      case Frame::Text: field_text.add(chars, cdata); return;
      case Frame::Skip: return;
    }
  }

  void parser_error(const char* message) {
    if (failed || root_done) return;
    std::string m = message ? message : "malformed document";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    failed = true;
    error = "line " + std::to_string(line()) + ": " + m;
  }
};

Reader* reader_of(void* ctx) { return static_cast<Reader*>(ctx); }

void on_start(void* ctx, const xmlChar* name, const xmlChar** atts) {
  reader_of(ctx)->start_element(reinterpret_cast<const char*>(name), atts);
}
void on_end(void* ctx, const xmlChar*) { reader_of(ctx)->end_element(); }
void on_chars(void* ctx, const xmlChar* ch, int len) {
  reader_of(ctx)->text(std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)), false);
}
void on_cdata(void* ctx, const xmlChar* ch, int len) {
  reader_of(ctx)->text(std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)), true);
}
// Only reached for entities that are not predefined: never expanded.
void on_reference(void* ctx, const xmlChar* name) {
  reader_of(ctx)->fail(std::string("reference to undefined entity '") + reinterpret_cast<const char*>(name) + "'");
}
void on_error(void* ctx, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  reader_of(ctx)->parser_error(buf);
}
void on_warning(void*, const char*, ...) {}

Result<std::vector<AppRecord>> read_manifest(std::string_view text) {
  xml::init_library();
  if (text.size() > static_cast<size_t>(INT_MAX)) return make_error("manifest is too large");

  xmlSAXHandler sax{};
  sax.initialized = 1;  // a SAX1 handler: names arrive as written, no namespace processing
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_chars;
  sax.ignorableWhitespace = on_chars;
  sax.cdataBlock = on_cdata;
  sax.reference = on_reference;
  sax.warning = on_warning;
  sax.error = on_error;
  sax.fatalError = on_error;

  Reader reader;
  reader.apps.reserve(app_tags_in(text));
  // The pull parser over the text as it stands: libxml2 keeps its one copy.
  reader.ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (!reader.ctxt) return make_error("out of memory");
  *reader.ctxt->sax = sax;
  reader.ctxt->userData = &reader;
  // NOENT only makes "&amp;" in attribute values arrive as "&" (libxml2 keeps
  // it escaped otherwise); with no getEntity handler no other entity is ever
  // found, so nothing declared in a DTD or outside the document is expanded.
  xmlCtxtUseOptions(reader.ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT);
  xmlParseDocument(reader.ctxt);
  // Entity declarations make libxml2 build a document of its own to hold
  // them, which it leaves to the caller; nothing here reads it.
  if (reader.ctxt->myDoc) {
    xmlFreeDoc(reader.ctxt->myDoc);
    reader.ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(reader.ctxt);
  reader.ctxt = nullptr;

  if (reader.failed) return make_error(reader.error);
  if (!reader.root_done) return make_error("no root element");
  return std::move(reader.apps);
}

bool is_word_of(std::string_view value, std::initializer_list<std::string_view> words) {
  if (value.size() > 15) return false;
  for (auto w : words)
    if (ascii_iequals(value, w)) return true;
  return false;
}

}  // namespace

bool is_macos_platform(std::string_view word) { return is_word_of(word, {"macos", "darwin", "mac", "osx"}); }
bool is_windows_platform(std::string_view word) { return is_word_of(word, {"windows", "win64", "win"}); }
bool is_any_platform(std::string_view word) { return is_word_of(word, {"any", "all", "cross", "universal"}); }

std::optional<std::string> builtin_bundle_name(std::string_view id) {
  const BuiltinApp* app = builtin_app(id);
  if (!app || app->bundle_name.empty()) return std::nullopt;
  return std::string(app->bundle_name);
}

std::optional<std::string> builtin_description(std::string_view id) {
  const BuiltinApp* app = builtin_app(id);
  if (!app || app->description.empty()) return std::nullopt;
  return std::string(app->description);
}

bool safe_bundle_name(const AppRecord& record) { return is_plain_component(record.bundle_name); }

Result<std::vector<AppRecord>> parse_manifest(std::string_view text) { return read_manifest(text); }

}  // namespace hub
