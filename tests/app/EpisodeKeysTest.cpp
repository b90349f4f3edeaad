// The episode list's keys for the highlighted episode, on the real interface, the local server and
// the real transfer service: p plays with a recording stand-in player, c cancels a running
// download, D deletes the stored file after a question, r loads the feed again, Right and i show
// the details.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "EpisodeFileName.h"
#include "KQEpisodeDetailViewController.h"
#include "foundation/Log.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"
#include "ui/TableView.h"

using apptest::AppFixture;
using apptest::Item;

namespace {

// A stand-in player: a shell script that writes its arguments, one a line, to `out` (the line
// "end" last, so that a reader knows it is whole), and its session's id to `out`.session. Only
// shell builtins and absolute paths: the tests may leave PATH with nothing else.
void writeRecordingPlayer(const std::string& path, const std::string& out) {
  testsupport::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                                   ".part'\necho end >> '" + out + ".part'\nread -r stat < /proc/$$/stat\n" +
                                   "set -- $stat\necho \"$6\" > '" + out + ".session'\n/bin/mv '" + out +
                                   ".part' '" + out + "'\n");
  ::chmod(path.c_str(), 0755);
}

std::string ownSession() {
  return std::to_string(::getsid(0)) + "\n";
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream stream(testsupport::readFile(path));
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

class EpisodeKeysTest : public AppFixture {
 protected:
  EpisodeKeysTest() : retry_("TIDEWELL_TRANSFER_RETRY_MS", "100") {}

  std::string media(const std::string& name, std::size_t size, const std::string& more = "") {
    return server_.url("/media/" + name + "?size=" + std::to_string(size) + more);
  }
  void showFeedText(const std::string& body) {
    serveFeed("/feed.xml", body);
    store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
    launch();
    ASSERT_TRUE(controller()->episodes());
    settle();
  }
  void showFeed(const std::vector<Item>& items) { showFeedText(apptest::rssFeed(items)); }
  std::optional<double> entry(const std::string& url) {
    const auto& buffer = controller()->progressBuffer();
    auto it = buffer.find(url);
    if (it == buffer.end()) return std::nullopt;
    return it->second;
  }
  std::string storedPath(const std::string& url) {
    return episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(url));
  }
  // The transfer service's partial files in the container.
  std::vector<std::string> partialFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(container_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".download") files.push_back(it->path());
    return files;
  }

  // The status line's message, its question's state, and its drawn text.
  std::string statusText() {
    auto line = ui::StatusLine::current();
    return line && line->message() ? *line->message() : "";
  }
  bool asking() {
    auto line = ui::StatusLine::current();
    return line && line->isAsking();
  }
  std::string statusRow() {
    std::string row = drawnRows().back();
    return row.substr(0, row.find_last_not_of(' ') + 1);
  }

  testsupport::TempDir bin_;
  testsupport::ScopedEnv retry_;
};

