#pragma once
// Dates as announcement feeds write them (RFC 822 with a numeric zone), and
// a feed of announcements due today.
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

// An announcement feed of two items published today, so both are due.
inline std::string feed_of_two_due() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Vantrel</title>";
  for (const char* n : {"1", "2"})
    out += std::string("<item><title>News ") + n + "</title><link>https://www.vantrel.example/news/" + n +
           "</link><guid>news-" + n + "</guid><pubDate>" + today_pub_date() +
           "</pubDate><description>Body</description></item>";
  return out + "</channel></rss>\n";
}

}  // namespace hub::test
