// End-to-end tests of the real tidewell binary in tmux against the local HTTPS server: the
// screen is read with capture-pane, keys are sent with send-keys, and the files in Episodes are
// compared with what the server sent. Skipped when tmux is missing.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TestServer.h"
#include "TestSupport.h"
#include "TmuxSession.h"
#include "foundation/Digest.h"
#include "foundation/URL.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace {

using testsupport::haveTmux;
using testsupport::runShell;
using testsupport::shellQuoted;
using testsupport::TmuxSession;

// The episode's file name, as the application makes it, written out here on purpose: the stored
// files' names must not change by accident.
std::string episodeFileName(const std::string& stem, const std::string& extension, const std::string& url) {
  return stem + "-" + foundation::sha256Hex(url, 16) + extension;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The bar's colour in a capture with escapes: true colour, or the 256-colour index nearest to
// RGB 173, 226, 142 (the 6x6x6 cube's 151 = 175, 215, 175 or 150 = 175, 215, 135).
bool showsBarColour(const std::string& screen) {
  // The leading 48 selects a background colour, so text merely written in the same colour does not
  // count as a bar.
  return contains(screen, "48;2;173;226;142") || contains(screen, "48;5;150") ||
         contains(screen, "48;5;151") || contains(screen, "48;5;149");
}

class AppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server_.isRunning()) << server_.startError();
    home_ = dir_.path() + "/home";
  }
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"TIDEWELL_HOME", home_},
            {"TIDEWELL_CA_FILE", server_.caFile()},
            {"TIDEWELL_SEARCH_HOST", "127.0.0.1:" + std::to_string(server_.port())},
            {"TERM", "xterm-256color"},
            {"COLORTERM", "truecolor"},
            {"TIDEWELL_TRANSFER_IDLE_MS", "5000"}};
  }
  void serveFeed(const std::string& path, const std::string& body) {
    testserver::TestServer::Fixture fixture;
    fixture.body = body;
    fixture.contentType = "application/rss+xml";
    server_.setFixture(path, fixture);
  }
  std::string episodesPath() const { return home_ + "/Documents/Episodes"; }
  // Stores the podcast record the search screen would, before the application starts.
  void storePodcast(const std::string& name, const std::string& feedURL) {
    testsupport::ScopedEnv home("TIDEWELL_HOME", home_);
    foundation::UserDefaults::resetStandardUserDefaults();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(foundation::makeObject({{"collectionName", foundation::Value::string(name)},
                                                {"artistName", foundation::Value::string("Someone")},
                                                {"feedUrl", foundation::Value::string(feedURL)}}),
                        "KQPodcast");
    ASSERT_TRUE(defaults->synchronize());
    foundation::UserDefaults::resetStandardUserDefaults();
  }
  void TearDown() override {
    if (HasFailure())
      std::printf("--- the application's log:\n%s",
                  testsupport::readFile(home_ + "/Library/Logs/tidewell.log").c_str());
  }

  testsupport::TempDir dir_;
  testserver::TestServer server_;
  std::string home_;
};

// Titles are inserted as they are, so they must not contain markup characters. Every item gets the
// same date, and the length of 1 is not the real size of the media.
std::string feedWith(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>F</title>";
  for (const auto& [title, rawURL] : items) {
    std::string url;
    // The media URLs carry queries such as "size=400000&seed=31", and a bare ampersand would make
    // the XML malformed. Only the feed has the escaped form; the parser gives back the original
    // URL, which the file name depends on.
    for (char c : rawURL)
      url += c == '&' ? std::string("&amp;") : std::string(1, c);
    xml += "<item><title>" + title +
           "</title><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate><enclosure url=\"" + url +
           "\" type=\"audio/mpeg\" length=\"1\"/></item>";
  }
  return xml + "</channel></rss>";
}

}  // namespace

