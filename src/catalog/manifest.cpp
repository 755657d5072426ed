#include "catalog/manifest.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
// and entities other than the five predefined ones are never looked up (no
// DTD is loaded, nothing from the network).
//
// The feeds' tree reader (base/xml_doc.h) shares its names, white space and
// document rules (xml::screen, namespace_error) with this one; the manifest
// keeps CDATA untrimmed, reports lines and builds its records as it reads, so
// it keeps its own event reader. What follows the root is not read, only
// checked as XML: comments, processing instructions and white space.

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

// A page just taken from the system costs a fault on its first write, and a
// fault costs about twice what asking for the page in a call does. So before
// a record is written into such pages, the pages it reaches (and none beyond)
// are made present in one call. Storage whose last page is present already
// (memory reused within the process) is left as it is.
class RecordPages {
 public:
  // For the list's storage, after it was reserved.
  void renew(const std::vector<AppRecord>& apps) {
    const auto begin = reinterpret_cast<uintptr_t>(apps.data());
    next_ = round_up(begin);
    end_ = round_down(begin + apps.capacity() * sizeof(AppRecord));
    unsigned char present = 0;
    fresh_ = end_ > next_ && mincore(reinterpret_cast<void*>(end_ - page()), page(), &present) == 0 && !(present & 1);
  }
  // Before the list's next record is written.
  void before_append(const std::vector<AppRecord>& apps) {
    if (!fresh_) return;
    const uintptr_t reach = reinterpret_cast<uintptr_t>(apps.data() + apps.size() + 1);
    if (reach <= next_) return;
    const uintptr_t to = std::min(round_up(reach), end_);
    if (to <= next_) return;
    // Older kernels lack the call: then the pages fault in as written.
    if (madvise(reinterpret_cast<void*>(next_), to - next_, MADV_POPULATE_WRITE) != 0) fresh_ = false;
    next_ = to;
  }

 private:
  static uintptr_t page() {
    static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  static uintptr_t round_up(uintptr_t a) { return (a + page() - 1) & ~(page() - 1); }
  static uintptr_t round_down(uintptr_t a) { return a & ~(page() - 1); }

  uintptr_t next_ = 0;  // the first page not made present yet
  uintptr_t end_ = 0;   // the end of the storage's last whole page
  bool fresh_ = false;
};

// One list field inside its parent: its elements must form one run.
struct Run {
  enum State { NotSeen, Open, Ended } state = NotSeen;
  std::string qname;  // the run's element name as written, prefix included
  void end() {
    if (state == Open) state = Ended;
  }
};

enum class Frame { Root, App, Text, Skip };

// The text of a field element, written into its field as it arrives: white
// space next to a tag is dropped, CDATA is kept as written.
struct FieldText {
  std::string* out = nullptr;  // none: the text is not kept
  size_t kept = 0;             // the end of the last CDATA: trailing white space is trimmed back to it
  bool leading = true;
  bool last_cdata = false;

