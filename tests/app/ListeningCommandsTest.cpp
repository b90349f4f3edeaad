// The listening commands as the real binary (TIDEWELL_APP_BINARY) runs them: `episodes` lines with
// each episode's state, `mark played|unplayed` and `queue`, against a podcast followed from the
// local HTTPS server in the fixture's container.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "Library.h"
#include "Listening.h"
#include "TestSupport.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace {

using apptest::CommandRun;
using apptest::member;
using apptest::treeOf;
namespace fs = std::filesystem;

// Two items: one with a guid and a duration, one known by its media URL alone.
std::string showFeed(const std::string& mediaBase) {
  // The first item's 1:02:03 is 3600 + 2 * 60 + 3 = 3723 seconds, the 3723.0 the tests expect
  // wherever no player has reported a duration. The second item has neither guid nor duration, so
  // its duration shows as null and its URL is all there is to find it by. mediaBase must come
  // without a trailing slash.
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
         "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Harbour "
         "Lights</title>\n"
         "<item><title>One</title><guid>g-1</guid><itunes:duration>1:02:03</itunes:duration><enclosure "
         "url=\"" +
         mediaBase +
         "/one.mp3\" type=\"audio/mpeg\" length=\"1234\"/></item>\n"
         "<item><title>Two</title><enclosure url=\"" +
         mediaBase + "/two.mp3\" type=\"audio/mpeg\" length=\"99\"/></item>\n</channel></rss>\n";
}

// Each test runs the binary as a process of its own and may open Library in the test's process
// too. Both reach the same database, which lets a test prepare a state for a command to show, or
// read back the actions that a command wrote.
class ListeningCommandsTest : public apptest::AppFixture {
 protected:
  CommandRun tidewell(const std::vector<std::string>& args) {
    // The child's standard error goes to a file in scratch_, a directory apart from container_, so
    // that it doesn't show up when a test compares the container's tree before and after a run.
    return apptest::runTidewell(args, scratch_.path() + "/stderr.txt", 60);
  }

  // Follows the show through the command, as a user does.
  void followShow() {
    // The feed has to be served before the follow asks for it. Its media base is on the same
    // server as one() and two(), so those strings equal the enclosure URLs.
    serveFeed("/show.xml", showFeed(server_.url("/media")));
    CommandRun run = tidewell({"follow", feedURL("/show.xml")});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::string one() const { return server_.url("/media/one.mp3"); }
  std::string two() const { return server_.url("/media/two.mp3"); }

  // played, position and duration of each line, as text ("null" where null).
  static std::string listeningOf(const foundation::Record& line) {
    auto text = [&](const char* key) -> std::string {
      auto value = line ? line->objectForKey(key) : nullptr;
      if (!value) return "<none>";
      if (value->isNull()) return "null";
      if (auto flag = value->boolValue()) return *flag ? "true" : "false";
      if (auto number = value->doubleValue()) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.1f", *number);
        return shown;
      }
      return "?";
    };
    return text("played") + " " + text("position") + " " + text("duration");
  }

  std::vector<std::string> listeningLines(const std::vector<std::string>& args) {
    CommandRun run = tidewell(args);
    // EXPECT, since ASSERT needs a function that returns void; after a failed run the list is
    // whatever was printed, and the comparison in the caller reports it.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> shown;
    for (const auto& line : run.lines())
      shown.push_back(member(line, "title") + ": " + listeningOf(line));
    return shown;
  }

