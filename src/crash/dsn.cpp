#include "crash/dsn.h"

#include <algorithm>
#include <cctype>

namespace hub::crash {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); });
}

bool is_hex_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isxdigit(ch); });
}

// A DNS name (labels of letters, digits and inner '-'), or an IPv6 literal in
// brackets, with an optional port from 1 to 65535.
bool is_host(std::string_view host) {
  std::string_view name = host;
  // A colon counts as the port separator only when no ']' follows it: "[::1]" has no port, while
  // "[::1]:8080" gives port "8080".
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // The length check runs before stoul, so stoul only ever sees up to five digits; 0 and values
    // above 65535 are refused.
    if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535)
      return false;
    name = host.substr(0, colon);
  }
  // Requiring more than two characters keeps "[]" out of this branch; it then fails the label
  // check because '[' is not alphanumeric.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    auto inner = name.substr(1, name.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](unsigned char ch) { return std::isxdigit(ch) || ch == ':' || ch == '.'; });
  }
  if (name.empty()) return false;
  // Each dot-separated label must be non-empty, so "a..b", ".a" and "a." are all refused.
  for (;;) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project + "/envelope/"; }

// The same rules as cmake/crash_report_dsn.cmake, which refuses at configure
// time any build address this would not use.
std::optional<Dsn> parse_dsn(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Dsn d;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // The '@' must come before the first '/', so the key can never contain a slash.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return std::nullopt;
  d.key = std::string(rest.substr(0, at));
  d.host = std::string(rest.substr(at + 1, slash - at - 1));
  d.project = std::string(rest.substr(slash + 1));
  // The key must be exactly 32 hex digits and the project a non-empty run of digits.
  if (d.key.size() != 32 || !is_hex_digits(d.key)) return std::nullopt;
  if (!is_host(d.host)) return std::nullopt;
  if (!is_digits(d.project)) return std::nullopt;
  return d;
}

}  // namespace hub::crash
