/*
 * Converts between milliseconds since 1970 and UTC calendar fields, and prints them.
 * fromComponents checks the fields and counts days with daysFromCivil; utcComponents goes back
 * through civilFromDays and feeds the printing methods. Both day conversions use 400-year eras of
 * 146097 days and years that begin in March, so their constants must change together.
 */
#include "foundation/Date.h"

#include <chrono>
#include <cstdio>

namespace foundation {
namespace {

// Floor division, so that times before 1970 split into days and milliseconds correctly.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Division truncates towards zero, so -1 / 86400000 is 0; the correction makes it -1, the day
  // before 1970.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01; with March first, the leap day ends the year.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days so that the year stays within 0..399: the era's last day,
  // 146096, gives 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Date Date::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<Date> Date::fromComponents(int year, int month, int day, int hour, int minute, int second,
                                         int millisecond, int offsetSeconds) {
  // Second 60 is let through for leap seconds and lands on the next minute's start. The month must
  // pass here before daysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || millisecond < 0 || millisecond > 999)
    return std::nullopt;
  if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) return std::nullopt;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Noon at offset 7200 becomes 10:00 UTC.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return Date(seconds * 1000 + millisecond);
}

Date::Components Date::utcComponents() const {
  std::int64_t days = floorDiv(ms_, 86400000);
  std::int64_t msOfDay = ms_ - days * 86400000;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return Components{static_cast<int>(y),
                    static_cast<int>(m),
                    static_cast<int>(d),
                    static_cast<int>(msOfDay / 3600000),
                    static_cast<int>(msOfDay / 60000 % 60),
                    static_cast<int>(msOfDay / 1000 % 60),
                    static_cast<int>(msOfDay % 1000)};
}

std::string Date::description() const {
  auto c = utcComponents();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string Date::iso8601() const {
  std::string text;
  appendISO8601(text);
  return text;
}

void Date::appendISO8601(std::string& out) const {
  auto c = utcComponents();
  // The digit writer below has room for four digits and no sign.
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond);
    std::string text = buf;
    // The text ends in ".000Z"; removing four characters from the fifth last keeps the Z.
    if (!c.millisecond) text.replace(text.size() - 5, 4, "");
    out += text;
    return;
  }
  // Written digit by digit: a feed's dates are printed once per item, and formatting through
  // printf costs more than the rest of the item's line.
  char buf[24] = "0000-00-00T00:00:00.000";
  auto put = [&buf](std::size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      buf[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, c.year, 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  put(11, c.hour, 2);
  put(14, c.minute, 2);
  put(17, c.second, 2);
  std::size_t size = 19;
  if (c.millisecond) {
    put(20, c.millisecond, 3);
    size = 23;
  }
  // The Z replaces the '.' at 19 or the terminator at 23, so the append goes by length.
  buf[size] = 'Z';
  out.append(buf, size + 1);
}

}  // namespace foundation
