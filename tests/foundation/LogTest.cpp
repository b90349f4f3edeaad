/*
 * Logs through NSLog and checks the two places a line arrives at: the lines a LogCapture collects
 * and the log file inside a ScopedContainer. Each test sets up its container before it logs or
 * asks for Log::filePath(). The checks cover placeholder formatting, the escaping and cutting of
 * argument text, a FIFO in place of the log file, and calls from several threads at once.
 */
#include "foundation/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Error.h"

namespace {

using foundation::Log;
using foundation::LogCapture;

TEST(LogTest, FormatsObjectsStringsAndNumbers) {
  testsupport::ScopedContainer container;
  LogCapture capture;
  auto error = foundation::Error::make(foundation::Error::kCocoaDomain, 516, "file exists");
  foundation::NSLog("Unable to move temporary file to destination. %@, %@", error, error->userInfo());
  foundation::NSLog("%s",
                    "-[KQViewController URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]");
  foundation::NSLog("%d of %lld, 100%%", 3, static_cast<long long>(7));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Unable to move temporary file to destination. Error Domain=NSCocoaErrorDomain Code=516 \"file "
            "exists\", "
            "{\"NSLocalizedDescription\":\"file exists\"}");
  EXPECT_EQ(lines[1], "-[KQViewController URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]");
  EXPECT_EQ(lines[2], "3 of 7, 100%");

  // Each call is one timestamped line in the container's log file.
  auto file = testsupport::readFile(Log::filePath());
  EXPECT_NE(file.find("] 3 of 7, 100%\n"), std::string::npos);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
}

// Whatever stands at the log's name (a FIFO would hold the first line for ever), lines are still
// captured, and the thing at the name is left as it is.
TEST(LogTest, ALogPathThatIsNoRegularFileNeverHoldsALine) {
  testsupport::ScopedContainer container;
  // mkfifo creates no parent directories, so the log directory has to exist first, and the FIFO
  // has to be in place before the first line is logged.
  ASSERT_TRUE(foundation::makeDirectories(foundation::Container::logsPath()));
  ASSERT_EQ(::mkfifo(Log::filePath().c_str(), 0600), 0);
  LogCapture capture;
  ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(Log::filePath(), [] {
    foundation::NSLog("first");
    foundation::NSLog("second");
  }));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second"}));
  struct stat st {};
  ASSERT_EQ(::lstat(Log::filePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(LogTest, OutsideTextIsEscapedAndCut) {
  testsupport::ScopedContainer container;
  LogCapture capture;
  foundation::NSLog("date %@ did not parse", std::string("\x1b]0;pwn\x07\nforged line"));
  foundation::NSLog("%@", std::string(100000, 'x'));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "date \\x1b]0;pwn\\x07\\nforged line did not parse");
  // The ellipsis that marks the cut is three bytes in UTF-8, so the line may come out slightly
  // longer than the field bound.
  EXPECT_LE(lines[1].size(), Log::kMaxFieldBytes + 8);
  EXPECT_NE(lines[1].find("…"), std::string::npos);
}

TEST(LogTest, EscapesC1AndBidiControlsButNotOtherCharacters) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case kCases[] = {
      {"a\xC2\x85"
       "b\xC2\x9F",
       "a\\u0085b\\u009f"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6x\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066x\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},
      // Neighbours of the escaped ranges, and other text, stay as they are.
      {"\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA caf\xC3\xA9 \xD8\x9B",
       "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA caf\xC3\xA9 \xD8\x9B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged);
    testsupport::ScopedContainer container;
    LogCapture capture;
    foundation::NSLog("%@", c.text);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], c.logged);
  }
}

TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
  testsupport::ScopedContainer container;
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop variable changes while earlier
  // threads are still running.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        foundation::NSLog("thread %d line %d %@", t, i, std::string(300, 'a' + t));
    });
  for (auto& thread : threads)
    thread.join();
  auto file = testsupport::readFile(Log::filePath());
  std::size_t lines = 0, start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    std::string_view line(file.data() + start, end - start);
    // Each message ends in 300 copies of its thread's letter, so a mixed tail means that two lines
    // ran into each other. The line must have at least 300 bytes, since the subtraction is
    // unsigned and would wrap.
    auto tail = line.substr(line.size() - 300);
    EXPECT_EQ(tail, std::string(300, tail[0]));
  }
  // Four threads log 200 lines each, so a lost or broken line shows in the count even when the
  // tails look right.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
