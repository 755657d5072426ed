#pragma once
// Dates as HTTP writes them, and the English month and weekday names that
// HTTP and mail dates share.
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace hub {

inline constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// From Sunday.
inline constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace hub
