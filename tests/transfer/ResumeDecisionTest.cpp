/*
 * Pins how an interrupted download goes on once the server has answered. decideResume weighs the
 * stored state (bytes on disk, full size, validators) against the answer's status and headers, and
 * picks append, store, complete, restart, retry or fail. The other tests cover the pieces around
 * it: the bounded Retry-After, the strict Content-Range parser and the choice of the If-Range
 * validator. The tests are tables of plain values, with no network or files.
 */
#include "transfer/ResumeDecision.h"

#include <gtest/gtest.h>

namespace {

using transfer::ResumeAction;
using transfer::ResumeAnswer;
using transfer::ResumeState;

TEST(ResumeDecisionTest, OnlyTheSameVersionContinuingAtTheOffsetIsAppended) {
  // The first 100000 of 600000 bytes are on disk, so the matching continuation is "bytes
  // 100000-599999/600000": it starts at the offset, ends at total minus one and carries 500000
  // bytes.
  const ResumeState v1{100000, 600000, "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  const ResumeState lastModifiedOnly{100000, 600000, "", "Mon, 01 Jan 2024 00:00:00 GMT"};
  // A weak ETag cannot vouch for identical bytes, so a resume from this state rests on the date,
  // as it does for the state with no ETag.
  const ResumeState weakETag{100000, 600000, "W/\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  // -1 stands for a size the server has not told.
  const ResumeState unknownSize{100000, -1, "\"v1\"", ""};
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  struct Case {
    const char* name;
    ResumeState state;
    ResumeAnswer answer;
    ResumeAction action;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"206 of the same version",
       v1,
       {206, 500000, "bytes 100000-599999/600000", "\"v1\"", lm, ""},
       ResumeAction::append,
       600000},
      {"206 of another version (If-Range ignored)",
       v1,
       {206, 500000, "bytes 100000-599999/600000", "\"v2\"", lm, ""},
       ResumeAction::restart,
       -1},
      {"206 without the ETag it was asked with",
       v1,
       {206, 500000, "bytes 100000-599999/600000", "", lm, ""},
       ResumeAction::restart,
       -1},
      {"206 with a changed Last-Modified",
       v1,
       {206, 500000, "bytes 100000-599999/600000", "\"v1\"", "Tue, 02 Jan 2024 00:00:00 GMT", ""},
       ResumeAction::restart,
       -1},
      {"206 by Last-Modified",
       lastModifiedOnly,
       {206, 500000, "bytes 100000-599999/600000", "", lm, ""},
       ResumeAction::append,
       600000},
      {"206 by Last-Modified, another date",
       lastModifiedOnly,
       {206, 500000, "bytes 100000-599999/600000", "", "Tue, 02 Jan 2024 00:00:00 GMT", ""},
       ResumeAction::restart,
       -1},
      {"206 by Last-Modified when the stored ETag was weak",
       weakETag,
       {206, 500000, "bytes 100000-599999/600000", "W/\"v1\"", lm, ""},
       ResumeAction::append,
       600000},
      {"206 at another start",
       v1,
       {206, 500000, "bytes 0-599999/600000", "\"v1\"", lm, ""},
       ResumeAction::restart,
       -1},
      {"206 with another total",
       v1,
       {206, 500000, "bytes 100000-699999/700000", "\"v1\"", lm, ""},
       ResumeAction::restart,
       -1},
      {"206 with an unknown total when the size is known",
       v1,
       {206, 500000, "bytes 100000-599999/*", "\"v1\"", lm, ""},
       ResumeAction::restart,
       -1},
      {"206 with an unknown total, size unknown too",
       unknownSize,
       {206, -1, "bytes 100000-599999/*", "\"v1\"", "", ""},
       ResumeAction::append,
       -1},
      {"206 without Content-Range", v1, {206, 500000, "", "\"v1\"", lm, ""}, ResumeAction::restart, -1},
      {"206 with several ranges",
       v1,
       {206, 500000, "bytes 100000-1,2-599999/600000", "\"v1\"", lm, ""},
       ResumeAction::restart,
       -1},
      {"200 replaces the bytes on disk",
       v1,
       {200, 700000, "", "\"v2\"", lm, ""},
       ResumeAction::store,
       700000},
      {"200 without a size", v1, {200, -1, "", "", "", ""}, ResumeAction::store, -1},
      {"416 naming the bytes on disk",
       {600000, 600000, "\"v1\"", ""},
       {416, 0, "bytes */600000", "\"v1\"", "", ""},
       ResumeAction::complete,
       600000},
      {"416 of another version",
       {600000, 600000, "\"v1\"", ""},
       {416, 0, "bytes */600000", "\"v2\"", "", ""},
       ResumeAction::restart,
       -1},
      {"416 without a validator",
       {600000, 600000, "\"v1\"", ""},
       {416, 0, "bytes */600000", "", "", ""},
       ResumeAction::restart,
       -1},
      {"416 after the remote file shrank",
       {150000, -1, "\"v1\"", ""},
       {416, 0, "bytes */100000", "\"v1\"", "", ""},
       ResumeAction::restart,
       -1},
      {"416 without Content-Range",
       {600000, 600000, "\"v1\"", ""},
       {416, 0, "", "\"v1\"", "", ""},
       ResumeAction::restart,
       -1},
      {"416 with nothing on disk",
       {0, -1, "", ""},
       {416, 0, "bytes */0", "", "", ""},
       ResumeAction::restart,
       -1},
      {"503 is retried", v1, {503, 10, "", "", "", "7"}, ResumeAction::retry, -1},
      {"429 is retried", v1, {429, 10, "", "", "", ""}, ResumeAction::retry, -1},
      {"404 fails", v1, {404, 10, "", "", "", ""}, ResumeAction::fail, -1},
      {"204 fails", v1, {204, 0, "", "", "", ""}, ResumeAction::fail, -1},
      {"304 fails", v1, {304, 0, "", "\"v1\"", "", ""}, ResumeAction::fail, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = transfer::decideResume(c.state, c.answer);
    // Compared by name so that a mismatch prints words instead of enum numbers.
    EXPECT_EQ(transfer::resumeActionName(decision.action), transfer::resumeActionName(c.action));
    // The expected size counts for the three actions that keep or store bytes; there -1 means the
    // size is still unknown. For restart, retry and fail the -1 in the table is not compared, but
    // a reason has to be given.
    if (c.action == ResumeAction::append || c.action == ResumeAction::store ||
        c.action == ResumeAction::complete) {
      EXPECT_EQ(decision.expected, c.expected);
    } else {
      EXPECT_FALSE(decision.reason.empty());
    }
  }
}

TEST(ResumeDecisionTest, RetryAfterIsReadAsSecondsAndBounded) {
  const ResumeState state{};
  struct Case {
    const char* header;
    std::optional<std::int64_t> seconds;
  };
  // Plain digits are accepted; signs, fractions and HTTP dates give no value. 9999999999 fits 64
  // bits and is cut to a day, 86400 seconds, while 99999999999999999999 overflows them and counts
  // as unreadable, not as a long wait.
  const Case cases[] = {{"7", 7},
                        {"0", 0},
                        {"", std::nullopt},
                        {"-5", std::nullopt},
                        {"+5", std::nullopt},
                        {"3.5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"9999999999", 24 * 60 * 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto decision = transfer::decideResume(state, {503, -1, "", "", "", c.header});
    ASSERT_EQ(decision.action, ResumeAction::retry);
    // Has to hold before retryAfter is dereferenced below.
    ASSERT_EQ(decision.retryAfter.has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ(decision.retryAfter->count(), *c.seconds);
    }
  }
}

TEST(ResumeDecisionTest, ContentRangeIsParsedStrictly) {
  struct Case {
    const char* text;
    std::optional<transfer::ContentRange> range;
  };
  // -1 marks the part given as "*"; a header with both parts unknown says nothing and is refused.
  // The last position has to lie below the total: "0-0/1" is a whole file of one byte, but
  // "0-1000/1000" is refused because byte 999 is the last of 1000. The unit is matched without
  // regard to case, yet a sign or a trailing space spoils the header.
  const Case cases[] = {
      {"bytes 100-199/1000", transfer::ContentRange{100, 199, 1000}},
      {"BYTES 0-0/1", transfer::ContentRange{0, 0, 1}},
      {"bytes */1000", transfer::ContentRange{-1, -1, 1000}},
      {"bytes 5-9/*", transfer::ContentRange{5, 9, -1}},
      {"bytes */*", std::nullopt},
      {"bytes 9-5/1000", std::nullopt},
      {"bytes 0-1000/1000", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 1-+5/10", std::nullopt},
      {"bytes 1-5/10 ", std::nullopt},
      {"items 1-5/10", std::nullopt},
      {"bytes 1-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = transfer::parseContentRange(c.text);
    ASSERT_EQ(range.has_value(), c.range.has_value());
    // Both sides are empty here, as the assertion above has shown, so there are no fields to
    // compare.
    if (!range) continue;
    EXPECT_EQ(range->first, c.range->first);
    EXPECT_EQ(range->last, c.range->last);
    EXPECT_EQ(range->total, c.range->total);
  }
}

TEST(ResumeDecisionTest, IfRangeCarriesAStrongETagElseTheDate) {
  // The strong ETag wins even when a date is known, as the more exact of the two. A weak one is
  // passed over for the date, and with no date either the result is empty, leaving nothing to make
  // the range conditional on.
  EXPECT_EQ(transfer::ifRangeValidator("\"a\"", "date"), "\"a\"");
  EXPECT_EQ(transfer::ifRangeValidator("W/\"a\"", "date"), "date");
  EXPECT_EQ(transfer::ifRangeValidator("W/\"a\"", ""), "");
  EXPECT_EQ(transfer::ifRangeValidator("", ""), "");
}

}  // namespace
