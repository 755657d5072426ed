#pragma once
// Dates as announcement feeds write them (RFC 822 with a numeric zone).
#include <ctime>
#include <string>

namespace hub::test {

// A date on the current local day: the feed's items published today.
inline std::string today_pub_date() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local);
  return buf;
}

}  // namespace hub::test
