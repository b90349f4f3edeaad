#include "feed/FeedDate.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace feed {
namespace {

using foundation::Date;

// A cursor over upper-cased date text. Every reader advances only when it succeeds.
class Scanner {
 public:
  // The text is not copied, so its buffer must outlive the scanner and the views that letters()
  // returns.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

  // The result says whether a space was skipped: callers test it where a separator is mandatory
  // and ignore it where spaces are optional.
  bool skipSpaces() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
      ++pos_;
    return pos_ > start;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Between minDigits and maxDigits decimal digits; fails when more digits follow.
  bool number(int minDigits, int maxDigits, int& value, int* digitsRead = nullptr) {
    std::size_t start = pos_;
    int result = 0;
    while (pos_ < text_.size() && pos_ - start < static_cast<std::size_t>(maxDigits) &&
           std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      result = result * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    int count = static_cast<int>(pos_ - start);
    // A longer run of digits is refused, not split: with a maximum of 2, "2002" stops after "20",
    // sees another digit and goes back to the start.
    if (count < minDigits || (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))) {
      pos_ = start;
      return false;
    }
    // The outputs are written only on success, so a failed read leaves the caller's defaults in
    // place.
    value = result;
    if (digitsRead) *digitsRead = count;
    return true;
  }
  // Returns an empty view when no letter follows. Lower-case letters end the run, which is why the
  // text must be upper-cased first.
  std::string_view letters() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= 'A' && text_[pos_] <= 'Z')
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                                                      "MAY",       "JUNE",     "JULY",     "AUGUST",
                                                      "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};
constexpr std::array<std::string_view, 7> kWeekdays = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                                       "FRIDAY", "SATURDAY", "SUNDAY"};

// A month or weekday written as its three-letter abbreviation or its full name.
template <std::size_t N>
int nameIndex(std::string_view word, const std::array<std::string_view, N>& names) {
  // The result is zero-based: "JUN" and "JUNE" both give 5, while another shortening such as
  // "TUES" gives -1.
  for (std::size_t i = 0; i < N; ++i) {
    if (word == names[i] || (word.size() == 3 && names[i].substr(0, 3) == word)) return static_cast<int>(i);
  }
  // "SEPT" is common enough to accept.
  if (N == 12 && word == "SEPT") return 8;
  return -1;
}

