/*
 * Parses the three HTTP date forms. It splits the text on spaces and commas into words, picks the
 * form by word count and where "GMT" stands, and reads the day, month, year and time with fixed
 * digit counts. The calendar date is checked through std::chrono and the result is UTC seconds.
 */
#include "base/http_date.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace hub {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}
// Accepts only digits, between min and max of them, so signs and spaces are refused. At most four
// digits keeps from_chars within an int.
std::optional<int> number_of(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
  if (s.size() < min_digits || s.size() > max_digits || !all_digits(s)) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
// An exact, case-sensitive match against month_names, giving 1 for "Jan" through 12 for "Dec".
std::optional<unsigned> month_of(std::string_view s) {
  for (unsigned i = 0; i < month_names.size(); ++i)
    if (s == month_names[i]) return i + 1;
  return std::nullopt;
}
// Any word of three or more ASCII letters passes; the weekday is not checked against the date.
bool is_day_name(std::string_view s) {
  return s.size() >= 3 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); });
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  std::vector<std::string_view> words;
  // Spaces and commas both separate words and empty pieces are dropped, so "Sun Nov  6 08:49:37
  // 1994" yields five words.
  for (auto part : split(text, ' '))
    for (auto word : split(part, ','))
      if (!word.empty()) words.push_back(word);
  std::optional<int> day, year;
  std::optional<unsigned> month;
  std::string_view time_of_day;
  if (words.size() == 6 && words[5] == "GMT" && is_day_name(words[0])) {  // IMF-fixdate
    day = number_of(words[1], 2, 2);
    month = month_of(words[2]);
    year = number_of(words[3], 4, 4);
    time_of_day = words[4];
  } else if (words.size() == 4 && words[3] == "GMT" && is_day_name(words[0])) {  // RFC 850
    auto date = split(words[1], '-');
    if (date.size() != 3) return std::nullopt;
    day = number_of(date[0], 2, 2);
    month = month_of(date[1]);
    // Two-digit years below 70 fall in the 2000s: "05" gives 2005 and "94" gives 1994.
    if (auto yy = number_of(date[2], 2, 2)) year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    time_of_day = words[2];
  } else if (words.size() == 5 && is_day_name(words[0])) {  // asctime
    month = month_of(words[1]);
    day = number_of(words[2], 1, 2);
    time_of_day = words[3];
    year = number_of(words[4], 4, 4);
  }
  // A text matching none of the forms leaves all three unset and fails here.
  if (!day || !month || !year) return std::nullopt;
  auto hms = split(time_of_day, ':');
  if (hms.size() != 3) return std::nullopt;
  auto h = number_of(hms[0], 2, 2), m = number_of(hms[1], 2, 2), sec = number_of(hms[2], 2, 2);
  // A second of 60 is allowed for a leap second; adding it rolls into the next minute.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() rejects impossible days such as 31 April, or 29 February in a year that is not a leap
  // year.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

}  // namespace hub
