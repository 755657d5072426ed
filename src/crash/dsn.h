#pragma once
// The crash-report project address and its rules.
#include <optional>
#include <string>
#include <string_view>

namespace hub::crash {

// "<scheme>://<public key>@<host>/<project id>"
struct Dsn {
  std::string scheme;
  std::string key;
  std::string host;  // with the port, when one is given
  std::string project;
  std::string envelope_url() const;
};
std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace hub::crash
