// Throughput of the release-notes conversion on a 1 MB and a 10 MB page;
// the ratio of the two times shows whether the pass is linear.
#include <chrono>
#include <cstdio>
#include <string>

#include "updates/note_lines.h"

namespace {

// Repeats one fixed chunk of headings, list items, named and numeric entities, a paragraph with a
// link and whitespace-heavy text until the page holds at least `bytes`, so it can overshoot by up
// to one chunk less a byte, and both pages carry the same mix of markup per byte.
std::string page_of(size_t bytes) {
  const std::string chunk =
      "<h2>What's new in 4.1</h2><ul><li>Faster start &mdash; twice as quick</li>"
      "<li>Fixed &amp; improved sync&hellip;</li><li>Caf\xc3\xa9 mode &#8212; AT&T &copy; &#65;</li></ul>"
      "<p class=\"note\">Thanks <b>for</b> using <a href=\"https://example.invalid\">it</a>!</p>\n"
      "<div>  some   running\ttext with  spaces  </div><br/>";
  std::string page;
  // One chunk beyond the target leaves room for the last append, so the loop does not reallocate.
  page.reserve(bytes + chunk.size());
  while (page.size() < bytes) page += chunk;
  return page;
}

// Best of three conversions; `lines` keeps the count from the last round.
double seconds_for(const std::string& page, size_t& lines) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = hub::html_to_note_lines(page);
    auto t1 = std::chrono::steady_clock::now();
    lines = out.size();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string small = page_of(1 << 20), large = page_of(10 << 20);
  size_t small_lines = 0, large_lines = 0;
  const double ts = seconds_for(small, small_lines);
  const double tl = seconds_for(large, large_lines);
  std::printf("html_to_note_lines  1 MB: %8.2f ms  %7.1f MB/s  %zu lines\n", ts * 1e3, small.size() / ts / 1e6,
              small_lines);
  std::printf("html_to_note_lines 10 MB: %8.2f ms  %7.1f MB/s  %zu lines\n", tl * 1e3, large.size() / tl / 1e6,
              large_lines);
  // A linear pass gives a time ratio near the measured size ratio, about 10 here.
  std::printf("time ratio 10 MB / 1 MB: %.2f (size ratio %.2f; linear is about the size ratio)\n", tl / ts,
              double(large.size()) / double(small.size()));
  return 0;
}