  void begin(std::string* field) {
    out = field;
    if (out) out->clear();
    kept = 0;
    leading = true;
    last_cdata = false;
  }
  void add(std::string_view chars, bool cdata) {
    if (!out) return;
    if (!cdata && leading) {
      size_t a = 0;
      while (a < chars.size() && is_xml_space(chars[a])) ++a;
      chars.remove_prefix(a);
      if (chars.empty()) return;
    }
    leading = false;
    out->append(chars);
    last_cdata = cdata;
    if (cdata) kept = out->size();
  }
  void end() {
    if (!out || last_cdata) return;
    size_t b = out->size();
    while (b > kept && is_xml_space((*out)[b - 1])) --b;
    out->resize(b);
  }
};

// Eight bytes at a time: the texts are long runs of ASCII.
bool is_ascii(std::string_view s) {
  constexpr uint64_t high_bits = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & high_bits) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// is_unicode_space for a byte of ASCII text.
bool is_ascii_space(char c) { return (static_cast<unsigned char>(c - 0x09) <= 0x0D - 0x09) | (c == ' '); }

// Every Unicode space removed, in place for ASCII text.
void strip_spaces(std::string& s) {
  if (is_ascii(s)) {
    std::erase_if(s, is_ascii_space);
    return;
  }
  std::u32string out;
  for (char32_t c : utf8_to_u32(s))
    if (!is_unicode_space(c)) out.push_back(c);
  s = u32_to_utf8(out);
}

// collapse_spaces, in place for ASCII text: every space becomes " " and is
// kept only after something other than a space, then a last one goes. The
// part already in that form (single " " between words) is left where it is.
// Bitwise tests: words and spaces alternate too often for branches.
void collapse_in_place(std::string& s) {
  if (!is_ascii(s)) {
    s = collapse_spaces(s);
    return;
  }
  char* const p = s.data();
  const size_t size = s.size();
  char last = ' ';  // leading spaces go
  size_t i = 0;
  for (; i < size; ++i) {
    const char c = p[i];
    if (is_ascii_space(c) & ((c != ' ') | (last == ' '))) break;
    last = c;
  }
  size_t n = i;
  for (; i < size; ++i) {
    const bool space = is_ascii_space(p[i]);
    const char c = space ? ' ' : p[i];
    p[n] = c;
    n += !(space & (last == ' '));
    last = c;
  }
  if (n > 0 && p[n - 1] == ' ') --n;
  s.resize(n);
}

// "Not only spaces", without a UTF-32 copy for ASCII text.
bool blank(const std::string& s) {
  if (!is_ascii(s)) return trim_unicode(s).empty();
  for (char c : s)
    if (!is_ascii_space(c)) return false;
  return true;
}

// The record's fields that follow from the whole application. The fields
// read hold the raw values: the description (element or attribute), the
// homepage (attribute, else the website element) and the icon text.
void finish_record(AppRecord& r) {
  const BuiltinApp* builtin = builtin_app(r.id);
  if (builtin && !builtin->bundle_name.empty()) {
    r.bundle_name = builtin->bundle_name;
  } else {
    r.bundle_name.reserve(r.name.size() + 4);
    r.bundle_name.append(r.name).append(".app");
  }

  if (r.description) {
    collapse_in_place(*r.description);
    if (r.description->empty()) r.description.reset();
  }
  if (!r.description && builtin && !builtin->description.empty()) r.description.emplace(builtin->description);

  if (r.icon_data) {
    strip_spaces(*r.icon_data);
    if (r.icon_data->empty()) r.icon_data.reset();
  }

  if (r.homepage && blank(*r.homepage)) r.homepage.reset();
}

struct Reader {
  xmlParserCtxtPtr ctxt = nullptr;
  std::vector<Frame> stack;
  bool root_done = false;
  bool failed = false;
  std::string error;

  std::vector<AppRecord> apps;  // the one being read is the last
  RecordPages pages;
  Run app_run;

  Run feed_run, download_run;
  bool seen_description = false, seen_website = false, seen_icon = false;
  bool homepage_attr = false;  // the homepage attribute wins over the website element

  FieldText field_text;

  int line() const { return ctxt ? xmlSAX2GetLineNumber(ctxt) : 0; }