TEST_F(EpisodeKeysTest, PPlaysTheStoredFileElseStreamsTheURLWithTheArgumentsAsWritten) {
  std::string storedURL = media("stored.mp3", 100);
  std::string streamURL = media("stream.mp3", 100, "&x=$(touch%20pwned);y");
  writeRecordingPlayer(bin_.file("player"), bin_.file("args"));
  // Quotes keep spaces and shell characters in one argument each; nothing is expanded.
  testsupport::ScopedEnv player(
      "TIDEWELL_PLAYER", bin_.file("player") + " --no-video 'two words' \"it's \\\"quoted\\\"\" $HOME;x");
  showFeed({{"Stored", std::nullopt, {{storedURL}}}, {"Streamed", std::nullopt, {{streamURL}}}});
  placeEpisodeFile(storedURL);
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));  // the parse finds the file now
  settle();
  ASSERT_EQ(entry(storedURL), 1.0);

  const std::vector<std::string> kFixed = {"--no-video", "two words", "it's \"quoted\"", "$HOME;x"};
  press("p");
  EXPECT_EQ(statusText(), "");
  // The player ran in the foreground: it has ended when the key is handled.
  auto expected = kFixed;
  expected.push_back(storedPath(storedURL));
  expected.push_back("end");
  EXPECT_EQ(linesOf(bin_.file("args")), expected);

  std::filesystem::remove(bin_.file("args"));
  press("j");
  press("p");
  expected = kFixed;
  expected.push_back(streamURL);
  expected.push_back("end");
  EXPECT_EQ(linesOf(bin_.file("args")), expected);
  EXPECT_FALSE(std::filesystem::exists(bin_.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(statusText(), "");
}

TEST_F(EpisodeKeysTest, WithoutTheSettingTheFirstPlayerOnPathPlaysAndXdgOpenRunsDetached) {
  std::string url = media("one.mp3", 100);
  testsupport::ScopedEnv unset("TIDEWELL_PLAYER", std::nullopt);
  testsupport::ScopedEnv path("PATH", bin_.path());
  showFeed({{"One", std::nullopt, {{url}}}});

  // Nothing on PATH: the status line says so, and how to set a player.
  press("p");
  EXPECT_NE(statusText().find("No player found"), std::string::npos);
  EXPECT_NE(statusText().find("TIDEWELL_PLAYER"), std::string::npos);

  // xdg-open opens a window of its own: started detached, it reports after the key is handled.
  writeRecordingPlayer(bin_.file("xdg-open"), bin_.file("xdg-args"));
  press("p");
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(bin_.file("xdg-args")); }));
  EXPECT_EQ(linesOf(bin_.file("xdg-args")), (std::vector<std::string>{url, "end"}));
  EXPECT_NE(testsupport::readFile(bin_.file("xdg-args.session")), ownSession());

  // vlc opens its own window where there is a display, and plays in the terminal where there is
  // none.
  writeRecordingPlayer(bin_.file("vlc"), bin_.file("vlc-args"));
  {
    testsupport::ScopedEnv display("DISPLAY", ":0");
    press("p");
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(bin_.file("vlc-args")); }));
    EXPECT_NE(testsupport::readFile(bin_.file("vlc-args.session")), ownSession());
  }
  std::filesystem::remove(bin_.file("vlc-args"));
  {
    testsupport::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    testsupport::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    press("p");
    EXPECT_EQ(linesOf(bin_.file("vlc-args")), (std::vector<std::string>{url, "end"}));
    EXPECT_EQ(testsupport::readFile(bin_.file("vlc-args.session")), ownSession());
  }
  std::filesystem::remove(bin_.file("vlc"));

  // A player of the list comes before xdg-open, and runs in the terminal.
  writeRecordingPlayer(bin_.file("mplayer"), bin_.file("mplayer-args"));
  writeRecordingPlayer(bin_.file("ffplay"), bin_.file("ffplay-args"));
  press("p");
  EXPECT_EQ(linesOf(bin_.file("mplayer-args")), (std::vector<std::string>{url, "end"}));
  EXPECT_EQ(testsupport::readFile(bin_.file("mplayer-args.session")), ownSession());
  EXPECT_FALSE(std::filesystem::exists(bin_.file("ffplay-args")));
}