TEST_F(AppEndToEndTest, TheStoredPodcastsEpisodesAreListedOnScreen) {
  serveFeed("/feed.xml", feedWith({{"Tidal notes", server_.url("/media/a.mp3")},
                                   {"Harbour lights", server_.url("/media/b.mp3")}}));
  storePodcast("Sea Stories", server_.url("/feed.xml"));
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  std::string screen = tmux.screenShowing("Harbour lights", std::chrono::seconds(20));
  EXPECT_TRUE(contains(screen, "Sea Stories")) << screen;
  EXPECT_TRUE(contains(screen, "Tidal notes")) << screen;
  EXPECT_TRUE(contains(screen, "2002-05-19 15:21:36 +0000")) << screen;
  EXPECT_LT(screen.find("Tidal notes"), screen.find("Harbour lights"));
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

// Left goes up to the library; Enter on another podcast makes it current and shows its episodes.
TEST_F(AppEndToEndTest, LeftShowsTheLibraryAndEnterOpensAnotherPodcast) {
  serveFeed("/sea.xml", feedWith({{"Harbour lights", server_.url("/media/a.mp3")}}));
  serveFeed("/night.xml",
            "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Night Shift</title><item>"
            "<title>Moon tide</title><pubDate>Mon, 19 May 2003 15:21:36 GMT</pubDate><enclosure url=\"" +
                server_.url("/media/m.mp3") + "\" type=\"audio/mpeg\" length=\"1\"/></item></channel></rss>");
  storePodcast("Sea Stories", server_.url("/sea.xml"));
  std::string command;
  for (const auto& [name, value] : environment())
    command += name + "=" + shellQuoted(value) + " ";
  int status = -1;
  runShell(command + shellQuoted(TIDEWELL_APP_BINARY) + " follow " + shellQuoted(server_.url("/night.xml")) +
               " >/dev/null 2>&1",
           &status);
  ASSERT_EQ(status, 0);
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  tmux.screenShowing("Harbour lights", std::chrono::seconds(20));
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  tmux.sendKeys("Left");
  std::string screen = tmux.screenShowing("Night Shift", std::chrono::seconds(10));
  EXPECT_TRUE(contains(screen, "Library")) << screen;
  EXPECT_TRUE(contains(screen, "Sea Stories")) << screen;
  // The newest latest episode first: Night Shift above the current podcast, whose row is marked
  // and highlighted.
  EXPECT_LT(screen.find("Night Shift"), screen.find("Sea Stories")) << screen;
  tmux.sendKeys("Up");
  tmux.sendKeys("Enter");
  screen = tmux.screenShowing("Moon tide", std::chrono::seconds(20));
  EXPECT_FALSE(contains(screen, "Harbour lights")) << screen;
  EXPECT_FALSE(contains(screen, "Library")) << screen;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

TEST_F(AppEndToEndTest, InTheCLocaleTheScreenIsDrawnInASCII) {
  serveFeed("/feed.xml", feedWith({{"Caf\xC3\xA9 \xE2\x80\x94 notes", server_.url("/media/a.mp3")},
                                   {"Harbour lights", server_.url("/media/b.mp3")}}));
  storePodcast("Sea Stories", server_.url("/feed.xml"));
  auto env = environment();
  env.emplace_back("LC_ALL", "C");
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
  std::string screen = tmux.screenShowing("Harbour lights", std::chrono::seconds(20));
  EXPECT_TRUE(contains(screen, ">Cafe - notes")) << screen;
  for (char c : screen)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << screen;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

TEST_F(AppEndToEndTest, ADownloadEndingAfterQuitIsStoredByTheHeadlessRelaunch) {
  constexpr std::size_t kSize = 400000;
  std::string media = server_.url("/media/late.mp3?size=" + std::to_string(kSize) + "&seed=31&rate=200000");
  serveFeed("/late.xml", feedWith({{"Late tide", media}}));
  {
    testsupport::ScopedEnv home("TIDEWELL_HOME", home_);
    foundation::UserDefaults::resetStandardUserDefaults();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(
        foundation::makeObject({{"collectionName", foundation::Value::string("Late Show")},
                                {"feedUrl", foundation::Value::string(server_.url("/late.xml"))}}),
        "KQPodcast");
    ASSERT_TRUE(defaults->synchronize());
    foundation::UserDefaults::resetStandardUserDefaults();
  }
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Late tide"); },
                                 std::chrono::seconds(20)));
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  tmux.sendKeys("Enter");
  testsupport::eventually([&] { return server_.requestCount("/media/late.mp3") > 0; },
                          std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_GE(server_.requestCount("/media/late.mp3"), 1u);
  ASSERT_TRUE(tmux.quit(std::chrono::seconds(10)));

  // Nobody starts Tidewell again: the transfer service wakes it headless for the finished
  // download, and that launch moves the file into place and ends.
  std::string file = episodesPath() + "/" + episodeFileName("late", ".mp3", media);
  testsupport::eventually([&] { return std::filesystem::exists(file); }, std::chrono::seconds(40),
                          std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(testsupport::readFile(file), testserver::TestServer::mediaBytes(31, 0, kSize));
  std::string log;
  auto headlessEnded = [&] {
    log = testsupport::readFile(home_ + "/Library/Logs/tidewell.log");
    int status = 0;
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    runShell("pgrep -f -- 'tidewell --background-event[s]' >/dev/null", &status);
    return contains(log, "--background-events") && status == 1;
  };
  EXPECT_TRUE(
      testsupport::eventually(headlessEnded, std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << log;
  // It ended because the handler was called, not at its time limit.
  EXPECT_FALSE(contains(log, "were not handled in time")) << log;
}

TEST_F(AppEndToEndTest, SearchPickDownloadQuitAndFindBothFilesWhole) {
  constexpr std::size_t kFirstSize = 300000;
  constexpr std::size_t kSecondSize = 600000;
  std::string first =
      server_.url("/media/first.mp3?size=" + std::to_string(kFirstSize) + "&seed=21&rate=100000");
  std::string second =
      server_.url("/media/second.mp3?size=" + std::to_string(kSecondSize) + "&seed=22&rate=150000");
  serveFeed("/sea.xml", feedWith({{"First tide", first}, {"Second tide", second}}));
  server_.setSearchResult("harbour",
                          R"({"resultCount":1,"results":[{"wrapperType":"track",)"
                          R"("collectionName":"Harbour Radio","artistName":"Pilot Crew","feedUrl":")" +
                              server_.url("/sea.xml") + R"("}]})");
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  std::string screen;
  auto showing = [&](const std::string& needle) {
    return tmux.waitForScreen(
        [&](const std::string& text) {
          screen = text;
          return contains(text, needle);
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(showing("Search")) << screen;
  tmux.sendText("/");
  ASSERT_TRUE(showing("Esc Cancel")) << screen;
  tmux.sendText("harbour");
  ASSERT_TRUE(showing("Pilot Crew")) << screen;
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  // A scroll takes the keyboard down; Enter then picks the highlighted result.
  tmux.sendKeys("Down");
  tmux.sendKeys("Enter");
  ASSERT_TRUE(showing("Second tide")) << screen;
  EXPECT_TRUE(contains(screen, "Harbour Radio")) << screen;
  EXPECT_TRUE(contains(screen, "First tide")) << screen;

  // Tap the first episode and watch its bar grow.
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  tmux.sendKeys("Enter");
  EXPECT_TRUE(tmux.waitForScreen(showsBarColour, std::chrono::seconds(20), true)) << tmux.capture(true);
  std::string firstFile = episodesPath() + "/" + episodeFileName("first", ".mp3", first);
  std::string secondFile = episodesPath() + "/" + episodeFileName("second", ".mp3", second);
  testsupport::eventually([&] { return std::filesystem::exists(firstFile); }, std::chrono::seconds(30),
                          std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(firstFile));

  // Start the second and quit while it runs.
  tmux.sendKeys("Down");
  tmux.sendKeys("Enter");
  testsupport::eventually([&] { return server_.requestCount("/media/second.mp3") > 0; },
                          std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_GE(server_.requestCount("/media/second.mp3"), 1u);
  ASSERT_TRUE(tmux.quit(std::chrono::seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(secondFile));

  // The transfer service goes on; the next start shows the podcast again and the file arrives,
  // moved either by the headless relaunch or by this start.
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  ASSERT_TRUE(showing("Second tide")) << screen;
  testsupport::eventually([&] { return std::filesystem::exists(secondFile); }, std::chrono::seconds(40),
                          std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(secondFile));
  EXPECT_EQ(testsupport::readFile(firstFile), testserver::TestServer::mediaBytes(21, 0, kFirstSize));
  EXPECT_EQ(testsupport::readFile(secondFile), testserver::TestServer::mediaBytes(22, 0, kSecondSize));
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

namespace {

// make demo's script runs on a build tree of links to this build's programs.
void linkDemoBuildTree(const std::string& build) {
  for (auto [place, binary] : {std::pair{"tools/testserver/tidewell-testserver", TIDEWELL_TESTSERVER_BINARY},
                               std::pair{"tools/demo/tidewell-demo-catalog", TIDEWELL_DEMO_CATALOG_BINARY},
                               std::pair{"app/tidewell", TIDEWELL_APP_BINARY}}) {
    std::filesystem::path link = std::filesystem::path(build) / place;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(binary, link);
  }
}

// Runs the demo script in a shell in `tmux` (the transfer service idles for two seconds); true
// once Tidewell shows its search screen. The shell prints DEMO-EXIT-<status> when the script ends.
bool startDemo(TmuxSession& tmux, const std::string& build) {
  if (!tmux.start({{"TERM", "xterm-256color"}, {"TIDEWELL_TRANSFER_IDLE_MS", "2000"}}, "/bin/sh"))
    return false;
  tmux.sendText(std::string(TIDEWELL_DEMO_SCRIPT) + " " + build + "; echo DEMO-EXIT-$?");
  tmux.sendKeys("Enter");
  return tmux.waitForScreen([](const std::string& text) { return contains(text, "Search"); },
                            std::chrono::seconds(20));
}

// The local server the demo starts must outlive Tidewell while the transfer service still
// downloads from it.
TEST(DemoScriptTest, TheServerStaysUpForADownloadStillRunningAtQuitAndThenStops) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  int status = 0;
  runShell("command -v flock >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "flock is not installed";
  testsupport::TempDir build;
  linkDemoBuildTree(build.path());
  std::string demo = build.path() + "/demo";
  TmuxSession tmux(build.path() + "/tmux.sock");
  ASSERT_TRUE(startDemo(tmux, build.path())) << tmux.capture();
  // Pick the first podcast of a search, then download its first episode (several seconds at the
  // demo's pace) and quit at once.
  tmux.sendText("/");
  tmux.sendText("harbour");
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Harbour Lights"); },
                                 std::chrono::seconds(20)))
      << tmux.capture();
  tmux.sendKeys("Down");
  tmux.sendKeys("Enter");
  ASSERT_TRUE(tmux.waitForScreen(
      [](const std::string& text) {
        return !contains(text, "Esc Cancel") && contains(text, "Harbour Lights");
      },
      std::chrono::seconds(20)))
      << tmux.capture();
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  tmux.sendKeys("Enter");
  // Under way: the row's bar has begun.
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return showsBarColour(text); },
                                 std::chrono::seconds(10), true))
      << tmux.capture();
  tmux.sendText("q");
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "DEMO-EXIT-0"); },
                                 std::chrono::seconds(10)))
      << tmux.capture();
  EXPECT_TRUE(contains(tmux.capture(), "the local server stays up")) << tmux.capture();
  // The download ends whole after the quit, from the server that is still there.
  std::string episodes = demo + "/home/Documents/Episodes";
  auto stored = [&] {
    std::error_code error;
    return std::filesystem::exists(episodes, error) && !std::filesystem::is_empty(episodes, error);
  };
  EXPECT_TRUE(testsupport::eventually(stored, std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << testsupport::readFile(demo + "/home/Library/Logs/tidewell.log");
  // Then the service ends (two seconds idle here) and the server with it.
  std::string pid = testsupport::readFile(demo + "/server.pid");
  auto serverGone = [&] { return !std::filesystem::exists(demo + "/server.pid"); };
  EXPECT_TRUE(testsupport::eventually(serverGone, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << "server " << pid << " still up";
}

// A server pid left by an earlier run that ended badly may name another process by now: the demo
// stops only its own server, and leaves no pid behind once its server has stopped.
TEST(DemoScriptTest, APidLeftByAnEarlierRunIsStoppedOnlyWhenItIsStillTheDemoServer) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TempDir build;
  linkDemoBuildTree(build.path());
  std::string demo = build.path() + "/demo";
  std::filesystem::create_directories(demo);
  int status = 0;
  std::string other = runShell("sleep 120 >/dev/null 2>&1 & echo $!", &status);
  while (!other.empty() && other.back() == '\n')
    other.pop_back();
  ASSERT_FALSE(other.empty());
  testsupport::writeFile(demo + "/server.pid", other + "\n");

  TmuxSession tmux(build.path() + "/tmux.sock");
  ASSERT_TRUE(startDemo(tmux, build.path())) << tmux.capture();
  tmux.sendText("q");
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "DEMO-EXIT-0"); },
                                 std::chrono::seconds(10)))
      << tmux.capture();
  EXPECT_EQ(::kill(std::stoi(other), 0), 0) << "the demo stopped process " << other;
  // The server stays while the transfer service the start woke runs (two seconds idle here).
  auto serverGone = [&] { return !std::filesystem::exists(demo + "/server.pid"); };
  EXPECT_TRUE(testsupport::eventually(serverGone, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << tmux.capture();
  EXPECT_EQ(::kill(std::stoi(other), 0), 0) << "the demo stopped process " << other;
  runShell("kill " + other + " 2>/dev/null");
}

}  // namespace

