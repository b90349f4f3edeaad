/*
 * Checks that the two parsers, one per family of date text, return the right instant and refuse
 * what is no date. Tables drive the work: a row is parsed, reduced to whole seconds since 1970 and
 * compared with a reference instant in May 2002. Two further tables carry no expected values;
 * their texts are parsed in two spellings of one meaning, and the results must match. The
 * remaining tests cover milliseconds, a very long text and concurrent calls. The tests share
 * constants and no mutable state, so they can run in any order.
 */
#include "feed/FeedDate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using foundation::Date;

// An absent date stays absent, so one comparison covers both a refusal and an instant. The
// division drops milliseconds: the row with .250 gives 1021821696250 / 1000 = 1021821696, the same
// as the row without a fraction.
std::optional<std::int64_t> seconds(std::optional<Date> date) {
  if (!date) return std::nullopt;
  return date->millisecondsSince1970() / 1000;
}

// 2002-05-19 15:21:36 UTC
constexpr std::int64_t kExample = 1021821696;
// 2002-05-19 00:00:00 UTC
constexpr std::int64_t kDay = kExample - (15 * 3600 + 21 * 60 + 36);

// Selects the parser a row calls first. A row whose text belongs to the other family therefore
// tests that parser's fallback.
enum class First { rfc822, rfc3339 };

// A row with nullopt in seconds must be refused. The text is a view of a string literal, which
// outlives the table.
struct Case {
  std::string_view text;
  First first;
  std::optional<std::int64_t> seconds;
};