TEST_F(EpisodeKeysTest, APlayerThatIsNotThereOrFailsIsReported) {
  showFeed({{"One", std::nullopt, {{media("one.mp3", 100)}}}});
  struct Case {
    std::string setting;
    std::string message;
  };
  const Case kCases[] = {
      {bin_.file("missing") + " --flag", "TIDEWELL_PLAYER names no program that can run"},
      {"/bin/sh -c 'exit 3' sh", "sh ended with status 3"},
      {"/bin/sh -c 'unterminated", "TIDEWELL_PLAYER names no program that can run"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    testsupport::ScopedEnv player("TIDEWELL_PLAYER", c.setting);
    press("p");
    EXPECT_TRUE(statusText().starts_with(c.message)) << statusText();
  }
}

TEST_F(EpisodeKeysTest, AFailingPlayersLastErrorLineIsShownAndLoggedEscaped) {
  showFeed({{"One", std::nullopt, {{media("one.mp3", 100)}}}});
  struct Case {
    const char* name;
    std::string standardError;  // printf's format, written on standard error before the exit
    std::string why;
  };
  const Case kCases[] = {
      {"coloured, with a bell and blank lines after it",
       "Playing: %s\n\033[31mFailed to recognize file format.\033[0m\a\n\n",
       ": Failed to recognize file format.\\x07"},
      {"a long line, cut", "%0300d\n", ": " + std::string(200, '0') + "…"},
      {"nothing", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A real program: what it writes goes through the terminal's copy, then it ends with status 2.
    std::string script = bin_.file("failing-player");
    std::string format;
    for (char ch : c.standardError)
      format += ch == '\033' ? std::string("\\033")
                : ch == '\a' ? std::string("\\a")
                : ch == '\n' ? std::string("\\n")
                             : std::string(1, ch);
    testsupport::writeFile(script, "#!/bin/sh\nprintf '" + format + "' \"$1\" 0 >&2\nexit 2\n");
    ::chmod(script.c_str(), 0755);
    testsupport::ScopedEnv player("TIDEWELL_PLAYER", script);
    foundation::LogCapture log;
    press("p");
    EXPECT_EQ(statusText(), "failing-player ended with status 2" + c.why);
    EXPECT_TRUE(log.contains("The player " + script + " ended with status 2." +
                             (c.why.empty() ? "" : " " + c.why.substr(2))))
        << (log.lines().empty() ? "" : log.lines().back());
  }
}

TEST_F(EpisodeKeysTest, CCancelsTheRunningDownloadAndTheServiceDropsItsPartialFile) {
  std::string slow = media("slow.mp3", 2000000, "&rate=40000");
  showFeed({{"Slow", std::nullopt, {{slow}}}, {"Other", std::nullopt, {{media("other.mp3", 100)}}}});
  press("c");
  EXPECT_NE(statusText().find("No download of 'Slow'"), std::string::npos);

  press(ui::Key::enter);
  ASSERT_TRUE(entry(slow));
  // The service writes the transfer's partial file.
  ASSERT_TRUE(waitUntil([&] {
    auto files = partialFiles();
    return files.size() == 1 && std::filesystem::file_size(files.front()) > 0;
  }));
  press("c");
  EXPECT_TRUE(waitUntil([&] { return !entry(slow) && statusText() == "Cancelled 'Slow'"; }));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(drawnRow(AppFixture::titleLine(0)).find("failed"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return partialFiles().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(storedPath(slow)));
  // The row can be downloaded again.
  std::size_t before = server_.requestCount("/media/slow.mp3");
  press(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/media/slow.mp3") > before; }));
}

TEST_F(EpisodeKeysTest, DDeletesOnlyTheEpisodesFileAndOnlyAfterYes) {
  std::string url = media("kept.mp3", 100);
  std::string notStored = media("absent.mp3", 100);
  showFeed({{"Episode 12", std::nullopt, {{url}}}, {"Absent", std::nullopt, {{notStored}}}});
  placeEpisodeFile(url, std::string(31000, 'a'));
  testsupport::writeFile(episodesPath() + "/other.mp3", "someone else's");
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  settle();
  ASSERT_EQ(entry(url), 1.0);

  // n and Esc decline; other keys wait for the answer and do nothing else (j does not move the
  // highlight).
  for (auto answer : {ui::KeyEvent::character("n"), ui::KeyEvent::named(ui::Key::escape)}) {
    SCOPED_TRACE(answer.text);
    press("D");
    EXPECT_TRUE(asking());
    EXPECT_EQ(statusRow(), " Delete 'Episode 12' (31 kB)? (y/n)");
    press("j");
    EXPECT_TRUE(asking());
    screen().injectKey(answer);
    drainMainQueue();
    EXPECT_FALSE(asking());
    EXPECT_TRUE(std::filesystem::exists(storedPath(url)));
    EXPECT_EQ(entry(url), 1.0);
    EXPECT_EQ(controller()->tableView()->highlightedIndexPath()->row, 0);
  }

  EXPECT_NE(drawnRow(AppFixture::titleLine(0)).find("\u2713"), std::string::npos);
  press("D");
  press("y");
  EXPECT_FALSE(asking());
  EXPECT_FALSE(std::filesystem::exists(storedPath(url)));
  EXPECT_FALSE(entry(url));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(drawnRow(AppFixture::titleLine(0)).find("\u2713"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(episodesPath() + "/other.mp3"));
  EXPECT_EQ(statusText(), "Deleted 'Episode 12'");

  // Nothing stored: nothing asked. A file under the episode's name that records another URL is
  // not the episode's, and stays.
  press("D");
  EXPECT_FALSE(asking());
  press("j");
  placeEpisodeFile(notStored);
  recordOriginURL(storedPath(notStored), *foundation::URL::URLWithString(url));
  if (!isEpisodeFileAtPath(storedPath(notStored), *foundation::URL::URLWithString(notStored))) {
    press("D");
    EXPECT_FALSE(asking());
    EXPECT_TRUE(std::filesystem::exists(storedPath(notStored)));
  }

  // The deleted episode downloads again.
  press("k");
  press(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(storedPath(url)) && entry(url) == 1.0; }));
}

TEST_F(EpisodeKeysTest, RLoadsTheFeedAgain) {
  showFeed({{"One", std::nullopt, {{media("one.mp3", 100)}}}});
  ASSERT_EQ(server_.requestCount("/feed.xml"), 1u);
  serveFeed("/feed.xml", apptest::rssFeed({{"One", std::nullopt, {{media("one.mp3", 100)}}},
                                           {"Two", std::nullopt, {{media("two.mp3", 100)}}}}));
  press("r");
  settle();
  EXPECT_EQ(server_.requestCount("/feed.xml"), 2u);
  ASSERT_TRUE(controller()->episodes());
  EXPECT_EQ(controller()->episodes()->size(), 2u);
  settle();
  EXPECT_EQ(rowLabel(AppFixture::titleLine(1)), "Two");
}

TEST_F(EpisodeKeysTest, RightOrIShowsTheDetailsAsTextAndLeftEscOrQGoBack) {
  std::string url = media("twelve.mp3", 100);
  showFeedText(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel><title>Show</title>
<item><title>Episode 12</title><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate>
<itunes:duration>3723</itunes:duration>
<description><![CDATA[<p>Tom &amp; Jerry &lt;3 caf&eacute; &#8212; <b>bold</b></p><p>See <a href="https://show.example/notes?a=1&amp;b=2">the notes</a>.</p><ul><li>One</li><li>Two</li></ul>]]></description>
<enclosure url=")" +
               url + R"(" type="audio/mpeg" length="31000000"/></item>
<item><title>Other</title></item></channel></rss>)");
  struct Case {
    ui::KeyEvent open;
    ui::KeyEvent back;
  };
  const Case kCases[] = {
      {ui::KeyEvent::named(ui::Key::right), ui::KeyEvent::named(ui::Key::left)},
      {ui::KeyEvent::character("i"), ui::KeyEvent::named(ui::Key::escape)},
      {ui::KeyEvent::character("i"), ui::KeyEvent::character("q")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.open.text + "/" + c.back.text);
    screen().injectKey(c.open);
    drainMainQueue();
    auto details =
        std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
    ASSERT_TRUE(details);
    auto rows = drawnRows();
    std::string all;
    for (const auto& row : rows)
      all += row + "\n";
    EXPECT_NE(all.find("Duration: 1:02:03"), std::string::npos) << all;
    EXPECT_NE(all.find("Size: 31 MB"), std::string::npos) << all;
    EXPECT_NE(all.find("Tom & Jerry <3 café — bold"), std::string::npos) << all;
    EXPECT_NE(all.find("See the notes [1]."), std::string::npos) << all;
    EXPECT_NE(all.find("• One"), std::string::npos) << all;
    EXPECT_EQ(all.find("<p>"), std::string::npos) << all;
    // The status line names the keys of this screen.
    EXPECT_NE(statusRow().find("Left/Esc Back"), std::string::npos) << statusRow();
    screen().injectKey(c.back);
    drainMainQueue();
    EXPECT_FALSE(controller()->presentedViewController());
    EXPECT_FALSE(application().isTerminating());
  }
}

TEST_F(EpisodeKeysTest, TheDetailsScrollToTheLinksTheURLAndThePath) {
  std::string url = media("long.mp3", 100);
  std::string description;
  for (int i = 1; i <= 30; ++i)
    description += "&lt;p&gt;Paragraph " + std::to_string(i) + "&lt;/p&gt;";
  description += "&lt;a href=\"https://show.example/x\"&gt;x&lt;/a&gt;";
  showFeed({{"Long", std::nullopt, {{url}}}});
  serveFeed("/feed.xml", "<rss><channel><item><title>Long</title><description>" + description +
                             "</description><enclosure url=\"" + url + "\"/></item></channel></rss>");
  placeEpisodeFile(url);
  press("r");
  settle();
  press("i");
  auto navigation =
      std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
  ASSERT_TRUE(navigation);
  auto rows = drawnRows();
  EXPECT_EQ(rows[1].substr(0, 5), " Long");
  // Down to the end: the links, the media URL and the file's path.
  press(ui::Key::end);
  rows = drawnRows();
  std::string all;
  for (const auto& row : rows)
    all += row + "\n";
  EXPECT_NE(all.find("[1] https://show.example/x"), std::string::npos) << all;
  EXPECT_NE(all.find("Media: " + url), std::string::npos) << all;
  // The path is longer than a line: it goes on on the next ones.
  std::string joined;
  for (const auto& row : rows)
    joined += row.substr(1, row.find_last_not_of(' '));
  EXPECT_NE(joined.find("File:" + storedPath(url)), std::string::npos) << all;
  EXPECT_EQ(all.find("Paragraph 1\n"), std::string::npos) << all;
  press("k");
  press(ui::Key::home);
  EXPECT_EQ(drawnRows()[1].substr(0, 5), " Long");
}

}  // namespace

// Enter on a stored row says what acts on it, and starts nothing.
TEST_F(EpisodeKeysTest, EnterOnAStoredRowSaysWhatActsOnIt) {
  std::string url = media("kept.mp3", 100);
  showFeed({{"Kept", std::nullopt, {{url}}}});
  placeEpisodeFile(url);
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  settle();
  ASSERT_EQ(entry(url), 1.0);
  press(ui::Key::enter);
  EXPECT_EQ(statusText(), "Stored \u2014 p plays, D deletes");
  flush(*controller()->session());
  EXPECT_EQ(server_.requestCount("/media/kept.mp3"), 0u);
  EXPECT_EQ(entry(url), 1.0);
}

// A stored file removed outside Tidewell: the row empties when it is shown again, or at p, D or
// Enter, instead of saying a size it no longer has.
TEST_F(EpisodeKeysTest, AStoredFileRemovedOutsideEmptiesItsRowWhenShownOrUsed) {
  writeRecordingPlayer(bin_.file("player"), bin_.file("args"));
  testsupport::ScopedEnv player("TIDEWELL_PLAYER", bin_.file("player"));
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string status;  // what the status line says after, when it says anything
  };
  const std::vector<Case> kCases = {
      {"shown again after a reload",
       [&] {
         press("r");
         settle();
       },
       ""},
      {"p", [&] { press("p"); }, "'Kept' is no longer in Episodes: it was streamed"},
      {"D", [&] { press("D"); }, "'Kept' is not stored"},
  };
  std::string url = media("kept.mp3", 100);
  showFeed({{"Kept", std::nullopt, {{url}}}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    placeEpisodeFile(url);
    store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
    settle();
    ASSERT_EQ(entry(url), 1.0);
    ASSERT_TRUE(drawnRow(AppFixture::titleLine(0)).ends_with("\u2713 5 B"))
        << drawnRow(AppFixture::titleLine(0));
    std::filesystem::remove(storedPath(url));
    c.act();
    EXPECT_FALSE(entry(url));
    EXPECT_FALSE(asking());
    EXPECT_EQ(drawnRow(AppFixture::titleLine(0)).find("\u2713"), std::string::npos)
        << drawnRow(AppFixture::titleLine(0));
    if (!c.status.empty()) {
      EXPECT_EQ(statusText(), c.status);
    }
  }
  // p streamed the URL rather than naming a file that is gone.
  EXPECT_EQ(linesOf(bin_.file("args")), (std::vector<std::string>{url, "end"}));
}

// D on a row whose download runs offers to cancel it; y cancels it, n keeps it.
TEST_F(EpisodeKeysTest, DOnADownloadingRowOffersToCancelIt) {
  std::string slow = media("slow.mp3", 2000000, "&rate=40000");
  showFeed({{"Slow", std::nullopt, {{slow}}}});
  press(ui::Key::enter);
  ASSERT_TRUE(entry(slow));
  for (auto answer : {ui::KeyEvent::character("n"), ui::KeyEvent::character("y")}) {
    SCOPED_TRACE(answer.text);
    press("D");
    EXPECT_TRUE(asking());
    EXPECT_EQ(statusRow(), " Cancel the download of 'Slow'? (y/n)");
    screen().injectKey(answer);
    drainMainQueue();
    EXPECT_FALSE(asking());
  }
  EXPECT_TRUE(waitUntil([&] { return !entry(slow) && statusText() == "Cancelled 'Slow'"; })) << statusText();
}

// The details say what the row says of a download that is not stored, not "not downloaded".
TEST_F(EpisodeKeysTest, TheDetailsSayWhatTheRowSaysOfADownload) {
  std::string slow = media("slow.mp3", 2000000, "&rate=40000");
  showFeed({{"Slow", std::nullopt, {{slow}}}});
  auto fileLine = [&]() -> std::string {
    press("i");
    auto navigation =
        std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
    auto details =
        navigation ? std::dynamic_pointer_cast<KQEpisodeDetailViewController>(navigation->topViewController())
                   : nullptr;
    std::string line = "(no details)";
    if (details)
      for (const auto& paragraph : details->paragraphs())
        if (paragraph.starts_with("File: ")) line = paragraph;
    press(ui::Key::escape);
    return line;
  };
  EXPECT_EQ(fileLine(), "File: not downloaded");
  press(ui::Key::enter);
  ASSERT_TRUE(waitUntil([&] {
    return drawnRow(AppFixture::titleLine(0)).find("/2.0 MB") != std::string::npos;
  })) << drawnRow(AppFixture::titleLine(0));
  std::string line = fileLine();
  EXPECT_TRUE(line.starts_with("File: downloading ")) << line;
  EXPECT_NE(line.find(" %  "), std::string::npos) << line;
  EXPECT_NE(line.find("/2.0 MB"), std::string::npos) << line;
  press("P");
  ASSERT_TRUE(waitUntil([&] {
    return drawnRow(AppFixture::titleLine(0)).find("paused  ") != std::string::npos;
  })) << drawnRow(AppFixture::titleLine(0));
  line = fileLine();
  EXPECT_TRUE(line.starts_with("File: paused  ")) << line;
}