// "+0200", "-05:00", "+02", "+2": an offset in seconds east of UTC.
bool numericOffset(Scanner& s, int& offsetSeconds) {
  // Kept so that a failure also gives back the sign, leaving the scanner where the caller had it.
  std::size_t start = s.position();
  int sign = 0;
  if (s.literal('+')) {
    sign = 1;
  } else if (s.literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0, minutes = 0, digits = 0;
  if (!s.number(1, 4, hours, &digits)) {
    s.reset(start);
    return false;
  }
  // The digit count tells the forms apart. "+0530" is read as the number 530, which splits into 30
  // minutes and 5 hours; three digits could be split in two ways and are refused.
  if (digits == 4) {
    minutes = hours % 100;
    hours /= 100;
  } else if (digits == 3) {
    s.reset(start);
    return false;
  } else if (s.literal(':')) {
    if (!s.number(2, 2, minutes)) {
      s.reset(start);
      return false;
    }
  }
  if (hours > 23 || minutes > 59) {
    s.reset(start);
    return false;
  }
  // The sign covers the whole sum: "-05:30" gives -(18000 + 1800) = -19800.
  offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

struct NamedZone {
  std::string_view name;
  int offsetHours;
};
// Zone names whose meaning is not in doubt; ambiguous ones (IST, CST in Asia) are read the way
// feeds use them, as North American zones.
constexpr NamedZone kZones[] = {
    {"GMT", 0},   {"UT", 0},   {"UTC", 0},  {"Z", 0},     {"EST", -5},  {"EDT", -4},  {"CST", -6},
    {"CDT", -5},  {"MST", -7}, {"MDT", -6}, {"PST", -8},  {"PDT", -7},  {"AKST", -9}, {"AKDT", -8},
    {"HST", -10}, {"WET", 0},  {"WEST", 1}, {"BST", 1},   {"CET", 1},   {"CEST", 2},  {"MET", 1},
    {"MEST", 2},  {"EET", 2},  {"EEST", 3}, {"MSK", 3},   {"JST", 9},   {"KST", 9},   {"AEST", 10},
    {"AEDT", 11}, {"ACST", 9}, {"AWST", 8}, {"NZST", 12}, {"NZDT", 13},
};

// The "zzz" field: a zone name, a numeric offset, or a name with an offset ("GMT+02:00").
bool zone(Scanner& s, int& offsetSeconds) {
  std::size_t start = s.position();
  if (numericOffset(s, offsetSeconds)) return true;
  std::string_view name = s.letters();
  if (name.empty()) return false;
  for (const auto& z : kZones) {
    if (z.name == name) {
      offsetSeconds = z.offsetHours * 3600;
      // Only these three names may carry an offset, which then replaces their zero: "GMT+02:00"
      // gives 7200. After another name, as in "EST-0500", the offset stays unread and the caller's
      // end check refuses the text.
      if (name == "GMT" || name == "UT" || name == "UTC") {
        int extra = 0;
        if (numericOffset(s, extra)) offsetSeconds = extra;
      }
      return true;
    }
  }
  s.reset(start);
  return false;
}

// The digit count decides, not the value: "02" becomes 2002, but "0002" stays the year 2.
int fullYear(int year, int digits) {
  // Two-digit years come from old RFC 822 writers; read them in the window 1950..2049.
  if (digits == 2) return year < 50 ? 2000 + year : 1900 + year;
  return year;
}

enum class Weekday { required, absent };
enum class Seconds { required, absent };
enum class Zone { required, absent };

// One RFC 822 layout: [EEE, ]d MMM yyyy HH:mm[:ss][ zzz], the whole text consumed.
std::optional<Date> parseRFC822Layout(std::string_view text, Weekday weekday, Seconds seconds,
                                      Zone zoneField) {
  Scanner s(text);
  s.skipSpaces();
  if (weekday == Weekday::required) {
    // The weekday must be a known name but is not compared with the date.
    if (nameIndex(s.letters(), kWeekdays) < 0) return std::nullopt;
    s.skipSpaces();
    if (!s.literal(',')) return std::nullopt;
    s.skipSpaces();
  }
  int day = 0, year = 0, yearDigits = 0, hour = 0, minute = 0, second = 0, offset = 0;
  if (!s.number(1, 2, day)) return std::nullopt;
  // "19 May 2002" and the common "19-May-2002".
  if (!s.skipSpaces() && !s.literal('-')) return std::nullopt;
  int month = nameIndex(s.letters(), kMonths);
  if (month < 0) return std::nullopt;
  if (!s.skipSpaces() && !s.literal('-')) return std::nullopt;
  if (!s.number(2, 4, year, &yearDigits) || yearDigits == 3) return std::nullopt;
  if (!s.skipSpaces()) return std::nullopt;
  if (!s.number(1, 2, hour) || !s.literal(':') || !s.number(2, 2, minute)) return std::nullopt;
  // When the layout has no seconds, second keeps its 0.
  if (seconds == Seconds::required && (!s.literal(':') || !s.number(2, 2, second))) return std::nullopt;
  if (zoneField == Zone::required) {
    // The result is ignored, so a zone may follow the time directly, as in "12:00:00+0200".
    s.skipSpaces();
    if (!zone(s, offset)) return std::nullopt;
  }
  s.skipSpaces();
  // This check keeps the layouts apart: a layout without a zone reads "12:00:00 GMT" up to the
  // name and must fail there instead of dropping the zone.
  if (!s.atEnd()) return std::nullopt;
  // nameIndex counts from 0, hence the + 1. Without a zone the offset is still 0, so the time is
  // taken as UTC.
  return Date::fromComponents(fullYear(year, yearDigits), month + 1, day, hour, minute, second, 0, offset);
}

std::optional<Date> parseRFC822(std::string_view upper) {
  // A comma anywhere makes the weekday mandatory; without one the text must start with the day
  // number.
  Weekday weekday = upper.find(',') != std::string_view::npos ? Weekday::required : Weekday::absent;
  const std::pair<Seconds, Zone> layouts[] = {{Seconds::required, Zone::required},
                                              {Seconds::absent, Zone::required},
                                              {Seconds::required, Zone::absent},
                                              {Seconds::absent, Zone::absent}};
  for (auto [seconds, zoneField] : layouts) {
    if (auto date = parseRFC822Layout(upper, weekday, seconds, zoneField)) return date;
  }
  return std::nullopt;
}

enum class Fraction { required, absent };

// One RFC 3339 layout: yyyy-MM-ddTHH:mm:ss[.SSS][ZZZ], the whole text consumed.
std::optional<Date> parseRFC3339Layout(std::string_view text, Fraction fraction, Zone zoneField) {
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, offset = 0;
  if (!s.number(4, 4, year) || !s.literal('-') || !s.number(2, 2, month) || !s.literal('-') ||
      !s.number(2, 2, day) || !s.literal('T') || !s.number(2, 2, hour) || !s.literal(':') ||
      !s.number(2, 2, minute) || !s.literal(':') || !s.number(2, 2, second)) {
    return std::nullopt;
  }
  if (fraction == Fraction::required) {
    if (!s.literal('.')) return std::nullopt;
    // Any number of fraction digits; milliseconds are kept, the rest is dropped.
    int digits = 0, value = 0;
    while (!s.atEnd() && std::isdigit(static_cast<unsigned char>(text[s.position()]))) {
      // Digits after the third are stepped over without being added, so a long fraction cannot
      // overflow the value.
      if (digits < 3) value = value * 10 + (text[s.position()] - '0');
      ++digits;
      s.reset(s.position() + 1);
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" gives 5, then 50, then 500, while
    // ".123456" has already stopped at 123.
    for (int i = digits; i < 3; ++i)
      value *= 10;
    millisecond = value;
  }
  // Zone names are not tried here; "Z" arrives already rewritten as a numeric offset.
  if (zoneField == Zone::required && !numericOffset(s, offset)) return std::nullopt;
  if (!s.atEnd()) return std::nullopt;
  return Date::fromComponents(year, month, day, hour, minute, second, millisecond, offset);
}

// A day without a time, yyyy-MM-dd, as RSS 1.0 feeds often write dc:date: its midnight in UTC.
std::optional<Date> parseDayOnly(std::string_view text) {
  Scanner s(text);
  int year = 0, month = 0, day = 0;
  if (!s.number(4, 4, year) || !s.literal('-') || !s.number(2, 2, month) || !s.literal('-') ||
      !s.number(2, 2, day) || !s.atEnd())
    return std::nullopt;
  return Date::fromComponents(year, month, day, 0, 0, 0);
}

// Dates longer than this are not dates; refusing them early keeps hostile text cheap.
constexpr std::size_t kMaxDateLength = 128;

std::optional<Date> parseRFC3339(std::string_view upper) {
  if (upper.size() == 10) return parseDayOnly(upper);
  // Every 'Z' becomes "-0000", then the colons from index 20 on are dropped ("+02:00" becomes
  // "+0200"). Dates are short, so this happens in a buffer on the stack.
  std::array<char, kMaxDateLength * 5> buffer;
  std::size_t size = 0;
  for (char c : upper) {
    if (c == 'Z') {
      std::memcpy(buffer.data() + size, "-0000", 5);
      size += 5;
    } else {
      buffer[size++] = c;
    }
  }
  if (size > 20) {
    std::size_t kept = 20;
    for (std::size_t i = 20; i < size; ++i) {
      if (buffer[i] != ':') buffer[kept++] = buffer[i];
    }
    size = kept;
  }
  std::string_view text(buffer.data(), size);
  const std::pair<Fraction, Zone> layouts[] = {{Fraction::absent, Zone::required},
                                               {Fraction::required, Zone::required},
                                               {Fraction::absent, Zone::absent}};
  for (auto [fraction, zoneField] : layouts) {
    if (auto date = parseRFC3339Layout(text, fraction, zoneField)) return date;
  }
  return std::nullopt;
}

// The upper-cased text, in a buffer on the stack.
struct UpperText {
  // The text must be at most kMaxDateLength bytes, since the loop writes without a bounds check;
  // both callers test that first.
  explicit UpperText(std::string_view text) : size(text.size()) {
    for (std::size_t i = 0; i < size; ++i) {
      char c = text[i];
      // Only ASCII letters change, whatever the locale; other bytes are copied as they are.
      buffer[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  std::string_view view() const { return std::string_view(buffer.data(), size); }
  std::array<char, kMaxDateLength> buffer;
  std::size_t size;
};

// `count` decimal digits at `at` of text (which is long enough), as a number.
bool fixedDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    auto digit = static_cast<unsigned>(text[i] - '0');
    if (digit > 9) return false;
    value = value * 10 + static_cast<int>(digit);
  }
  return true;
}

// The form nearly every feed writes, yyyy-MM-ddTHH:mm:ss then Z or +HH:mm / -HH:mm, read in one
// pass; the general reading below gives the same date for it, so anything else (fractions, other
// offsets, a bad field) is left to that. A date is read per item, and the general reading costs
// about ten times as much.
std::optional<Date> commonRFC3339(std::string_view text) {
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  auto digits = [&text](std::size_t at, std::size_t count, int& value) {
    return fixedDigits(text, at, count, value);
  };
  int year, month, day, hour, minute, second, offset = 0;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
    return std::nullopt;
  if (text.size() == 20) {
    if (text[19] != 'Z' && text[19] != 'z') return std::nullopt;
  } else {
    int offsetHours, offsetMinutes;
    if ((text[19] != '+' && text[19] != '-') || !digits(20, 2, offsetHours) || text[22] != ':' ||
        !digits(23, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
      return std::nullopt;
    offset = (text[19] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  }
  return Date::fromComponents(year, month, day, hour, minute, second, 0, offset);
}

// The RFC 822 form most feeds write, "Sun, 19 May 2002 15:21:36 +0000" or "... GMT", read in one
// pass like the common RFC 3339 form above; the general reading gives the same date for it.
std::optional<Date> commonRFC822(std::string_view text) {
  if (text.size() != 29 && text.size() != 31) return std::nullopt;
  auto digits = [&text](std::size_t at, std::size_t count, int& value) {
    return fixedDigits(text, at, count, value);
  };
  auto name = [&text](std::size_t at, const auto& names) {
    char upper[3];
    for (std::size_t i = 0; i < 3; ++i) {
      char c = text[at + i];
      upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return nameIndex(std::string_view(upper, 3), names);
  };
  int day, year, hour, minute, second, offset = 0;
  if (name(0, kWeekdays) < 0 || text[3] != ',' || text[4] != ' ' || !digits(5, 2, day) || text[7] != ' ')
    return std::nullopt;
  int month = name(8, kMonths);
  if (month < 0 || text[11] != ' ' || !digits(12, 4, year) || text[16] != ' ' || !digits(17, 2, hour) ||
      text[19] != ':' || !digits(20, 2, minute) || text[22] != ':' || !digits(23, 2, second) ||
      text[25] != ' ')
    return std::nullopt;
  if (text.size() == 29) {
    if (text.substr(26) != "GMT") return std::nullopt;
  } else {
    int hours, minutes;
    if ((text[26] != '+' && text[26] != '-') || !digits(27, 2, hours) || !digits(29, 2, minutes) ||
        hours > 23 || minutes > 59)
      return std::nullopt;
    offset = (text[26] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  return Date::fromComponents(year, month + 1, day, hour, minute, second, 0, offset);
}

}  // namespace

std::optional<Date> dateFromRFC822String(std::string_view text) {
  if (auto date = commonRFC822(text)) return date;
  if (text.empty() || text.size() > kMaxDateLength) return std::nullopt;
  UpperText upper(text);
  if (auto date = parseRFC822(upper.view())) return date;
  return parseRFC3339(upper.view());
}

std::optional<Date> dateFromRFC3339String(std::string_view text) {
  if (auto date = commonRFC3339(text)) return date;
  if (text.empty() || text.size() > kMaxDateLength) return std::nullopt;
  UpperText upper(text);
  if (auto date = parseRFC3339(upper.view())) return date;
  return parseRFC822(upper.view());
}

}  // namespace feed
