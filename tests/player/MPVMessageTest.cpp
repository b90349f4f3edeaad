/*
 * Checks on literal input, with no player or socket involved, the two stages that turn mpv's IPC
 * bytes into messages. LineSplitter collects bytes in whatever pieces they arrive and hands out
 * whole lines up to a bound; readMPVMessage turns one such line into a typed message or an error.
 * The tests exercise the stages separately, so a failure points at one of them.
 */
#include "player/detail/MPVMessage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using player::detail::LineSplitter;
using player::detail::MPVMessage;
using player::detail::readMPVMessage;

TEST(MPVMessageTest, ReadsTheWatchedPropertiesAndTheEndAndLetsEverythingElsePass) {
  struct Case {
    const char* line;
    MPVMessage::Kind kind;
    // Shared by time-pos and duration, with the kind telling them apart. Empty means no value was
    // given, which is not the same as 0.
    std::optional<double> seconds;
    std::optional<bool> paused;
    const char* reason;
    const char* fileError;
  };
  using Kind = MPVMessage::Kind;
  // The volume row carries text as its data and must still pass as other: the type of data matters
  // only for a watched name.
  const Case kCases[] = {
      {R"({"event":"property-change","id":1,"name":"time-pos","data":12.500000})",
       Kind::timePosition,
       12.5,
       {},
       "",
       ""},
      {R"({"event":"property-change","id":1,"name":"time-pos","data":7})",
       Kind::timePosition,
       7.0,
       {},
       "",
       ""},
      // Before the file is loaded mpv has no position: the member is left out, or null.
      {R"({"event":"property-change","id":1,"name":"time-pos"})", Kind::timePosition, {}, {}, "", ""},
      {R"({"event":"property-change","id":2,"name":"duration","data":null})", Kind::duration, {}, {}, "", ""},
      {R"({"event":"property-change","id":2,"name":"duration","data":42.25})",
       Kind::duration,
       42.25,
       {},
       "",
       ""},
      {R"({"event":"property-change","id":3,"name":"pause","data":true})", Kind::pause, {}, true, "", ""},
      {R"({"event":"end-file","reason":"eof","playlist_entry_id":1})", Kind::endFile, {}, {}, "eof", ""},
      {R"({"event":"end-file","reason":"error","playlist_entry_id":1,"file_error":"loading failed"})",
       Kind::endFile,
       {},
       {},
       "error",
       "loading failed"},
      {R"({"request_id":0,"error":"success"})", Kind::other, {}, {}, "", ""},
      {R"({"event":"seek"})", Kind::other, {}, {}, "", ""},
      {R"({"event":"property-change","id":9,"name":"volume","data":"loud"})", Kind::other, {}, {}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto message = readMPVMessage(c.line);
    // An ASSERT because the checks below dereference the message, which a failed result does not
    // have.
    ASSERT_TRUE(message) << message.error()->description();
    EXPECT_EQ(message->kind, c.kind);
    EXPECT_EQ(message->seconds, c.seconds);
    EXPECT_EQ(message->paused, c.paused);
    EXPECT_EQ(message->reason, c.reason);
    EXPECT_EQ(message->fileError, c.fileError);
  }
}

TEST(MPVMessageTest, ALineThatIsNoMessageOrAWatchedMemberOfTheWrongKindIsAnError) {
  // Three groups: text that is no JSON object (one row lacks only its closing brace), a needed
  // member missing or of the wrong type, and the byte 0xFF, which never occurs in UTF-8. A pause
  // of 1 is not taken for true.
  const std::string kCases[] = {
      "",
      "garbage",
      "[1,2]",
      "12.5",
      R"({"event":"property-change","name":"time-pos","data":12.5)",
      R"({"event":5})",
      R"({"event":"property-change","name":"time-pos","data":"12.5"})",
      R"({"event":"property-change","name":"duration","data":[1]})",
      R"({"event":"property-change","name":"pause","data":1})",
      R"({"event":"property-change","data":1})",
      R"({"event":"end-file"})",
      R"({"event":"end-file","reason":"error","file_error":3})",
      "{\"event\":\"end-file\",\"reason\":\"e\xff\"}",
  };
  for (const auto& line : kCases) {
    SCOPED_TRACE(line);
    auto message = readMPVMessage(line);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error()->code(), EPROTO);
  }
}

TEST(MPVMessageTest, LinesAreCutHoweverTheBytesArriveAndALineOverTheBoundEndsTheStream) {
  const std::string kStream = "first\n\nthird line\n";
  const std::vector<std::string> kLines = {"first", "", "third line"};
  // In chunks of 3 the second piece is "st\n" and the third "\nth", so the empty line spans two
  // appends; the full size delivers three lines at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, kStream.size()}) {
    SCOPED_TRACE(chunk);
    LineSplitter splitter(10);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < kStream.size(); at += chunk) {
      splitter.append(std::string_view(kStream).substr(at, chunk));
      LineSplitter::Status status;
      // One append may complete several lines, so next() is called until it has no more.
      while ((status = splitter.next(line)) == LineSplitter::Status::line)
        lines.push_back(line);
      // Byte by byte, "third line" is pending at exactly 10 bytes before its newline comes, and
      // that is not yet too long.
      ASSERT_EQ(status, LineSplitter::Status::needMore);
    }
    EXPECT_EQ(lines, kLines);
  }

  struct Case {
    const char* name;
    std::string stream;
  };
  const Case kOver[] = {
      {"an ended line one byte over", std::string(11, 'x') + "\nok\n"},
      {"a line that never ends", std::string(11, 'x')},
  };
  for (const auto& c : kOver) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(10);
    std::string line;
    splitter.append(c.stream);
    EXPECT_EQ(splitter.next(line), LineSplitter::Status::tooLong);
    // Nothing after it is read.
    splitter.append("later\n");
    // In the first case "ok" would fit the bound, yet the splitter must not resume at a later
    // newline.
    EXPECT_EQ(splitter.next(line), LineSplitter::Status::tooLong);
  }
  // A line of exactly the bound is a line.
  LineSplitter splitter(10);
  std::string line;
  splitter.append(std::string(10, 'y') + "\n");
  // Eleven bytes went in: the newline does not count towards the bound.
  ASSERT_EQ(splitter.next(line), LineSplitter::Status::line);
  EXPECT_EQ(line, std::string(10, 'y'));
}

}  // namespace
