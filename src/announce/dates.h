#pragma once
// Publication dates of announcement items: RFC 2822 and RFC 3339 date-times
// read with their zone, and the local calendar day they fall on.
#include <chrono>
#include <optional>
#include <string_view>

namespace hub::announce {

// "Mon, 9 Jun 2025 23:30:00 -0500": an optional three-letter weekday that
// must match the date, a one- or two-digit day, a month name, a year (two
// digits: 1950 to 2049; four or more: 1900 to 32767), hh:mm with optional
// :ss, and a numeric or named zone, parted by spaces, tabs or folded lines.
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text);

// "2025-06-10T06:30:00+02:00", with optional fractional seconds; "Z" for UTC;
// offsets of at most 23:59.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// The local calendar date of `instant`, or nothing when the local time zone
// cannot represent it.
std::optional<std::chrono::year_month_day> local_date(std::chrono::sys_seconds instant);

}  // namespace hub::announce
