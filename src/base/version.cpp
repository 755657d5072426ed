/*
 * Parses version texts into AppVersion and orders them. parse_version trims the text, strips
 * leading v/V and tries strict semantic-version syntax. If that fails, it cuts at the first + or
 * -, pads the dotted core to three parts (keeping only the first three) and reparses strictly.
 * compare_versions orders by the three numbers, then by pre-release as semantic versioning does,
 * then by build metadata as a tie-breaker. is_update_available falls back to plain text inequality
 * when either side does not parse.
 */
#include "base/version.h"

#include <vector>

#include "base/text.h"

namespace hub {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The identifier alphabet is ASCII letters, digits and the hyphen.
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "1..2" gives "1", "", "2", and an empty text gives one empty piece; parse_number and
// valid_identifiers both refuse empty pieces.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Leading zeros ("01") are refused, and so are values past 64 bits. 18446744073709551615 passes,
// because at its last digit v equals (MAX - 5) / 10. With a last digit of 6, v exceeds (MAX - 6) /
// 10 and the parse fails.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Build metadata may hold numeric identifiers like "007"; in a pre-release they are refused. Empty
// identifiers such as those in "a..b" or "a." are refused in both.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Compares two all-digit texts by value, without overflow.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // The loop stops one short of the end, so "000" strips to "0" rather than to nothing.
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  auto x = strip(a), y = strip(b);
  // After stripping zeros, a longer digit run is the larger number, and equal lengths compare
  // lexically. So "0012" is greater than "9" because "12" is longer.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (auto c = x.compare(y); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_ascii(std::string_view a, std::string_view b) {
  auto c = a.compare(b);
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above one with it, so 1.0.0 is after 1.0.0-alpha.
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  auto xs = split_dots(a), ys = split_dots(b);
  // Numeric identifiers rank below alphanumeric ones. When all shared identifiers are equal, the
  // longer list wins, so alpha comes before alpha.1.
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) c = compare_numeric(xs[i], ys[i]);
    else if (xn) c = std::strong_ordering::less;
    else if (yn) c = std::strong_ordering::greater;
    else c = compare_ascii(xs[i], ys[i]);
    if (c != 0) return c;
  }
  return xs.size() <=> ys.size();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  // This is the reverse of pre-release: no metadata ranks first, so 1.2.3 comes before 1.2.3+4.
  if (a.empty()) return std::strong_ordering::less;
  if (b.empty()) return std::strong_ordering::greater;
  auto xs = split_dots(a), ys = split_dots(b);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = compare_numeric(xs[i], ys[i]);
      // Equal values: fewer leading zeros (the shorter text) first.
      if (c == 0) c = xs[i].size() <=> ys[i].size();
    } else if (xn) {
      c = std::strong_ordering::less;
    } else if (yn) {
      c = std::strong_ordering::greater;
    } else {
      c = compare_ascii(xs[i], ys[i]);
    }
    if (c != 0) return c;
  }
  return xs.size() <=> ys.size();
}

}  // namespace

std::optional<AppVersion> parse_strict_version(std::string_view text) {
  std::string_view core = text, pre, build;
  // '+' is split off first so that a hyphen inside build metadata cannot start a pre-release.
  // After that, only the first '-' starts the pre-release: "1.0.0-rc-1+x" gives pre-release "rc-1"
  // and build "x".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    core = text.substr(0, plus);
  }
  if (auto minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    core = core.substr(0, minus);
  }
  auto parts = split_dots(core);
  // Exactly three dotted numbers are required here; the lenient parser pads or truncates before
  // calling again.
  if (parts.size() != 3) return std::nullopt;
  auto ma = parse_number(parts[0]), mi = parse_number(parts[1]), pa = parse_number(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  return AppVersion{*ma, *mi, *pa, std::string(pre), std::string(build)};
}

std::optional<AppVersion> parse_version(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);
  if (auto strict = parse_strict_version(rest)) return strict;

  // The suffix keeps its leading sign and is validated again by the strict parse of the rebuilt
  // text.
  auto cut = rest.find_first_of("+-");
  std::string_view core = cut == std::string_view::npos ? rest : rest.substr(0, cut);
  std::string_view suffix = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
  auto parts = split_dots(core);
  while (parts.size() < 3) parts.push_back("0");
  std::string rebuilt;
  rebuilt.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
  rebuilt.append(suffix);
  return parse_strict_version(rebuilt);
}

std::strong_ordering compare_versions(const AppVersion& a, const AppVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre_release(a.pre_release, b.pre_release); c != 0) return c;
  return compare_build(a.build_metadata, b.build_metadata);
}

bool is_update_available(std::string_view installed, std::string_view latest) {
  auto i = parse_version(installed), l = parse_version(latest);
  // Only a strictly newer latest counts. "v1.2" against "1.2.0" compares equal, so no update is
  // reported.
  if (i && l) return compare_versions(*l, *i) > 0;
  // With either side unparsed, any difference counts, a lower latest included.
  return trim_unicode(installed) != trim_unicode(latest);
}

std::string to_string(const AppVersion& v) {
  // Prints the canonical form, so "v1.2" read by parse_version comes back as "1.2.0".
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) s += "-" + v.pre_release;
  if (!v.build_metadata.empty()) s += "+" + v.build_metadata;
  return s;
}

}  // namespace hub
