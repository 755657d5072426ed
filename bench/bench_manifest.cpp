// The manifest reader against its floor, libxml2's own SAX pass (no-op
// handlers, the same parser options) over the same bytes: 5,000 generated
// applications, read over and over in one process, and read once in a fresh
// process as a catalog run reads it. Rounds alternate reader and floor; the
// figure is the median of the per-round ratios. The reader's time includes
// releasing its records; a second figure times it up to the records in hand,
// as a catalog run keeps them. Reports figures only.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalog/manifest.h"
#include "generated_manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

void on_start(void* ctx, const xmlChar*, const xmlChar**) { ++*static_cast<size_t*>(ctx); }
void on_end(void*, const xmlChar*) {}
void on_chars(void*, const xmlChar*, int) {}

// libxml2 alone: the same options and SAX1 names the reader uses, handlers
// that do nothing. Returns the number of elements.
size_t floor_pass(const std::string& text) {
  xmlSAXHandler sax{};
  sax.initialized = 1;
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_chars;
  sax.cdataBlock = on_chars;
  size_t elements = 0;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  *ctxt->sax = sax;
  ctxt->userData = &elements;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT);
  xmlParseDocument(ctxt);
  xmlFreeParserCtxt(ctxt);
  return elements;
}

hub::Result<std::vector<hub::AppRecord>> read_or_exit(const std::string& text) {
  auto r = hub::parse_manifest(text);
  if (!r) {
    std::fprintf(stderr, "manifest failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return r;
}

size_t reader_pass(const std::string& text) { return read_or_exit(text).value().size(); }

size_t pass(bool reader, const std::string& text) { return reader ? reader_pass(text) : floor_pass(text); }

double seconds_of(bool reader, const std::string& text, int repeats) {
  const auto t = Clock::now();
  for (int i = 0; i < repeats; ++i) pass(reader, text);
  return std::chrono::duration<double>(Clock::now() - t).count() / repeats;
}

// The reader up to the records in hand: each pass's records are released
// after its clock stops.
double seconds_kept(const std::string& text, int repeats) {
  double total = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto t = Clock::now();
    auto records = read_or_exit(text);
    total += std::chrono::duration<double>(Clock::now() - t).count();
  }
  return total / repeats;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A fresh process reads the file, then times one pass; its seconds (and, for
// the reader, the seconds up to the records in hand in `kept`).
double fresh_child(const std::string& exe, const std::string& which, const std::string& file, double* kept = nullptr) {
  const hub::bench::ChildReport child = hub::bench::run_reporting_child({exe, "--child", which, file});
  if (!child.ended_well) return -1;
  char* rest = nullptr;
  const double seconds = std::strtod(child.text.c_str(), &rest);
  if (kept) *kept = std::strtod(rest, nullptr);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    const std::string text = read_file(argv[3]);
    const bool reader = std::strcmp(argv[2], "reader") == 0;
    if (reader) {
      const auto t = Clock::now();
      double kept = 0;
      {
        auto records = read_or_exit(text);
        kept = std::chrono::duration<double>(Clock::now() - t).count();
      }
      std::printf("%.9f %.9f\n", std::chrono::duration<double>(Clock::now() - t).count(), kept);
      return 0;
    }
    const auto t = Clock::now();
    pass(false, text);
    std::printf("%.9f\n", std::chrono::duration<double>(Clock::now() - t).count());
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string text = hub::bench::generated_manifest(5000);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("manifest: 5,000 applications, %.2f MB; %d alternating rounds\n", mb, rounds);

  // In one process: each round times 10 passes of each after one untimed.
  std::vector<double> reader_s, floor_s, ratios, kept_s, kept_ratios;
  for (int i = 0; i < rounds; ++i) {
    pass(true, text);
    const double r = seconds_of(true, text, 10);
    pass(false, text);
    const double f = seconds_of(false, text, 10);
    const double k = seconds_kept(text, 10);
    reader_s.push_back(r);
    floor_s.push_back(f);
    ratios.push_back(r / f);
    kept_s.push_back(k);
    kept_ratios.push_back(k / f);
  }
  std::printf("in one process:  reader %.0f MB/s, libxml2 SAX pass %.0f MB/s: %.2fx\n", mb / median(reader_s),
              mb / median(floor_s), median(ratios));
  std::printf("                 up to the records in hand (release untimed) %.0f MB/s: %.2fx\n", mb / median(kept_s),
              median(kept_ratios));

  char path[] = "/tmp/hub-bench-manifest-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  close(fd);
  const std::string exe = self_path();
  reader_s.clear();
  floor_s.clear();
  ratios.clear();
  kept_s.clear();
  kept_ratios.clear();
  for (int i = 0; i < rounds; ++i) {
    double k = 0;
    const double r = fresh_child(exe, "reader", path, &k);
    const double f = fresh_child(exe, "floor", path);
    if (r <= 0 || f <= 0) {
      std::fprintf(stderr, "a child failed\n");
      unlink(path);
      return 1;
    }
    reader_s.push_back(r);
    floor_s.push_back(f);
    ratios.push_back(r / f);
    kept_s.push_back(k);
    kept_ratios.push_back(k / f);
  }
  unlink(path);
  std::printf("fresh process:   reader %.1f ms (%.0f MB/s), libxml2 SAX pass %.1f ms (%.0f MB/s): %.2fx\n",
              1e3 * median(reader_s), mb / median(reader_s), 1e3 * median(floor_s), mb / median(floor_s),
              median(ratios));
  std::printf("                 up to the records in hand (release untimed) %.1f ms: %.2fx\n", 1e3 * median(kept_s),
              median(kept_ratios));
  return 0;
}
