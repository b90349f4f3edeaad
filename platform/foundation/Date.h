#pragma once
// A point in time with millisecond precision, and the calendar arithmetic (proleptic Gregorian,
// UTC) that date parsing and formatting need. Thread-safe: a value type without shared state.

#include <cstdint>
#include <optional>
#include <string>

namespace foundation {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromMillisecondsSince1970(std::int64_t ms) { return Date(ms); }
  static Date now();
  // The instant of a UTC calendar time minus `offsetSeconds` (the zone's offset east of UTC);
  // nullopt for a field out of range (month 13, day 31 in April, second 61, ...).
  static std::optional<Date> fromComponents(int year, int month, int day, int hour, int minute, int second,
                                            int millisecond = 0, int offsetSeconds = 0);

  constexpr std::int64_t millisecondsSince1970() const { return ms_; }
  double timeIntervalSince1970() const { return static_cast<double>(ms_) / 1000.0; }

  // The platform's default description: "2002-05-19 15:21:36 +0000", always UTC.
  std::string description() const;
  // "2002-05-19T15:21:36Z", with ".mmm" before the Z only when the milliseconds are not zero.
  std::string iso8601() const;
  // The same text appended to `out`, without a string of its own (a feed prints one per item).
  void appendISO8601(std::string& out) const;

  struct Components {
    int year, month, day, hour, minute, second, millisecond;
  };
  Components utcComponents() const;

  friend constexpr bool operator==(Date a, Date b) { return a.ms_ == b.ms_; }
  friend constexpr auto operator<=>(Date a, Date b) { return a.ms_ <=> b.ms_; }

 private:
  constexpr explicit Date(std::int64_t ms) : ms_(ms) {}
  std::int64_t ms_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace foundation