  std::vector<std::string> queueURLs() {
    CommandRun run = tidewell({"queue"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> urls;
    for (const auto& line : run.lines())
      urls.push_back(member(line, "url"));
    return urls;
  }

  testsupport::TempDir scratch_;
};

TEST_F(ListeningCommandsTest, EpisodesLinesOfBothFormsSayTheListeningState) {
  followShow();
  {
    auto library = Library::open();
    ASSERT_TRUE(library);
    listening::Playback playback;
    playback.position = 42.5;
    playback.duration = 3720.5;  // the player's, which beats the feed's 1:02:03
    playback.progress = listening::PlaybackProgress::stopped;
    // 42.5 of 3720.5 seconds is far from the end, so the stop doesn't make the episode played. The
    // block lets go of this library before the binary starts.
    ASSERT_TRUE((*library)->recordPlayback({feedURL("/show.xml"), "g-1", one()}, playback));
  }
  // Two has no recorded state and no duration in the feed. A readable library says so as false and
  // 0.0, with null for the duration; an unreadable one gives null for all three of Two's fields,
  // as the end of the test shows.
  const std::vector<std::string> want = {"One: false 42.5 3720.5", "Two: false 0.0 null"};
  EXPECT_EQ(listeningLines({"episodes", "--podcast", feedURL("/show.xml")}), want);
  // The chosen podcast's form.
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  defaults->setObject(apptest::podcastRecord(std::string("Harbour Lights"), feedURL("/show.xml")),
                      "KQPodcast");
  // The choice has to be stored before the next command runs, because that command reads it from
  // another process.
  defaults->synchronize();
  EXPECT_EQ(listeningLines({"episodes"}), want);

  CommandRun marked = tidewell({"mark", "played", two()});
  ASSERT_EQ(marked.status, 0) << marked.err;
  EXPECT_EQ(listeningLines({"episodes", "--podcast", feedURL("/show.xml")}),
            (std::vector<std::string>{"One: false 42.5 3720.5", "Two: true 0.0 null"}));

  // A library that cannot be read: the episodes are still listed, their state unknown, and why
  // is said; the file is left as it was.
  std::string garbage(8192, 'x');
  testsupport::writeFile(Library::databasePath(), garbage);
  // SQLite would take leftover -wal and -shm files as belonging to the overwritten database. With
  // them gone, the garbage is all there is to read. Removing a file that isn't there is no error.
  for (const char* suffix : {"-wal", "-shm"})
    fs::remove(Library::databasePath() + suffix);
  CommandRun unreadable = tidewell({"episodes", "--podcast", feedURL("/show.xml")});
  ASSERT_EQ(unreadable.status, 0) << unreadable.err;
  std::vector<std::string> shown;
  for (const auto& line : unreadable.lines())
    shown.push_back(member(line, "title") + ": " + listeningOf(line));
  // One's duration falls back to the feed's 3723, since the player's 3720.5 was held in the
  // library that can no longer be read.
  EXPECT_EQ(shown, (std::vector<std::string>{"One: null null 3723.0", "Two: null null null"}));
  EXPECT_NE(unreadable.err.find("the listening state cannot be read"), std::string::npos) << unreadable.err;
  EXPECT_EQ(testsupport::readFile(Library::databasePath()), garbage);
}

TEST_F(ListeningCommandsTest, MarkChangesKnownEpisodesAndNothingWhenOneIsUnknown) {
  followShow();
  CommandRun marked = tidewell({"mark", "played", one()});
  ASSERT_EQ(marked.status, 0) << marked.err;
  ASSERT_EQ(marked.lines().size(), 1u) << marked.out;
  EXPECT_EQ(member(marked.lines()[0], "url"), one());
  EXPECT_EQ(member(marked.lines()[0], "podcast"), feedURL("/show.xml"));
  EXPECT_EQ(marked.lines()[0]->objectForKey("played")->boolValue(), true);

  // An unknown URL beside a known one: named, exit 1, and the known one is not marked either.
  std::string unknown = server_.url("/media/unknown.mp3");
  // The known URL stands first, so a command that marked each episode as it came to it would have
  // changed Two before it met the unknown one.
  CommandRun refused = tidewell({"mark", "played", two(), unknown});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find("not an episode of a followed podcast: " + unknown), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
  EXPECT_EQ(listeningLines({"episodes", "--podcast", feedURL("/show.xml")}),
            (std::vector<std::string>{"One: true 0.0 3723.0", "Two: false 0.0 null"}));

  ASSERT_EQ(tidewell({"mark", "unplayed", one()}).status, 0);
  EXPECT_EQ(listeningLines({"episodes", "--podcast", feedURL("/show.xml")}).front(), "One: false 0.0 3723.0");
  // Each mark is an action for sync: a play to the end (the index's duration), then "new".
  auto library = Library::open();
  ASSERT_TRUE(library);
  auto actions = (*library)->pendingEpisodeActions();
  ASSERT_TRUE(actions);
  // Two actions, from the two accepted marks: the refused command left none.
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ((*actions)[0].kind, listening::ActionKind::play);
  EXPECT_EQ((*actions)[0].position, 3723);
  EXPECT_EQ((*actions)[0].total, 3723);
  EXPECT_EQ((*actions)[0].guid, "g-1");
  EXPECT_EQ((*actions)[1].kind, listening::ActionKind::markedNew);

  struct Usage {
    std::vector<std::string> args;
  };
  // These are errors in the command line and end with status 2, apart from the 1 given for a
  // well-formed URL that no followed podcast has. The ftp URL belongs here: it is turned down for
  // its form.
  const Usage kUsages[] = {{{"mark"}},
                           {{"mark", "heard", one()}},
                           {{"mark", "played"}},
                           {{"mark", "played", "ftp://files.example/one.mp3"}},
                           {{"mark", "--bogus"}}};
  for (const auto& usage : kUsages) {
    SCOPED_TRACE(usage.args.size() > 1 ? usage.args[1] : usage.args[0]);
    CommandRun run = tidewell(usage.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Try 'tidewell mark --help'"), std::string::npos) << run.err;
  }
}

TEST_F(ListeningCommandsTest, TheQueueAddsAtItsEndRemovesAndListsInOrder) {
  // Listing an empty container writes nothing.
  auto before = treeOf(container_.path());
  CommandRun empty = tidewell({"queue", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.empty());
  EXPECT_EQ(treeOf(container_.path()), before);

  followShow();
  // The reverse of the feed's order, so the listing below can have its order only from the queue.
  CommandRun added = tidewell({"queue", "add", two(), one()});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(added.lines().size(), 2u);
  EXPECT_EQ(member(added.lines()[0], "state"), "queued");
  EXPECT_EQ(member(added.lines()[1], "podcast"), feedURL("/show.xml"));
  CommandRun again = tidewell({"queue", "add", two()});
  // at() throws on an empty result, which fails the test, where [] would read past the end.
  EXPECT_EQ(member(again.lines().at(0), "state"), "already queued");
  EXPECT_EQ(queueURLs(), (std::vector<std::string>{two(), one()}));
  CommandRun listed = tidewell({"queue"});
  EXPECT_EQ(member(listed.lines().at(1), "title"), "One");

  std::string unknown = server_.url("/media/unknown.mp3");
  CommandRun refused = tidewell({"queue", "add", unknown});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(unknown), std::string::npos) << refused.err;
  // One not queued beside one queued: nothing is removed.
  CommandRun notQueued = tidewell({"queue", "remove", two(), unknown});
  EXPECT_EQ(notQueued.status, 1);
  EXPECT_NE(notQueued.err.find("not in the queue: " + unknown), std::string::npos) << notQueued.err;
  EXPECT_EQ(queueURLs(), (std::vector<std::string>{two(), one()}));

  // An equal URL names the same entry.
  std::string twoUpper = two();
  // Only the five letters of the scheme change. A scheme is the same in either case, so the entry
  // must be found though the strings differ.
  twoUpper.replace(0, 5, "HTTPS");
  CommandRun removed = tidewell({"queue", "remove", twoUpper});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(member(removed.lines().at(0), "state"), "removed");
  EXPECT_EQ(queueURLs(), std::vector<std::string>{one()});
  // It survives unfollowing the podcast: the episode can still be played from it.
  ASSERT_EQ(tidewell({"unfollow", feedURL("/show.xml")}).status, 0);
  EXPECT_EQ(queueURLs(), std::vector<std::string>{one()});

  for (const auto& args : std::vector<std::vector<std::string>>{{"queue", "shuffle"},
                                                                {"queue", "add"},
                                                                {"queue", "list", "extra"},
                                                                {"queue", "remove", "not a url"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(tidewell(args).status, 2);
  }
}

TEST_F(ListeningCommandsTest, EachListeningCommandExplainsItselfAndTheHelpListsThem) {
  CommandRun help = tidewell({"--help"});
  ASSERT_EQ(help.status, 0);
  for (const char* command : {"mark", "queue"}) {
    SCOPED_TRACE(command);
    // The two spaces before and the one after the name pick out an entry of the command list, not
    // the word inside a sentence.
    EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << help.out;
    CommandRun own = tidewell({command, "--help"});
    EXPECT_EQ(own.status, 0);
    // rfind from position 0 can match only at the start, so this asks whether the help begins with
    // the usage line.
    EXPECT_EQ(own.out.rfind(std::string("Usage: tidewell ") + command, 0), 0u) << own.out;
  }
  CommandRun episodes = tidewell({"episodes", "--help"});
  EXPECT_NE(episodes.out.find("\"played\""), std::string::npos) << episodes.out;
  EXPECT_FALSE(fs::exists(Library::databasePath())) << "help writes nothing";
}

}  // namespace