  void fail(const std::string& message) {
    if (failed) return;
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

  // Reads the named attributes by local name; false after a failure. The
  // values point into the parser's own buffers, valid for this event only.
  using Attr = std::optional<std::string_view>;
  struct AttrSpec {
    std::string_view name;
    Attr* out;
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

  bool require(const Attr& v, std::string_view attr, std::string_view element) {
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
    Attr id, name, homepage, description;
    if (!read_attrs(atts, {{"id", &id}, {"name", &name}, {"homepage", &homepage}, {"description", &description}}))
      return;
    if (!require(id, "id", "app") || !require(name, "name", "app")) return;
    if (apps.size() == apps.capacity()) {
      apps.reserve(std::max<size_t>(8, apps.capacity() * 2));
      pages.renew(apps);
    }
    pages.before_append(apps);
    AppRecord& r = apps.emplace_back();
    r.id = *id;
    r.name = *name;
    if (homepage) r.homepage.emplace(*homepage);
    if (description) r.description.emplace(*description);
    homepage_attr = homepage.has_value();
    feed_run = Run{};
    download_run = Run{};
    seen_description = seen_website = seen_icon = false;
    stack.push_back(Frame::App);
  }

  // The first link for each platform counts.
  static void take_link(std::optional<std::string>& slot, bool matches, std::string_view url) {
    if (matches && !slot) slot.emplace(url);
  }

  void start_app_child(std::string_view qname, std::string_view name, const xmlChar** atts) {
    if (name == "feed" || name == "download") {
      const bool feed = name == "feed";
      (feed ? download_run : feed_run).end();
      if (!join_run(feed ? feed_run : download_run, qname, name)) return;
      Attr platform, url;
      if (!read_attrs(atts, {{"platform", &platform}, {"url", &url}})) return;
      if (!require(platform, "platform", name) || !require(url, "url", name)) return;
      AppRecord& r = apps.back();
      if (feed) {
        take_link(r.feed_url, is_macos_platform(*platform), *url);
        take_link(r.windows_feed_url, is_windows_platform(*platform), *url);
      } else {
        take_link(r.download_url, is_macos_platform(*platform), *url);
        take_link(r.windows_download_url, is_windows_platform(*platform), *url);
        take_link(r.any_download_url, is_any_platform(*platform), *url);
      }
      stack.push_back(Frame::Skip);  // nothing inside a feed or download is read
      return;
    }
    feed_run.end();
    download_run.end();
    bool* seen = nullptr;
    if (name == "description") seen = &seen_description;
    else if (name == "website") seen = &seen_website;
    else if (name == "icon") seen = &seen_icon;
    else {
      stack.push_back(Frame::Skip);
      return;
    }
    if (*seen) {
      fail("duplicate field `" + std::string(name) + "`");
      return;
    }
    *seen = true;
    AppRecord& r = apps.back();
    std::string* field = nullptr;
    if (seen == &seen_icon) {
      Attr src;
      if (!read_attrs(atts, {{"src", &src}})) return;
      if (src) r.icon_src.emplace(*src);
      field = &r.icon_data.emplace();
    } else if (seen == &seen_description) {
      // The element's text replaces the attribute's.
      field = r.description ? &*r.description : &r.description.emplace();
    } else if (!homepage_attr) {
      field = &r.homepage.emplace();
    }
    field_text.begin(field);
    stack.push_back(Frame::Text);
  }

  void end_element() {
    if (failed || root_done || stack.empty()) return;
    const Frame frame = stack.back();
    stack.pop_back();
    switch (frame) {
      case Frame::Root:
        root_done = true;  // nothing after the root is read
        return;
      case Frame::App: finish_record(apps.back()); return;
      case Frame::Text: field_text.end(); return;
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
    // Names with a colon (a PI `<?a:b x?>`) are XML 1.0, only not namespace-well-formed.
    if (failed || (ctxt && xml::namespace_error(ctxt->errNo))) return;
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
  // The screening pass counts the root's <app> children: one record each is
  // reserved up front, so the list never grows (a copy of every record read
  // so far) and pages are made present only as records reach them.
  size_t app_elements = 0;
  if (auto screened = xml::screen(text, xml::Prolog::Strict, "app", &app_elements); !screened)
    return make_error(screened.error());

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
  // No more than the shortest entry that reads fits into the text, however
  // many tags it holds.
  constexpr size_t shortest_app = std::string_view(R"(<app id="" name=""/>)").size();
  reader.apps.reserve(std::min(app_elements, text.size() / shortest_app));
  reader.pages.renew(reader.apps);
  // The pull parser over the text as it stands: libxml2 keeps its one copy.
  reader.ctxt = xml::utf8_parser(text);
  // Only an empty text (or a bare byte-order mark) is this short.
  if (!reader.ctxt) return make_error(text.size() <= 3 ? "line 1: Document is empty" : "out of memory");
  *reader.ctxt->sax = sax;
  reader.ctxt->userData = &reader;
  // NOENT only makes "&amp;" in attribute values arrive as "&" (libxml2 keeps
  // it escaped otherwise); with no getEntity handler no other entity is ever
  // found, so nothing declared in a DTD or outside the document is expanded.
  xmlCtxtUseOptions(reader.ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT);
  xmlParseDocument(reader.ctxt);
  const bool well_formed = reader.ctxt->wellFormed != 0;
  // Entity declarations make libxml2 build a document of its own to hold
  // them, which it leaves to the caller; nothing here reads it.
  if (reader.ctxt->myDoc) {
    xmlFreeDoc(reader.ctxt->myDoc);
    reader.ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(reader.ctxt);
  reader.ctxt = nullptr;

  if (reader.failed) return make_error(reader.error);
  if (!well_formed) return make_error("not well-formed XML");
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
