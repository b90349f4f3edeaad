/*
 * Pins down the exact wording of the status texts, for the state of an episode and for failures,
 * pauses and offline copies. Most checks are tables of an input and its expected text. The episode
 * states are given the current time as an argument, so a countdown is tested without waiting.
 * Errors are first reduced to a short plain reason, which the feed and download lines then build
 * on. The date test changes the process-wide time zone, so it calls tzset for every case and once
 * more at the end.
 */
#include "KQStatusText.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <ctime>
#include <string>

#include "KQEpisodeState.h"
#include "TestSupport.h"
#include "feed/FeedParser.h"
#include "http/URLError.h"

namespace {

using foundation::Error;

TEST(KQEpisodeStateTest, EachStateReadsAsTheRowShowsIt) {
  using std::chrono::milliseconds;
  // A fixed moment an hour after the clock's epoch, which leaves room for a retry time that is
  // already past.
  const auto now = KQEpisodeState::Clock::time_point{} + std::chrono::hours(1);
  // Turns a remaining wait into a state: the state holds the moment of the next attempt, and
  // text() works out what is left from `now`.
  auto retryingIn = [&](milliseconds left) {
    return KQEpisodeState::retrying(now + left, "could not connect");
  };
  struct Case {
    KQEpisodeState state;
    std::string text;
  };
  // Percentages are cut, not rounded: 1.2 of 3.1 MB is 38.7 and reads 38, 150 of 240 kB is 62.5
  // and reads 62. Units are decimal, and the total picks the unit for both numbers, hence 0.4/31
  // MB. One decimal is shown below 10 and none from there on; 9,960,000 bytes would round to 10.0
  // and so read 10 MB. A negative count of stored bytes leaves just the mark, and a negative
  // download count reads as 0 B.
  const Case kCases[] = {
      {{}, ""},
      {KQEpisodeState::downloading(1'200'000, 3'100'000), "38 %  1.2/3.1 MB"},
      {KQEpisodeState::downloading(400'000, 31'000'000), "1 %  0.4/31 MB"},
      {KQEpisodeState::downloading(0, 3'100'000), "0 %  0.0/3.1 MB"},
      {KQEpisodeState::downloading(3'100'000, 3'100'000), "100 %  3.1/3.1 MB"},
      // A server that sends more than it said never reads over 100 %.
      {KQEpisodeState::downloading(4'000'000, 3'100'000), "100 %  4.0/3.1 MB"},
      {KQEpisodeState::downloading(150'000, 240'000), "62 %  150/240 kB"},
      // Unknown (or zero) size: the bytes so far.
      {KQEpisodeState::downloading(1'200'000, -1), "1.2 MB"},
      {KQEpisodeState::downloading(999, 0), "999 B"},
      {KQEpisodeState::downloading(-1, -1), "0 B"},
      {KQEpisodeState::stored(31'000'000), "\u2713 31 MB"},
      {KQEpisodeState::stored(9'960'000), "\u2713 10 MB"},
      {KQEpisodeState::stored(4'700'000'000), "\u2713 4.7 GB"},
      {KQEpisodeState::stored(-1), "\u2713"},
      {KQEpisodeState::failed(), "failed"},
      {KQEpisodeState::paused("no space"), "paused: no space"},
      {KQEpisodeState::paused(""), "paused"},
      // The user's pause says how far the download came.
      {KQEpisodeState::suspended(150'000, 600'000), "paused  25 %  150/600 kB"},
      {KQEpisodeState::suspended(1'200'000, -1), "paused  1.2 MB"},
      {KQEpisodeState::suspended(0, 3'100'000), "paused  0 %  0.0/3.1 MB"},
      {KQEpisodeState::queued(), "queued"},
      // The wait counts down in whole seconds, rounded up; a due attempt just says retrying.
      {retryingIn(milliseconds(8000)), "retrying in 8 s"},
      {retryingIn(milliseconds(7200)), "retrying in 8 s"},
      {retryingIn(milliseconds(300'000)), "retrying in 300 s"},
      {retryingIn(milliseconds(1)), "retrying in 1 s"},
      {retryingIn(milliseconds(0)), "retrying"},
      {retryingIn(milliseconds(-3000)), "retrying"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The first argument says whether the screen can show UTF-8.
    EXPECT_EQ(c.state.text(true, now), c.text);
    // For a screen without UTF-8 the check mark is a word; every text is ASCII.
    std::string ascii = c.state.text(false, now);
    // Both bounds are needed: a byte of a UTF-8 sequence is negative where char is signed and
    // above 0x7e where it is not.
    EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
        << ascii;
  }
  EXPECT_EQ(KQEpisodeState::stored(31'000'000).text(false), "ok 31 MB");
  EXPECT_EQ(KQEpisodeState::stored(-1).text(false), "ok");
}

// The reason must be short and free of library detail, and the feed line must not repeat itself:
// "cannot load the feed: HTTP status 404" is cut to "HTTP status 404" before the line's own
// beginning is added.
TEST(KQStatusTextTest, FailuresAreToldInPlainWords) {
  const std::string search = "https://itunes.apple.com/search?term=x";
  struct Case {
    const char* name;
    foundation::ErrorRef error;
    std::string reason;
    std::string feedText;
  };
  // The host is named where the failure concerns reaching or trusting it, with the port if the
  // address has one: feeds.example:8443, but plain itunes.apple.com. Redirect, address and header
  // failures go without it, though their errors carry an address too. Details after the short
  // reason are dropped, "HTTP 410" is brought to the same form as the feed's status, and a null
  // error still gives a reason.
  const Case kCases[] = {
      {"unknown host",
       http::makeURLError(Error::cannotFindHost, "host not found: h", "https://feeds.example:8443/f"),
       "host not found", "Could not load the feed: host not found (feeds.example:8443)"},
      {"refused",
       http::makeURLError(Error::cannotConnectToHost, "could not connect", "https://127.0.0.1:9/f"),
       "could not connect", "Could not load the feed: could not connect (127.0.0.1:9)"},
      {"untrusted", http::makeURLError(Error::serverCertificateUntrusted, "certificate not trusted", search),
       "certificate not trusted", "Could not load the feed: certificate not trusted (itunes.apple.com)"},
      {"timed out", http::makeURLError(Error::timedOut, "timed out", ""), "timed out",
       "Could not load the feed: timed out"},
      {"feed status",
       Error::make(Error::kFeedDomain, static_cast<long>(feed::FeedErrorCode::httpStatus),
                   "cannot load the feed: HTTP status 404"),
       "HTTP status 404", "Could not load the feed: HTTP status 404"},
      {"download status", Error::make(Error::kURLDomain, Error::badServerResponse, "HTTP 410"),
       "HTTP status 410", "Could not load the feed: HTTP status 410"},
      {"not a feed",
       Error::make(Error::kFeedDomain, static_cast<long>(feed::FeedErrorCode::notAFeed),
                   "the root element is not rss, rdf:RDF or feed"),
       "the root element is not rss, rdf:RDF or feed",
       "Could not load the feed: the root element is not rss, rdf:RDF or feed"},
      {"full disk",
       Error::make(Error::kPOSIXDomain, ENOSPC, "no space left on device while writing the download"),
       "no space left", "Could not load the feed: no space left"},
      {"redirect loop",
       http::makeURLError(Error::httpTooManyRedirects,
                          "too many redirects from h: Maximum (10) redirects followed", "https://h/f"),
       "too many redirects", "Could not load the feed: too many redirects"},
      {"redirect to file:",
       http::makeURLError(Error::unsupportedURL, "unsupported scheme (only http and https are allowed) for h",
                          "https://h/f"),
       "unsupported address", "Could not load the feed: unsupported address"},
      {"huge header",
       http::makeURLError(Error::cannotParseResponse, "header too large from h: Rejected 204800 bytes header",
                          "https://h/f"),
       "header too large", "Could not load the feed: header too large"},
      {"no error", nullptr, "unknown error", "Could not load the feed: unknown error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plainReasonForError(c.error), c.reason);
    EXPECT_EQ(feedFailedText(c.error), c.feedText);
  }
  EXPECT_EQ(searchFailedText("host not found", "itunes.apple.com"),
            "Search failed: host not found (itunes.apple.com)");
  EXPECT_EQ(noPodcastsFoundText("zzzz"), "No podcasts found for 'zzzz'");
  // Cases are picked by position: 2 is the untrusted certificate and 7 the full disk. A row added
  // before them shifts these numbers.
  EXPECT_EQ(downloadFailedText("Episode 12", kCases[2].error),
            "Download of 'Episode 12' failed: certificate not trusted \u2014 Enter retries");
  // A full disk has a sentence of its own, without the offer to retry.
  EXPECT_EQ(downloadFailedText("Episode 12", kCases[7].error), "No space left for 'Episode 12'");
  // A pause keeps the bytes: it is not told as a failure.
  EXPECT_EQ(downloadPausedText("Episode 12", kCases[7].error), "No space left for 'Episode 12'");
  EXPECT_EQ(downloadPausedText("Episode 12", Error::make(Error::kPOSIXDomain, EACCES, "permission denied")),
            "Download of 'Episode 12' paused: permission denied \u2014 Enter retries");
  // A title from a feed is cut: the line is one row.
  std::string longTitle(5000, 'x');
  // The reason is passed here as ready text instead of an error. The limit is in bytes and covers
  // the whole line, not only the title.
  EXPECT_LT(downloadFailedText(longTitle, "HTTP status 404").size(), 200u);
}

// The copy's date is told in the local time of the zone TZ names (POSIX zone rules, so that no
// time zone database is needed).
TEST(KQStatusTextTest, TheOfflineLineTellsTheCopysDateInLocalTime) {
  // The components are in UTC, as the first case shows, where the zone UTC0 gives back the same
  // hour.
  auto at = [](int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return *foundation::Date::fromComponents(year, month, day, hour, minute, second, ms);
  };
  struct Case {
    const char* zone;
    foundation::Date date;
    std::string text;
  };
  // In POSIX zone rules the sign counts westward: CET-1 is one hour ahead of UTC, so 15:02 reads
  // 16:02, and EST5 is five hours behind, so 00:30 on 1 January reads 19:30 the day before. In
  // July the CEST rule adds a second hour, taking 08:59 to 10:59; the 59 seconds are dropped, not
  // rounded up. The last date is half a second before 1970: rounding towards zero would give 1
  // January 1970 00:00.
  const Case kCases[] = {
      {"UTC0", at(2026, 12, 24, 15, 2, 40), "24 Dec 2026 15:02"},
      {"CET-1", at(2026, 12, 24, 15, 2, 40), "24 Dec 2026 16:02"},
      // Summer time where the zone has it.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 7, 1, 8, 59, 59), "1 Jul 2026 10:59"},
      // Back across the new year, and a day of one digit with the minutes padded.
      {"EST5", at(2027, 1, 1, 0, 30, 0), "31 Dec 2026 19:30"},
      {"UTC0", at(2026, 3, 5, 9, 7, 0), "5 Mar 2026 09:07"},
      // Before 1970 the second is rounded down, not towards zero.
      {"UTC0", at(1969, 12, 31, 23, 59, 59, 500), "31 Dec 1969 23:59"},
  };
  // The C library may keep the zone it read earlier, so tzset has to follow each change of TZ. The
  // call after the loop does the same once the last override has gone out of scope, so that later
  // tests do not run in the zone of the last case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    testsupport::ScopedEnv zone("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(shortLocalDateText(c.date), c.text);
    EXPECT_EQ(offlineCopyText(c.date), "Offline: showing the copy of " + c.text);
  }
  ::tzset();
  // Without a known date the line still says that a copy is shown.
  EXPECT_EQ(offlineCopyText(std::nullopt), "Offline: showing the kept copy");
}

}  // namespace
