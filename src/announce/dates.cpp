/*
 * Parses RFC 2822 and RFC 3339 date-times into UTC seconds and maps an instant to its local
 * calendar date. A Scan cursor holds the unread rest of the text. Its readers consume input only
 * when they succeed, except skip_space, which always consumes. Each parser reads left to right and
 * returns nothing at the first mismatch. Both parsers end in instant, which checks the field
 * ranges and the calendar and subtracts the zone offset.
 */
#include "announce/dates.h"

#include <array>
#include <ctime>
#include <limits>
#include <string_view>

#include "base/http_date.h"
#include "base/text.h"

namespace hub::announce {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; each reader consumes what it accepts.
struct Scan {
  std::string_view s;

  // Folding white space as RFC 2822 has it: spaces and tabs, and a line
  // break only where a space or tab follows it. No other white space counts.
  size_t skip_space() {
    size_t n = 0;
    while (!s.empty()) {
      size_t len = 0;
      if (s[0] == ' ' || s[0] == '\t') len = 1;
      else if (s.starts_with("\r\n") && s.size() > 2 && (s[2] == ' ' || s[2] == '\t')) len = 3;
      if (len == 0) break;
      s.remove_prefix(len);
      n += len;
    }
    return n;
  }
  bool space() { return skip_space() > 0; }
  bool ch(char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Between `min` and `max` digits.
  std::optional<long long> number(size_t min, size_t max) {
    size_t n = 0;
    long long v = 0;
    while (n < max && n < s.size() && is_digit(s[n])) {
      if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    s.remove_prefix(n);
    return v;
  }
  // One of `names` (three letters, any case); its index.
  template <std::size_t N>
  std::optional<int> word3(const std::array<std::string_view, N>& names) {
    // Only the first three characters are compared, so "Monday" matches its three-letter name and
    // leaves "day" unread.
    if (s.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      if (ascii_iequals(s.substr(0, 3), names[i])) {
        s.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }
};

std::optional<sys_seconds> instant(long long y, long long mo, long long d, long long h, long long mi, long long sec,
                                   long long offset_seconds) {
  // Only upper bounds are checked because the readers take digits only, so no field is negative.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Beyond the calendar's years the value would wrap round to another date.
  if (y < static_cast<int>(year::min()) || y > static_cast<int>(year::max())) return std::nullopt;
  // date.ok() rejects days the month lacks, such as 31 April, or 29 February in a non-leap year.
  year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second stays within its minute
  // The offset is subtracted: 23:30 at -0500 (offset -18000) becomes 04:30 UTC on the next day.
  return sys_seconds{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset_seconds};
}

// "+hhmm", "-hhmm", or a name: UT, GMT, UTC, the North American zones, a
// military letter (read as UTC).
std::optional<long long> zone_2822(Scan& sc) {
  size_t letters = 0;
  // The whole run of letters is taken, so an unlisted name such as "CET" fails rather than
  // matching on a prefix.
  while (letters < sc.s.size() &&
         ((sc.s[letters] >= 'a' && sc.s[letters] <= 'z') || (sc.s[letters] >= 'A' && sc.s[letters] <= 'Z')))
    ++letters;
  if (letters > 0) {
    std::string name;
    for (size_t i = 0; i < letters; ++i) name.push_back(ascii_lower(sc.s[i]));
    sc.s.remove_prefix(letters);
    if (name == "ut" || name == "gmt" || name == "utc") return 0;
    if (name == "edt") return -4 * 3600;
    if (name == "est" || name == "cdt") return -5 * 3600;
    if (name == "cst" || name == "mdt") return -6 * 3600;
    if (name == "mst" || name == "pdt") return -7 * 3600;
    if (name == "pst") return -8 * 3600;
    // Any single letter except "j" reads as offset 0.
    if (name.size() == 1 && name != "j") return 0;
    return std::nullopt;
  }
  int sign = 0;
  if (sc.ch('+')) sign = 1;
  else if (sc.ch('-')) sign = -1;
  else return std::nullopt;
  auto hh = sc.number(2, 2);
  if (!hh) return std::nullopt;
  auto mm = sc.number(2, 2);
  // The hour field is not range-checked here; "+0530" gives 19800 seconds.
  if (!mm || *mm >= 60) return std::nullopt;
  return sign * (*hh * 3600 + *mm * 60);
}

// Trailing comments: "(...)" with nesting and backslash escapes.
bool comments(Scan& sc) {
  while (true) {
    sc.skip_space();
    if (sc.s.empty()) return true;
    if (sc.s[0] != '(') return false;
    int depth = 0;
    size_t i = 0;
    for (; i < sc.s.size(); ++i) {
      char c = sc.s[i];
      // A backslash skips the next character, so an escaped parenthesis does not change the depth.
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) break;
      }
    }
    // Running out of text inside a comment fails, so "+0000 (UTC" is rejected while "+0000 (UTC)"
    // is accepted.
    if (i >= sc.s.size()) return false;
    sc.s.remove_prefix(i + 1);
  }
}

}  // namespace

std::optional<sys_seconds> parse_rfc2822(std::string_view text) {
  Scan sc{text};
  sc.skip_space();
  std::optional<int> weekday = sc.word3(weekday_names);
  // If the text opens with a weekday name, a comma must follow it at once.
  if (weekday && !sc.ch(',')) return std::nullopt;
  sc.skip_space();
  auto d = sc.number(1, 2);
  if (!d || !sc.space()) return std::nullopt;
  auto mo = sc.word3(month_names);
  if (!mo || !sc.space()) return std::nullopt;
  const size_t before = sc.s.size();
  auto y = sc.number(2, 9);
  if (!y) return std::nullopt;
  // Digits are counted from what was consumed, so leading zeros count: "0099" has four digits and
  // fails the 1900 test.
  const size_t year_digits = before - sc.s.size();
  // "49" becomes 2049, "50" becomes 1950, and a three-digit "125" becomes 2025.
  if (year_digits == 2) *y += *y < 50 ? 2000 : 1900;
  else if (year_digits == 3) *y += 1900;
  else if (*y < 1900) return std::nullopt;  // the RFC's years begin with 1900
  if (!sc.space()) return std::nullopt;
  auto h = sc.number(2, 2);
  if (!h) return std::nullopt;
  sc.skip_space();
  if (!sc.ch(':')) return std::nullopt;
  sc.skip_space();
  auto mi = sc.number(2, 2);
  if (!mi) return std::nullopt;
  long long sec = 0;
  {
    // Looks ahead on a copy, so that when no ":ss" follows, the skipped spaces are still there for
    // the space required before the zone.
    Scan look = sc;
    look.skip_space();
    if (look.ch(':')) {
      auto s = look.number(2, 2);
      if (!s) return std::nullopt;
      sec = *s;
      sc = look;
    }
  }
  if (!sc.space()) return std::nullopt;
  auto offset = zone_2822(sc);
  if (!offset || !comments(sc)) return std::nullopt;
  // word3 gives a zero-based index, hence the added one.
  auto at = instant(*y, *mo + 1, *d, *h, *mi, sec, *offset);
  if (!at) return std::nullopt;
  if (weekday) {
    // The weekday is checked in the text's own zone. "Mon, 9 Jun 2025 23:30:00 -0500" is 04:30 UTC
    // on 10 June, and adding the offset back gives 9 June. The index is read as
    // std::chrono::weekday, where 0 is Sunday.
    const local_days local{floor<days>(at->time_since_epoch() + seconds{*offset})};
    if (std::chrono::weekday{local} != std::chrono::weekday{static_cast<unsigned>(*weekday)}) return std::nullopt;
  }
  return at;
}

std::optional<sys_seconds> parse_rfc3339(std::string_view text) {
  Scan sc{text};
  auto y = sc.number(4, 4);
  if (!y || !sc.ch('-')) return std::nullopt;
  auto mo = sc.number(2, 2);
  if (!mo || !sc.ch('-')) return std::nullopt;
  auto d = sc.number(2, 2);
  if (!d) return std::nullopt;
  if (!sc.ch('T') && !sc.ch('t') && !sc.ch(' ')) return std::nullopt;
  auto h = sc.number(2, 2);
  if (!h || !sc.ch(':')) return std::nullopt;
  auto mi = sc.number(2, 2);
  if (!mi || !sc.ch(':')) return std::nullopt;
  auto sec = sc.number(2, 2);
  if (!sec) return std::nullopt;
  // Fractional digits, however many, are skipped and do not round the seconds.
  if (sc.ch('.')) {
    size_t n = 0;
    while (n < sc.s.size() && is_digit(sc.s[n])) ++n;
    if (n == 0) return std::nullopt;
    sc.s.remove_prefix(n);
  }
  long long offset = 0;
  if (sc.ch('Z') || sc.ch('z')) {
    offset = 0;
  } else {
    int sign = 0;
    if (sc.ch('+')) sign = 1;
    else if (sc.ch('-')) sign = -1;
    else return std::nullopt;
    auto oh = sc.number(2, 2);
    if (!oh || *oh > 23 || !sc.ch(':')) return std::nullopt;
    auto om = sc.number(2, 2);
    if (!om || *om >= 60) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  // Trailing text of any kind, including spaces, fails the parse.
  if (!sc.s.empty()) return std::nullopt;
  return instant(*y, *mo, *d, *h, *mi, *sec, offset);
}

std::optional<year_month_day> local_date(sys_seconds at) {
  const auto count = at.time_since_epoch().count();
  // Values outside time_t's range would not survive the cast, so they give nothing.
  if (count < std::numeric_limits<std::time_t>::min() || count > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(count);
  std::tm local{};
  // Uses the process's local time zone; a failed conversion gives nothing.
  if (!localtime_r(&t, &local)) return std::nullopt;
  year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                      day{static_cast<unsigned>(local.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace hub::announce