namespace {

// The screen's last row, the status line, trimmed.
std::string statusLine(const std::string& screen) {
  std::string text = screen;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  auto start = text.rfind('\n');
  std::string last = start == std::string::npos ? text : text.substr(start + 1);
  auto first = last.find_first_not_of(' ');
  auto end = last.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : last.substr(first, end - first + 1);
}

// The screen row holding `needle`, or an empty string.
std::string lineWith(const std::string& screen, const std::string& needle) {
  auto at = screen.find(needle);
  if (at == std::string::npos) return {};
  auto start = screen.rfind('\n', at);
  auto end = screen.find('\n', at);
  return screen.substr(
      start == std::string::npos ? 0 : start + 1,
      end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

class AppStatusLineTest : public AppEndToEndTest {
 protected:
  // Waits until the status line reads `expected`; the last screen in `screen_`.
  bool statusLineReads(TmuxSession& tmux, const std::string& expected) {
    return tmux.waitForScreen(
        [&](const std::string& text) {
          screen_ = text;
          return statusLine(text) == expected;
        },
        std::chrono::seconds(20));
  }
  // Starts the application with the shell script `script` as its player on a list of one
  // episode, "Played tide", and presses p on it once the list is drawn.
  void startAndPlay(TmuxSession& tmux, const std::string& script) {
    serveFeed("/play.xml", feedWith({{"Played tide", playedMedia()}}));
    storePodcast("Play Show", server_.url("/play.xml"));
    std::string player = dir_.path() + "/player";
    testsupport::writeFile(player, script);
    std::filesystem::permissions(player, std::filesystem::perms::owner_all);
    auto env = environment();
    env.emplace_back("TIDEWELL_PLAYER", player);
    ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
    ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Played tide"); },
                                   std::chrono::seconds(20)));
    ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
    tmux.sendText("p");
  }
  std::string playedMedia() const { return server_.url("/media/played.mp3?size=1000"); }
  std::string screen_;
};

TEST_F(AppStatusLineTest, AnEmptyFirstStartAndASearchWithoutResultsSaySo) {
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  EXPECT_TRUE(statusLineReads(tmux, "Press / to search the podcast directory")) << screen_;
  tmux.sendText("/");
  EXPECT_TRUE(statusLineReads(tmux, "Esc Cancel  Down Results  Enter Choose  / Edit  F1 Help")) << screen_;
  tmux.sendText("zz");
  EXPECT_TRUE(statusLineReads(tmux, "Type four or more characters")) << screen_;
  tmux.sendText("zz");
  EXPECT_TRUE(statusLineReads(tmux, "No podcasts found for 'zzzz'")) << screen_;
  tmux.sendKeys("Escape");
  EXPECT_TRUE(statusLineReads(tmux, "Press / to search the podcast directory")) << screen_;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

TEST_F(AppStatusLineTest, ASearchWithoutNetworkSaysItFailed) {
  std::string host = "127.0.0.1:" + std::to_string(testsupport::closedLocalPort());
  auto env = environment();
  for (auto& [name, value] : env)
    if (name == "TIDEWELL_SEARCH_HOST") value = host;
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
  ASSERT_TRUE(statusLineReads(tmux, "Press / to search the podcast directory")) << screen_;
  tmux.sendText("/");
  tmux.sendText("harbour");
  EXPECT_TRUE(statusLineReads(tmux, "Search failed: could not connect (" + host + ")")) << screen_;
  tmux.sendKeys("Escape");
  EXPECT_TRUE(statusLineReads(tmux, "Press / to search the podcast directory")) << screen_;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

TEST_F(AppStatusLineTest, AFailedFeedLoadAndAFailedDownloadSayWhy) {
  testserver::TestServer::Fixture missing;
  missing.status = 404;
  missing.body = "not here";
  server_.setFixture("/missing.xml", missing);
  storePodcast("Gone Show", server_.url("/missing.xml"));
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  EXPECT_TRUE(statusLineReads(tmux, "Could not load the feed: HTTP status 404")) << screen_;
  ASSERT_TRUE(tmux.quit(std::chrono::seconds(10)));

  serveFeed("/lost.xml", feedWith({{"Lost tide", server_.url("/media/lost.mp3?size=5000&status=404")}}));
  storePodcast("Lost Show", server_.url("/lost.xml"));
  ASSERT_TRUE(tmux.start(environment(), TIDEWELL_APP_BINARY));
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Lost tide"); },
                                 std::chrono::seconds(20)));
  ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
  tmux.sendKeys("Enter");
  EXPECT_TRUE(statusLineReads(tmux, "Download of 'Lost tide' failed: HTTP status 404 \u2014 Enter retries"))
      << screen_;
  EXPECT_TRUE(lineWith(screen_, "Lost tide").ends_with("failed")) << screen_;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

// The row's text says what its colour says, on a terminal of 256 colours and on one of eight.
TEST_F(AppStatusLineTest, ARowSaysItsDownloadInTextAtEveryColourDepth) {
  for (const char* term : {"xterm-256color", "xterm"}) {
    SCOPED_TRACE(term);
    std::string media =
        server_.url(std::string("/media/slow-") + term + ".mp3?size=600000&seed=41&rate=150000");
    serveFeed("/slow.xml", feedWith({{"Slow tide", media}}));
    storePodcast("Slow Show", server_.url("/slow.xml"));
    auto env = environment();
    for (auto& [name, value] : env)
      if (name == "TERM") value = term;
    std::erase_if(env, [](const auto& entry) { return entry.first == "COLORTERM"; });
    TmuxSession tmux(dir_.path() + "/tmux-" + term + ".sock");
    ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
    ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Slow tide"); },
                                   std::chrono::seconds(20)));
    EXPECT_TRUE(statusLineReads(tmux, "/ Search  Enter Download  p Play  c Cancel  r Reload  ? Help  q Quit"))
        << screen_;
    ASSERT_TRUE(tmux.settle(std::chrono::seconds(10)));
    tmux.sendKeys("Enter");
    // While it runs: "NN %  300/600 kB" at the right end of the title line.
    EXPECT_TRUE(tmux.waitForScreen(
        [&](const std::string& text) {
          screen_ = text;
          std::string line = lineWith(text, "Slow tide");
          return contains(line, " %  ") && contains(line, "/600 kB") && !contains(line, "100 %");
        },
        std::chrono::seconds(20)))
        << screen_;
    EXPECT_TRUE(tmux.waitForScreen(
        [&](const std::string& text) {
          screen_ = text;
          return contains(lineWith(text, "Slow tide"), "\u2713 600 kB");
        },
        std::chrono::seconds(30)))
        << screen_;
    EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
  }
}