// A zone is taken off the local time to reach UTC: 17:21:36 at +0200 and 10:21:36 at EST, five
// hours behind, are both 15:21:36. A time without seconds counts as second 0, hence kExample - 36.
TEST(FeedDateTest, ReadsTheLayoutsOfBothFamilies) {
  const Case kCases[] = {
      // The same instant in every accepted form.
      {"Sun, 19 May 2002 15:21:36 GMT", First::rfc822, kExample},
      {"2002-05-19T15:21:36Z", First::rfc3339, kExample},
      {"2002-05-19T17:21:36+02:00", First::rfc3339, kExample},
      {"19 May 2002 15:21", First::rfc822, kExample - 36},  // no weekday, no zone: GMT
      {"Sun, 19 May 2002 15:21:36", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21 GMT", First::rfc822, kExample - 36},
      {"Sun, 19 May 2002 15:21", First::rfc822, kExample - 36},
      {"19 May 2002 15:21:36 GMT", First::rfc822, kExample},
      {"19 May 2002 15:21:36", First::rfc822, kExample},
      {"sun, 19 may 2002 15:21:36 gmt", First::rfc822, kExample},  // upper-cased first
      {"Sunday, 19 May 2002 15:21:36 GMT", First::rfc822, kExample},
      {"Sun, 19 May 02 15:21:36 GMT", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21:36 +0000", First::rfc822, kExample},
      {"Sun, 19 May 2002 17:21:36 +0200", First::rfc822, kExample},
      {"Sun, 19 May 2002 10:21:36 -05:00", First::rfc822, kExample},
      {"Sun, 19 May 2002 17:21:36 GMT+02:00", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21:36 UT", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21:36 UTC", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21:36 Z", First::rfc822, kExample},
      {"Sun, 19 May 2002 10:21:36 EST", First::rfc822, kExample},
      {"Sun, 19 May 2002 11:21:36 EDT", First::rfc822, kExample},
      {"Sun, 19 May 2002 09:21:36 CST", First::rfc822, kExample},
      {"Sun, 19 May 2002 10:21:36 CDT", First::rfc822, kExample},
      {"Sun, 19 May 2002 08:21:36 MST", First::rfc822, kExample},
      {"Sun, 19 May 2002 09:21:36 MDT", First::rfc822, kExample},
      {"Sun, 19 May 2002 07:21:36 PST", First::rfc822, kExample},
      {"Sun, 19 May 2002 08:21:36 PDT", First::rfc822, kExample},
      {"2002-05-19T15:21:36", First::rfc3339, kExample},
      {"2002-05-19T15:21:36.250Z", First::rfc3339, kExample},
      {"2002-05-19T10:21:36-05:00", First::rfc3339, kExample},
      {"2002-05-19t15:21:36z", First::rfc3339, kExample},
      // Each family falls back to the other. The RFC 3339 attempt removes the colons from index 20
      // on ("15:21:36" would become "15:2136"), which must not reach the RFC 822 attempt after it.
      {"2002-05-19T15:21:36Z", First::rfc822, kExample},
      {"Sun, 19 May 2002 15:21:36 GMT", First::rfc3339, kExample},
      {"19 May 2002 15:21:36 Z", First::rfc3339, kExample},
      // Nothing that is not a date.
      {"", First::rfc822, std::nullopt},
      {"yesterday", First::rfc822, std::nullopt},
      {"Sun, 30 Feb 2002 15:21:36 GMT", First::rfc822, std::nullopt},
      {"Sun, 19 May 99999 15:21:36 GMT", First::rfc822, std::nullopt},
      {"Sun, 19 May 2002 15:21:36 +2400", First::rfc822, std::nullopt},
      {"Sun, 19 May 2002 25:21:36 GMT", First::rfc822, std::nullopt},
      {"Sun, 19 Mai 2002 15:21:36 GMT", First::rfc822, std::nullopt},
      {"2002-05-19T15:21:36Q", First::rfc3339, std::nullopt},
      {"2002-13-19T15:21:36Z", First::rfc3339, std::nullopt},
      // A day alone is its midnight in UTC, in both families.
      {"2002-05-19", First::rfc3339, kDay},
      {"2002-05-19", First::rfc822, kDay},
      {"2002-02-30", First::rfc3339, std::nullopt},
      {"2002-5-19", First::rfc3339, std::nullopt},
      {"02002-05-19", First::rfc3339, std::nullopt},
      {"2002-05-19T", First::rfc3339, std::nullopt},
      {"2002-05-1x", First::rfc3339, std::nullopt},
      {"2002/05/19", First::rfc3339, std::nullopt},
  };
  for (const auto& c : kCases) {
    // The rows share one assertion, so the trace is what names the text that failed.
    SCOPED_TRACE(std::string(c.text));
    auto date =
        c.first == First::rfc822 ? feed::dateFromRFC822String(c.text) : feed::dateFromRFC3339String(c.text);
    EXPECT_EQ(seconds(date), c.seconds);
  }
}

TEST(FeedDateTest, KeepsMilliseconds) {
  // The two digits .25 are a decimal fraction, a quarter of a second, so they must become 250 ms
  // and not 25. Formatting pads them back to three digits.
  auto date = feed::dateFromRFC3339String("2002-05-19T15:21:36.25Z");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->millisecondsSince1970(), kExample * 1000 + 250);
  EXPECT_EQ(date->iso8601(), "2002-05-19T15:21:36.250Z");
}

// The common form is read by a shortcut; with a zero fraction added the same text takes the
// general way, which must agree, also on what it refuses.
TEST(FeedDateTest, TheCommonRFC3339FormReadsAsTheGeneralOne) {
  // Valid and invalid texts are mixed on purpose, as the two ways must also refuse alike: 2021 has
  // no 29 February, for example. The extreme zones cross a day: midnight at -23:59 on 1 January
  // 1970 is 86340 seconds after the epoch.
  const char* const kTexts[] = {
      "2002-05-19T15:21:36Z",      "2002-05-19t15:21:36z",      "2024-02-29T23:59:59+23:59",
      "1970-01-01T00:00:00-23:59", "2002-05-19T17:21:36+02:00", "2002-05-19T10:21:36-05:00",
      "2021-02-29T00:00:00Z",      "2002-13-19T15:21:36Z",      "2002-05-19T24:00:00Z",
      "2002-05-19T15:21:36+24:00", "2002-05-19T15:21:36+02:60", "2002-05-19T15:21:36+0200",
      "2002-05-19 15:21:36Z",      "2002-05-1aT15:21:36Z",      "0000-01-01T00:00:00Z",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    std::string general(text);
    // Date and time fill indexes 0 to 18, so the search starts at 19; from 0 it would take a
    // hyphen of the date for the sign of a zone. "2002-05-19T17:21:36+02:00" becomes
    // "2002-05-19T17:21:36.000+02:00".
    std::size_t zone = general.find_first_of("Zz+-", 19);
    // A text without a zone must end the test here, because insert() throws on npos.
    ASSERT_NE(zone, std::string::npos);
    general.insert(zone, ".000");
    auto quick = feed::dateFromRFC3339String(text);
    auto slow = feed::dateFromRFC3339String(general);
    // Fatal on a mismatch, so that slow is dereferenced below only when it holds a date as well.
    ASSERT_EQ(quick.has_value(), slow.has_value());
    if (quick) {
      EXPECT_EQ(quick->millisecondsSince1970(), slow->millisecondsSince1970());
    }
  }
  // Two ways that are wrong alike would still agree, so one text is tied to a known instant.
  EXPECT_EQ(seconds(feed::dateFromRFC3339String("2002-05-19T17:21:36+02:00")), kExample);
}

// The same for the common RFC 822 form: a space after it sends the text the general way.
TEST(FeedDateTest, TheCommonRFC822FormReadsAsTheGeneralOne) {
  // Near misses of the common form, some valid and some not. The one-digit day is padded with a
  // second space, which keeps the text at the 29 characters of its neighbours.
  const char* const kTexts[] = {
      "Sun, 19 May 2002 15:21:36 GMT",   "sun, 19 may 2002 15:21:36 GMT",   "Wed, 29 Feb 2024 23:59:59 +2359",
      "Thu, 01 Jan 1970 00:00:00 -2359", "Sun, 19 May 2002 17:21:36 +0200", "Fri, 29 Feb 2021 00:00:00 GMT",
      "Sun, 32 May 2002 15:21:36 GMT",   "Sun, 19 Mai 2002 15:21:36 GMT",   "Xyz, 19 May 2002 15:21:36 GMT",
      "Sun, 19 May 2002 24:00:00 GMT",   "Sun, 19 May 2002 15:21:36 +2400", "Sun, 19 May 2002 15:21:36 +0060",
      "Sun, 19 May 2002 15:21:36 gmt",   "Sun, 19 May 2002 15:21:36 EST",   "Sun,  9 May 2002 15:21:36 GMT",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto quick = feed::dateFromRFC822String(text);
    auto slow = feed::dateFromRFC822String(std::string(text) + " ");
    ASSERT_EQ(quick.has_value(), slow.has_value());
    if (quick) {
      EXPECT_EQ(quick->millisecondsSince1970(), slow->millisecondsSince1970());
    }
  }
  EXPECT_EQ(seconds(feed::dateFromRFC822String("Sun, 19 May 2002 17:21:36 +0200")), kExample);
}

TEST(FeedDateTest, RefusesHugeTextCheaply) {
  // 1 << 20 is 1,048,576 digits with no separator, which fits no layout of either family.
  std::string huge(1 << 20, '9');
  EXPECT_FALSE(feed::dateFromRFC822String(huge));
  EXPECT_FALSE(feed::dateFromRFC3339String(huge));
}

TEST(FeedDateTest, IsSafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The workers only count mismatches, and the main thread judges the total once. That makes 4 *
  // 2000 * 2 = 16,000 parses against a known instant.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (seconds(feed::dateFromRFC822String("Sun, 19 May 2002 15:21:36 GMT")) != kExample) ++wrong;
        if (seconds(feed::dateFromRFC3339String("2002-05-19T17:21:36+02:00")) != kExample) ++wrong;
      }
    });
  }
  // Joining comes before the count is read and before it goes out of scope, since the workers hold
  // it by reference. Destroying a thread that is still joinable would end the program.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
