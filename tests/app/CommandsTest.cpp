/*
 * Checks which command lines runTidewellCommand answers itself and which it hands on. Each test
 * passes its arguments through run(), whose result is 0 for success, 2 for a usage error and no
 * value when the toolkit should launch. An application without a delegate shows that the interface
 * was not started.
 */
#include "Commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "ui/Application.h"

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  // The application object is shared by the whole process, so it is reset on both sides of a test
  // to keep a delegate from leaking into the next.
  CommandsTest() { ui::Application::sharedApplication()->resetForTesting(); }
  ~CommandsTest() override { ui::Application::sharedApplication()->resetForTesting(); }
  std::optional<int> run(std::vector<std::string> args) {
    args.insert(args.begin(), "tidewell");
    std::vector<char*> argv;
    // Pointers are taken only after the insert, which may move the strings. The closing null is
    // not counted: run({"--help"}) passes an argc of 2.
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    return runTidewellCommand(static_cast<int>(args.size()), argv.data());
  }
};

}  // namespace

TEST_F(CommandsTest, HelpAndVersionAreAnsweredBeforeTheToolkitStarts) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: tidewell"), std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tidewell 0.1.0\n");
  EXPECT_FALSE(ui::Application::sharedApplication()->delegate());
}

TEST_F(CommandsTest, ParseFeedRunsTheFeedCommand) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("feed.xml"), "<rss><channel><item><title>A</title></item></channel></rss>");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto status = run({"parse-feed", dir.file("feed.xml")});
  // Both captures end before the status is checked, so that a failure can print the error text.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(out.find("\"title\":\"A\""), std::string::npos) << out;
  EXPECT_FALSE(ui::Application::sharedApplication()->delegate());  // no delegate, no interface
}

TEST_F(CommandsTest, NothingAndTheToolkitsLaunchAreLeftToTheToolkit) {
  // The last case lacks the identifier after the option, and is still handed on rather than
  // reported as an error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--background-events", "org.tidewell.Tidewell.BackgroundSession"}, {"--background-events"}}) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.front());
    EXPECT_EQ(run(args), std::nullopt);
  }
}

TEST_F(CommandsTest, AnUnknownCommandOrOptionIsAUsageErrorThatPointsToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first argument decides the error, whatever follows it, and a mere prefix such as "parse"
  // is not accepted. In the last case control bytes must come out as visible escapes, so that the
  // message cannot drive the terminal.
  const Case kCases[] = {
      {{"--frobnicate"}, "tidewell: unknown option '--frobnicate'\n"},
      {{"-x", "search"}, "tidewell: unknown option '-x'\n"},
      {{"serach", "term"}, "tidewell: unknown command 'serach'\n"},
      {{"parse"}, "tidewell: unknown command 'parse'\n"},
      {{"\x1b]0;title\x07"}, "tidewell: unknown command '\\x1b]0;title\\x07'\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.args), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error + "Try 'tidewell --help'.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(ui::Application::sharedApplication()->delegate());
  }
}