// A player that runs in the terminal gets it: Tidewell's screen goes while it runs (the player
// reads a line in the terminal's own mode), and comes back whole when it ends.
TEST_F(AppStatusLineTest, APlayerInTheTerminalGetsItUntilItEnds) {
  std::string media = playedMedia();
  std::string out = dir_.path() + "/played";
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_NO_FATAL_FAILURE(startAndPlay(tmux, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out +
                                                 "'\necho PLAYER-READY\nread line\necho \"$line\" >> '" +
                                                 out + "'\n"));
  EXPECT_TRUE(tmux.waitForScreen(
      [&](const std::string& text) {
        screen_ = text;
        return contains(text, "PLAYER-READY") && !contains(text, "Played tide");
      },
      std::chrono::seconds(20)))
      << screen_;
  tmux.sendText("typed");
  tmux.sendKeys("Enter");
  EXPECT_TRUE(tmux.waitForScreen(
      [&](const std::string& text) {
        screen_ = text;
        return contains(text, "Played tide") && !contains(text, "PLAYER-READY") &&
               statusLine(text).starts_with("/ Search");
      },
      std::chrono::seconds(20)))
      << screen_;
  EXPECT_EQ(testsupport::readFile(out), media + "\ntyped\n");
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

// A terminal player's standard error still reaches the terminal as a terminal, as it writes it,
// and its last line says why it failed on the status line once Tidewell's screen is back.
TEST_F(AppStatusLineTest, AFailingPlayersLastErrorLineReachesTheStatusLine) {
  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_NO_FATAL_FAILURE(
      startAndPlay(tmux,
                   "#!/bin/sh\n"
                   "if [ -t 2 ]; then echo ERR-ON-A-TERMINAL >&2; else echo ERR-ON-A-PIPE >&2; fi\n"
                   "echo PLAYER-READY\nread line\n"
                   "printf '\\033[31mcannot play it\\033[0m\\n' >&2\nexit 2\n"));
  EXPECT_TRUE(tmux.waitForScreen(
      [&](const std::string& text) {
        screen_ = text;
        return contains(text, "PLAYER-READY") && contains(text, "ERR-ON-A-TERMINAL");
      },
      std::chrono::seconds(20)))
      << screen_;
  tmux.sendKeys("Enter");
  EXPECT_TRUE(tmux.waitForScreen(
      [&](const std::string& text) {
        screen_ = text;
        return contains(text, "Played tide") &&
               statusLine(text) == "player ended with status 2: cannot play it";
      },
      std::chrono::seconds(20)))
      << screen_;
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}

// An offline start: the first start keeps the feed's copy; with the server stopped the next start
// lists the copy's episodes at once and says whose copy it is.
TEST_F(AppStatusLineTest, AnOfflineStartShowsTheKeptCopyAndSaysSo) {
  auto feedServer = std::make_unique<testserver::TestServer>();
  ASSERT_TRUE(feedServer->isRunning()) << feedServer->startError();
  testserver::TestServer::Fixture fixture;
  fixture.body = feedWith({{"Tidal notes", feedServer->url("/media/a.mp3")},
                           {"Harbour lights", feedServer->url("/media/b.mp3")}});
  fixture.contentType = "application/rss+xml";
  fixture.headers = {{"ETag", "\"v1\""}};
  feedServer->setFixture("/feed.xml", fixture);
  storePodcast("Sea Stories", feedServer->url("/feed.xml"));
  auto env = environment();
  for (auto& [name, value] : env)
    if (name == "TIDEWELL_CA_FILE") value = feedServer->caFile();
  env.emplace_back("TZ", "UTC0");

  TmuxSession tmux(dir_.path() + "/tmux.sock");
  ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
  ASSERT_TRUE(tmux.waitForScreen([](const std::string& text) { return contains(text, "Harbour lights"); },
                                 std::chrono::seconds(20)))
      << tmux.capture();
  EXPECT_FALSE(contains(statusLine(tmux.capture()), "Offline")) << tmux.capture();
  ASSERT_TRUE(tmux.quit(std::chrono::seconds(10)));
  EXPECT_EQ(feedServer->requestCount("/feed.xml"), 1u);

  feedServer.reset();  // its port refuses connections from now on
  ASSERT_TRUE(tmux.start(env, TIDEWELL_APP_BINARY));
  const std::regex offline(
      "Offline: showing the copy of [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}");
  EXPECT_TRUE(tmux.waitForScreen(
      [&](const std::string& text) {
        screen_ = text;
        return contains(text, "Tidal notes") && contains(text, "Harbour lights") &&
               std::regex_match(statusLine(text), offline);
      },
      std::chrono::seconds(20)))
      << screen_;
  EXPECT_LT(screen_.find("Tidal notes"), screen_.find("Harbour lights"));
  EXPECT_TRUE(tmux.quit(std::chrono::seconds(10)));
}
