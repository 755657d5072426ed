#pragma once
// Lenient version texts: "v1.2", "2.0-beta.1", "1.2.3.4" read as semantic versions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  bool operator==(const AppVersion&) const = default;
};

// Strict semantic-version syntax only.
std::optional<AppVersion> parse_strict_version(std::string_view text);
// Lenient: trims, drops leading v/V, pads to three numbers, drops a fourth.
std::optional<AppVersion> parse_version(std::string_view text);
// Precedence order; build metadata breaks ties so that 1.2.3+5 is after 1.2.3+4.
std::strong_ordering compare_versions(const AppVersion& a, const AppVersion& b);

// The decision the update check makes: is `latest` newer than `installed`?
// When either text is not a version, any difference of the trimmed texts counts.
bool is_update_available(std::string_view installed, std::string_view latest);

std::string to_string(const AppVersion& v);

}  // namespace hub
