// The library of followed podcasts: its database and OPML copy in the fixture's container (real
// SQLite files), the commands as the real binary (TIDEWELL_APP_BINARY) against the local HTTPS
// server, and the episode list's start and choice headless in this process.

#include "Library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "TestSupport.h"
#include "feed/FeedDate.h"
#include "foundation/JSONSerialization.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "sqlite/Database.h"

namespace {

using apptest::AppFixture;
using foundation::Record;
namespace fs = std::filesystem;

using apptest::CommandRun;
using apptest::member;
using apptest::treeOf;

std::string fixture(const std::string& name) {
  // TIDEWELL_OPML_DATA is a string macro; wrapping it in std::string first is what lets the pieces
  // be joined with +.
  return std::string(TIDEWELL_OPML_DATA) + "/" + name;
}

// Keeps the order it is given, so comparing its result with a list checks the order of the library
// as well as what is in it.
std::vector<std::string> titlesOf(const std::vector<FollowedPodcast>& podcasts) {
  std::vector<std::string> titles;
  for (const auto& podcast : podcasts)
    titles.push_back(podcast.title());
  return titles;
}

// The tests look at one container from two sides: commands run as child processes, while
// followed() and copyTitles() read the files in this process. So a command's effect is checked
// from what it left on disk, not from what it reported.
class LibraryTest : public AppFixture {
 protected:
  CommandRun tidewell(const std::vector<std::string>& args) {
    // The file for stderr lies in the scratch folder and not in the container, so running a
    // command adds nothing to the container tree that some tests compare.
    return apptest::runTidewell(args, scratch_.path() + "/stderr.txt", 60);
  }

  // Reads the library afresh on every call. A read that fails marks the test failed and yields an
  // empty list, so callers that index the result assert its size first or use at(). Inside
  // waitUntil the same holds: one failed read during the polling fails the test.
  std::vector<FollowedPodcast> followed() {
    auto podcasts = Library::readFollowed();
    EXPECT_TRUE(podcasts) << (podcasts ? "" : podcasts.error()->localizedDescription());
    return podcasts ? *podcasts : std::vector<FollowedPodcast>{};
  }

  // The titles the OPML copy beside the database names, in its order.
  std::vector<std::string> copyTitles() {
    // An unreadable copy gives an empty list without a failure of its own; it shows up when the
    // caller compares the titles.
    auto outlines = feed::readOPML(testsupport::readFile(Library::opmlPath()));
    std::vector<std::string> titles;
    if (outlines)
      for (const auto& outline : *outlines)
        titles.push_back(outline.title);
    return titles;
  }

  // Returns the full path, ready to pass as a command's argument. Using one name twice in a test
  // replaces the earlier text.
  std::string writeScratch(const std::string& name, const std::string& text) {
    std::string path = scratch_.path() + "/" + name;
    testsupport::writeFile(path, text);
    return path;
  }

  // Separate from the container, so files written here can still be read after a test switches to
  // a fresh ScopedContainer.
  testsupport::TempDir scratch_;
};

// The feed of a podcast followed by its URL: its title and author make the record.
std::string showFeed(const std::string& title, const std::string& mediaBase) {
  // The title goes in unescaped, so it must already be valid XML text. The two items differ on
  // purpose for the tests: the first has a guid and a duration, the second has neither but carries
  // the later date, so the latest episode is not simply the first one listed.
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
         "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>" +
         title +
         "</title><link>https://show.example/</link><itunes:author>Harbour Crew</itunes:author>\n"
         "<item><title>One</title><guid>g-1</guid><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate>"
         "<itunes:duration>1:02:03</itunes:duration><enclosure url=\"" +
         mediaBase +
         "/one.mp3\" type=\"audio/mpeg\" length=\"1234\"/></item>\n"
         "<item><title>Two</title><pubDate>Mon, 20 May 2002 10:00:00 GMT</pubDate><enclosure url=\"" +
         mediaBase + "/two.mp3\" type=\"audio/mpeg\" length=\"99\"/></item>\n</channel></rss>\n";
}

// The rows run in order on one open library, and each expects the titles left by the rows before
// it, so a row cannot be moved or removed alone.
TEST_F(LibraryTest, FollowsEachFeedOnceAndUnfollowsByAnyEqualURL) {
  auto library = Library::open();
  ASSERT_TRUE(library) << library.error()->localizedDescription();
  // Every record gets the same collectionId, 7. Harbour Radio and Tide Tables still end up as two
  // podcasts, which shows that the feed URL tells them apart and not the id.
  auto directory = [](const char* name, const char* url) {
    return FollowRequest::fromDirectory(
        foundation::makeObject({{"collectionName", foundation::Value::string(name)},
                                {"collectionId", foundation::Value::integer(7)},
                                {"feedUrl", foundation::Value::string(url)}}));
  };
  // Origin::feed marks a record made from the feed itself. Such a record does not replace one from
  // the directory, while a directory record replaces either kind.
  auto fromFeed = [](const char* name, const char* url) {
    FollowRequest request;
    request.record = Library::recordForFeed(url, std::string(name), std::nullopt);
    request.origin = FollowRequest::Origin::feed;
    return request;
  };
  struct Row {
    const char* what;
    // Whether this is set picks the branch in the loop below; rows that follow leave `url` empty
    // because it is not read for them.
    std::optional<FollowRequest> follow;  // else unfollow `url`
    const char* url;
    bool changed;  // new, or (unfollow) removed
    std::vector<std::string> titles;
  };
  // Ports 80, 080 and 0080 and the feed: scheme all name one feed here, so the first three rows
  // leave a single podcast and only the first reports it as new. A replaced record keeps its
  // place: Harbour Radio stays ahead of Tide, and Tide Tables takes Tide's position. Only the case
  // of the path separates /rss from /RSS.
  const Row rows[] = {
      {"a directory record", directory("Harbour", "http://h.example:80/feed"), "", true, {"Harbour"}},
      {"the same feed by an equal URL, from the feed: keeps the directory's record",
       fromFeed("Feed title", "http://h.example:080/feed"),
       "",
       false,
       {"Harbour"}},
      {"the same feed as feed:, from the directory: replaces the record",
       directory("Harbour Radio", "feed://h.example:80/feed"),
       "",
       false,
       {"Harbour Radio"}},
      {"another feed, from the feed",
       fromFeed("Tide", "https://t.example/rss"),
       "",
       true,
       {"Harbour Radio", "Tide"}},
      {"the other one chosen in the search later",
       directory("Tide Tables", "https://t.example/rss"),
       "",
       false,
       {"Harbour Radio", "Tide Tables"}},
      {"a path of another case is another feed",
       fromFeed("TIDE", "https://t.example/RSS"),
       "",
       true,
       {"Harbour Radio", "Tide Tables", "TIDE"}},
      {"unfollow by an equal URL", std::nullopt, "http://h.example:0080/feed", true, {"Tide Tables", "TIDE"}},
      {"unfollow of what is not followed",
       std::nullopt,
       "http://h.example:80/feed",
       false,
       {"Tide Tables", "TIDE"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.follow) {
      auto isNew = (*library)->follow(*row.follow);
      // The result has two layers: whether the call worked, and then whether the podcast was new.
      // An error must stop the test before the inner value is read.
      ASSERT_TRUE(isNew) << isNew.error()->localizedDescription();
      EXPECT_EQ(*isNew, row.changed);
    } else {
      // The parsed URL is dereferenced unchecked, so every unfollow row needs a URL that parses.
      auto removed = (*library)->unfollow(*foundation::URL::URLWithString(row.url));
      ASSERT_TRUE(removed) << removed.error()->localizedDescription();
      EXPECT_EQ(*removed, row.changed);
    }
    // Read back through the files while `library` is still open, so a change must be visible to
    // other readers as soon as the call returns.
    EXPECT_EQ(titlesOf(followed()), row.titles);
    EXPECT_EQ(copyTitles(), row.titles) << "the OPML copy follows every change";
  }
  // The directory's record is kept whole, as the store keeps it.
  auto podcasts = followed();
  ASSERT_EQ(podcasts.size(), 2u);
  // Comparing the JSON text pins the order of the keys and the spelling of the feed URL as well as
  // the values.
  EXPECT_EQ(foundation::JSONSerialization::dataWithJSONObject(*podcasts[0].record),
            R"({"collectionName":"Tide Tables","collectionId":7,"feedUrl":"https://t.example/rss"})");

  // A record without a usable feed URL is refused and changes nothing.
  for (const char* url : {"ftp://x.example/feed", "not a url"}) {
    SCOPED_TRACE(url);
    // False here means the call returned an error. A podcast that was merely followed already
    // would give a true result holding false, as in the rows above.
    EXPECT_FALSE((*library)->follow(directory("Bad", url)));
    EXPECT_EQ(titlesOf(followed()), (std::vector<std::string>{"Tide Tables", "TIDE"}));
  }
}

TEST_F(LibraryTest, FollowByURLMakesTheRecordFromTheFeedAndIndexesItsEpisodes) {
  serveFeed("/show.xml", showFeed("Harbour Lights", server_.url("/media")));
  serveFeed("/gone.xml", "gone", 404);
  // One good feed and one that answers 404 in the same command: the good one must still be
  // followed, though the exit status reports the failure.
  CommandRun run = tidewell({"follow", feedURL("/show.xml"), feedURL("/gone.xml")});
  EXPECT_EQ(run.status, 1) << "one feed failed";
  EXPECT_NE(run.err.find("404"), std::string::npos) << run.err;
  auto lines = run.lines();
  // Only the followed feed gets a line on stdout; the failed one is reported on stderr.
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(member(lines[0], "state"), "followed");
  EXPECT_EQ(member(lines[0], "title"), "Harbour Lights");

  auto podcasts = followed();
  ASSERT_EQ(podcasts.size(), 1u) << "a feed that cannot be loaded is not followed";
  // The form the search's records have, so that choosing it writes a record the store knows.
  EXPECT_EQ(foundation::JSONSerialization::dataWithJSONObject(*podcasts[0].record),
            R"({"collectionName":"Harbour Lights","artistName":"Harbour Crew","feedUrl":")" +
                feedURL("/show.xml") + "\"}");
  ASSERT_TRUE(podcasts[0].latestEpisodeDate);
  // This is the date of the second item, 20 May, not that of the first, 19 May.
  EXPECT_EQ(podcasts[0].latestEpisodeDate->iso8601(), "2002-05-20T10:00:00Z");
  EXPECT_TRUE(podcasts[0].lastSuccessAt);
  EXPECT_EQ(podcasts[0].pageURL, "https://show.example/");

  // The episodes index holds what the load saw: by guid, else by media URL.
  sqlite::OpenOptions readOnly;
  // Read-only, so that looking at the index cannot change the database the later commands work on.
  readOnly.mode = sqlite::OpenMode::readOnly;
  auto database = sqlite::Database::open(Library::databasePath(), readOnly);
  ASSERT_TRUE(database);
  auto rows =
      database->prepare("SELECT guid, media_url, title, date, length, duration FROM episodes ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->step(), sqlite::Statement::Step::row);
  EXPECT_EQ(rows->columnText(0), "g-1");
  EXPECT_EQ(rows->columnText(1), server_.url("/media/one.mp3"));
  EXPECT_EQ(rows->columnText(2), "One");
  EXPECT_EQ(rows->columnInt64(4), 1234);
  // The feed's 1:02:03 is stored in seconds: 1 × 3600 + 2 × 60 + 3 = 3723.
  EXPECT_EQ(rows->columnInt64(5), 3723);
  ASSERT_EQ(rows->step(), sqlite::Statement::Step::row);
  // The second item has no guid, so its media URL stands in the guid column.
  EXPECT_EQ(rows->columnText(0), server_.url("/media/two.mp3"));
  EXPECT_EQ(rows->step(), sqlite::Statement::Step::done);

  // The podcasts command shows it; a second follow of an equal URL is the same podcast, not loaded again.
  CommandRun listed = tidewell({"podcasts"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(listed.lines().size(), 1u);
  EXPECT_EQ(member(listed.lines()[0], "author"), "Harbour Crew");
  EXPECT_EQ(member(listed.lines()[0], "latestEpisode"), "2002-05-20T10:00:00Z");
  CommandRun again = tidewell({"follow", "feed:" + feedURL("/show.xml")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(member(again.lines().at(0), "state"), "already followed");
  // The count includes the first follow, so 1 means that the second command sent no request for
  // the feed.
  EXPECT_EQ(server_.requestCount("/show.xml"), 1u);
  EXPECT_EQ(followed().size(), 1u);

  // As with follow, one bad argument makes the status 1 without undoing the other: the library is
  // empty afterwards.
  CommandRun unfollowed = tidewell({"unfollow", feedURL("/show.xml"), feedURL("/never.xml")});
  EXPECT_EQ(unfollowed.status, 1);
  EXPECT_NE(unfollowed.err.find("not followed"), std::string::npos) << unfollowed.err;
  EXPECT_TRUE(followed().empty());
  // Status 2 is for a command line that is refused, here one with no URL and one with an
  // unsupported scheme; status 1 is for a feed that could not be followed.
  EXPECT_EQ(tidewell({"follow"}).status, 2);
  EXPECT_EQ(tidewell({"follow", "ftp://files.example/feed"}).status, 2);
}

TEST_F(LibraryTest, AFeedFollowedAgainWithALoadKeepsItsLatestEpisodeDateUnlessANewerComes) {
  // A follow by URL loads the feed when the podcast is not known yet to the caller (two processes
  // following at once, or the screen's follow before the library was read): the load of a podcast
  // already followed must not lose its latest episode's date when the feed now dates none.
  auto library = Library::open();
  ASSERT_TRUE(library) << library.error()->localizedDescription();
  // Follows the same feed again with one episode, dated or not, and returns the latest episode
  // date the library then holds, or "none". It also checks that the library still has exactly one
  // podcast, so a repeated follow never adds a second.
  auto load = [&](std::optional<std::string> date) {
    FollowRequest request;
    request.record = Library::recordForFeed(feedURL("/show.xml"), std::string("Show"), std::nullopt);
    request.origin = FollowRequest::Origin::feed;
    // Says that the episodes come from a load of the feed, which is the case under test.
    request.loaded = true;
    IndexedEpisode episode;
    // The guid is built from the date, so each step brings a different episode and not a new date
    // for the same one.
    episode.guid = "g-" + date.value_or("undated");
    if (date) episode.date = feed::dateFromRFC3339String(*date);
    request.episodes.push_back(episode);
    auto isNew = (*library)->follow(request);
    EXPECT_TRUE(isNew) << (isNew ? "" : isNew.error()->localizedDescription());
    auto podcasts = (*library)->podcasts();
    EXPECT_TRUE(podcasts && podcasts->size() == 1u);
    return podcasts && !podcasts->empty() && podcasts->front().latestEpisodeDate
               ? podcasts->front().latestEpisodeDate->iso8601()
               : std::string("none");
  };
  struct Step {
    std::optional<std::string> episodeDate;
    const char* latest;
  };
  // The steps share one library and build on each other: the undated and the older load only prove
  // something because May 2026 is already stored, and July must then beat it.
  const Step kSteps[] = {
      {"2026-05-01T10:00:00Z", "2026-05-01T10:00:00Z"},  // the first follow
      {std::nullopt, "2026-05-01T10:00:00Z"},            // a load that dates nothing keeps it
      {"2025-01-01T10:00:00Z", "2026-05-01T10:00:00Z"},  // an older one keeps it
      {"2026-07-01T10:00:00Z", "2026-07-01T10:00:00Z"},  // a newer one takes its place
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.episodeDate.value_or("undated"));
    EXPECT_EQ(load(step.episodeDate), step.latest);
  }
}

TEST_F(LibraryTest, ImportFollowsEveryFeedOfTheCommonFormsWithoutLoadingThem) {
  struct Row {
    const char* file;
    std::vector<std::string> titles;  // the library's, cumulative
  };
  // The list grows from 3 titles to 7, then to 10, and stays at 10 when the first file is imported
  // again. The title with an ampersand, quotes and angle brackets also has to survive being
  // written to the OPML copy and read back.
  const Row rows[] = {
      {"opml1-flat.opml", {"Harbour Lights Radio", "The Slow Tide", "Q&A with \"Ms. Keel\" <live>"}},
      {"opml2-nested.opml",
       {"Harbour Lights Radio", "The Slow Tide", "Q&A with \"Ms. Keel\" <live>", "Morning Brief",
        "Coast Report", "Deep Water", "Loose Ends"}},
      // The same feed twice (an equal URL, feed: and http) is one podcast; the first outline names it.
      {"duplicates.opml",
       {"Harbour Lights Radio", "The Slow Tide", "Q&A with \"Ms. Keel\" <live>", "Morning Brief",
        "Coast Report", "Deep Water", "Loose Ends", "Lighthouse Keepers",
        "Lighthouse Keepers (other path case)", "Breakwater"}},
      // Importing a file again adds nothing.
      {"opml1-flat.opml",
       {"Harbour Lights Radio", "The Slow Tide", "Q&A with \"Ms. Keel\" <live>", "Morning Brief",
        "Coast Report", "Deep Water", "Loose Ends", "Lighthouse Keepers",
        "Lighthouse Keepers (other path case)", "Breakwater"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // The podcasts named here have no feed on the test server, so a status of 0 depends on import
    // not loading them.
    CommandRun run = tidewell({"import", fixture(row.file)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(titlesOf(followed()), row.titles);
    EXPECT_EQ(copyTitles(), row.titles);
  }
  EXPECT_EQ(tidewell({"import", fixture("opml1-flat.opml")}).lines().at(0)->stringForKey("state"),
            "already followed");

  // Outlines of any type, by url, a description in text: each feed with its name.
  struct Form {
    const char* file;
    std::vector<std::string> feeds;
  };
  // These rows compare feed URLs and not titles, in the order of the outlines, so a feed that is
  // skipped or taken twice shows up.
  const Form forms[] = {
      {"no-type.opml", {"https://nightshift.example/rss", "https://kitchentable.example/feed.xml"}},
      {"url-attribute.opml",
       {"https://signalflags.example/podcast.rss", "https://both.example/feed",
        "https://lowercase.example/rss"}},
      {"text-description.opml",
       {"https://fieldnotes.example/rss", "https://tidetables.example/feed", "https://nameless.example/feed",
        "https://titled.example/feed"}},
      {"latin1.opml", {"https://cafe.example/rss", "https://recits.example/feed"}},
      {"bom.opml", {"https://moewe.example/feed.xml"}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.file);
    // Each form starts with an empty library, so the feeds found are exactly those of its own
    // file. The container is put back at the end of each round.
    testsupport::ScopedContainer fresh;
    CommandRun run = tidewell({"import", fixture(form.file)});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> feeds;
    for (const auto& podcast : followed())
      feeds.push_back(podcast.feedURL);
    EXPECT_EQ(feeds, form.feeds);
    EXPECT_EQ(run.lines().size(), form.feeds.size());
  }
  // With the fresh containers gone, the fixture's own container is in use again and still holds
  // what the first loop imported.
  EXPECT_EQ(followed().at(0).title(), "Harbour Lights Radio");
}

TEST_F(LibraryTest, HostileOPMLIsRefusedWithItsErrorAndNothingImported) {
  // Fills the library first, so that a refused import has something it could damage.
  ASSERT_EQ(tidewell({"import", fixture("opml2-nested.opml")}).status, 0);
  // The export is the baseline that each refused file is compared with.
  std::string before = tidewell({"export"}).out;
  std::string database = testsupport::readFile(Library::databasePath());

  std::string many = "<opml version=\"2.0\"><body>\n";
  // The loop runs from 0 to 10000 inclusive, which makes 10001 outlines, one more than the limit
  // of 10000 that the error names.
  for (int i = 0; i <= 10000; ++i)
    many += "<outline type=\"rss\" text=\"n\" xmlUrl=\"https://many.example/" + std::to_string(i) + "\"/>\n";
  many += "</body></opml>\n";
  // The text attribute alone is as long as the largest file allowed, so the markup around it takes
  // the file over the limit.
  std::string huge =
      "<opml version=\"2.0\"><body><outline type=\"rss\" xmlUrl=\"https://big.example/\" text=\"" +
      std::string(feed::kMaxOPMLBytes, 'x') + "\"/></body></opml>";
  struct Row {
    std::string path;
    const char* error;
  };
  // Each word must appear in the command's stderr, so a file refused for a different reason than
  // the intended one fails its row.
  const Row rows[] = {
      {fixture("billion-laughs.opml"), "entity"},
      {fixture("external-entity.opml"), "entity"},
      {fixture("file-url.opml"), "file:///etc/passwd"},
      {writeScratch("many.opml", many), "10000"},
      {writeScratch("huge.opml", huge), "16 MiB"},
      {writeScratch("not.opml", "<rss><channel/></rss>"), "opml"},
      {scratch_.path() + "/missing.opml", "cannot read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    CommandRun run = tidewell({"import", row.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    // No line on stdout means that no feed was reported as followed before the file was refused: a
    // file is taken whole or not at all.
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(tidewell({"export"}).out, before);
  }
  EXPECT_EQ(titlesOf(followed()).size(), 4u);
  EXPECT_EQ(tidewell({"import"}).status, 2);
}

TEST_F(LibraryTest, ExportedOPMLImportsIntoAFreshContainerAsTheSameFile) {
  // The files cover nested outlines, another text encoding and descriptions in the text attribute,
  // so the export has to bring all of them into one form.
  for (const char* file : {"opml1-flat.opml", "opml2-nested.opml", "latin1.opml", "text-description.opml"})
    ASSERT_EQ(tidewell({"import", fixture(file)}).status, 0) << file;
  CommandRun first = tidewell({"export"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, testsupport::readFile(Library::opmlPath())) << "export prints the copy's bytes";
  std::string exported = writeScratch("exported.opml", first.out);

  testsupport::ScopedContainer fresh;
  ASSERT_EQ(tidewell({"import", exported}).status, 0);
  CommandRun second = tidewell({"export"});
  // Byte equality means the export may hold nothing that differs from one container to the next,
  // such as the time of writing.
  EXPECT_EQ(second.out, first.out);
  // The four files bring 3, 4, 2 and 4 feeds, 13 in all.
  EXPECT_EQ(followed().size(), 13u);
}

TEST_F(LibraryTest, AnUnreadableDatabaseIsMovedAsideAndTheCopyFollowedAgain) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> damage;
  };
  // Three kinds of damage: a file that is not a database, a sound database whose version number is
  // too high, and a path that is not a regular file.
  const Row rows[] = {
      {"garbage bytes",
       [](const std::string& path) { testsupport::writeFile(path, std::string(8192, '\x5a')); }},
      {"a newer version",
       [](const std::string& path) {
         auto database = sqlite::Database::open(path);
         ASSERT_TRUE(database);
         // exec returns an error when it fails, so false is success here.
         ASSERT_FALSE(database->exec("PRAGMA user_version = 99"));
       }},
      {"a FIFO in its place",
       [](const std::string& path) {
         // mkfifo fails if the path exists, so the database has to go first. Opening a FIFO for
         // reading normally blocks until a writer comes, so a command that simply opened this path
         // could hang.
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::ScopedContainer fresh;
    ASSERT_EQ(tidewell({"import", fixture("opml1-flat.opml")}).status, 0);
    std::string path = Library::databasePath();
    // An ASSERT that fails inside the lambda leaves only the lambda; the row itself goes on.
    row.damage(path);
    struct stat damaged {};
    // lstat looks at the directory entry without opening it, which also works for the FIFO. The
    // inode noted here identifies the damaged file in the checks below.
    ASSERT_EQ(::lstat(path.c_str(), &damaged), 0);

    // Reading alone shows the copy and leaves the damaged file where it is.
    CommandRun listed = tidewell({"podcasts"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.lines().size(), 3u);
    EXPECT_NE(listed.err.find("OPML copy"), std::string::npos) << listed.err;
    struct stat still {};
    ASSERT_EQ(::lstat(path.c_str(), &still), 0);
    // The same inode at the same path shows that the file was neither moved nor replaced by a new
    // one.
    EXPECT_EQ(still.st_ino, damaged.st_ino);

    // A change moves it aside, keeps it whole, and follows what the copy named.
    CommandRun more = tidewell({"import", fixture("bom.opml")});
    ASSERT_EQ(more.status, 0) << more.err;
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(Library::folderPath()))
      if (entry.path().filename().string().starts_with("Library.sqlite3.unreadable-"))
        aside.push_back(entry.path().string());
    // Exactly one file set aside, so the command did not move a second database after making the
    // new one.
    ASSERT_EQ(aside.size(), 1u);
    struct stat moved {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &moved), 0);
    // A rename keeps the inode, whereas a copy would have a new one.
    EXPECT_EQ(moved.st_ino, damaged.st_ino) << "moved, never rewritten";
    // The three podcasts from the copy come first, in their order, and then the one this import
    // added.
    EXPECT_EQ(titlesOf(followed()), (std::vector<std::string>{"Harbour Lights Radio", "The Slow Tide",
                                                              "Q&A with \"Ms. Keel\" <live>", "Möwe 🌊"}));
    EXPECT_NE(more.err.find("moved aside"), std::string::npos) << more.err;
  }
}

TEST_F(LibraryTest, TwoProcessesFollowingAtOnceBothLand) {
  serveFeed("/a.xml", showFeed("A", server_.url("/media/a")));
  serveFeed("/b.xml", showFeed("B", server_.url("/media/b")));
  std::string many[2];
  // Each side names 200 feeds on a host of its own, so the two files share no podcast and every
  // outline must add one.
  for (int side = 0; side < 2; ++side) {
    std::string text = "<opml version=\"2.0\"><body>\n";
    for (int i = 0; i < 200; ++i)
      text += "<outline type=\"rss\" text=\"" + std::to_string(side) + "-" + std::to_string(i) +
              "\" xmlUrl=\"https://s" + std::to_string(side) + ".example/" + std::to_string(i) + "\"/>\n";
    many[side] = writeScratch("many" + std::to_string(side) + ".opml", text + "</body></opml>\n");
  }
  std::string binary = testsupport::shellQuoted(TIDEWELL_APP_BINARY);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    testsupport::ScopedContainer fresh;  // both make the database at once
    std::string err = scratch_.path() + "/both.txt";
    // Four commands run at the same time, two follows and two imports. They are grouped in a
    // subshell so that one redirection collects the stderr of all of them, and wait holds the
    // shell until the last has ended.
    std::string command = "(" + binary + " follow " + feedURL("/a.xml") + " & " + binary + " follow " +
                          feedURL("/b.xml") + " & " + binary + " import " + many[0] + " & " + binary +
                          " import " + many[1] + " & wait) >/dev/null 2>" + testsupport::shellQuoted(err);
    // The status is not checked, because a plain wait gives 0 even if a background command failed;
    // the counts below decide.
    int status = -1;
    testsupport::runShell(command, &status);
    std::string errors = testsupport::readFile(err);
    // SQLite reports a database held by another process as locked, so this word would mean that a
    // command gave up instead of waiting its turn.
    EXPECT_EQ(errors.find("locked"), std::string::npos) << errors;
    // 200 + 200 imported and 2 followed by URL make 402; a lost write shows as a smaller number.
    EXPECT_EQ(followed().size(), 402u) << errors;
    EXPECT_EQ(copyTitles().size(), 402u) << "the last copy names every change";
  }
}

TEST_F(LibraryTest, ReadingCommandsLeaveAnEmptyContainerEmpty) {
  // Taken before any command runs, so that a database, an OPML copy or a folder created merely by
  // reading would show as a difference.
  auto before = treeOf(container_.path());
  for (const char* command : {"podcasts", "export"}) {
    SCOPED_TRACE(command);
    CommandRun run = tidewell({command});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(treeOf(container_.path()), before);
  }
  EXPECT_TRUE(tidewell({"podcasts"}).out.empty());
  // With nothing followed, podcasts prints nothing, but export still prints an OPML document with
  // its body.
  EXPECT_NE(tidewell({"export"}).out.find("<body>"), std::string::npos);
  EXPECT_EQ(tidewell({"podcasts", "extra"}).status, 2);
}

TEST_F(LibraryTest, ACommandWhoseOutputCannotBeWrittenFailsSayingWhy) {
  // `tidewell export > backup.opml` on a full disk must not exit 0 with the backup cut short.
  ASSERT_EQ(tidewell({"import", fixture("opml2-nested.opml")}).status, 0);
  // parse-feed works on a local file and needs one it can parse, so that the only thing left to
  // fail is the writing.
  std::string listing =
      writeScratch("listing.xml", "<rss><channel><item><title>a</title></item></channel></rss>");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // parse-feed prints through stdio of its own, which keeps that a write failed but not why.
  const Case kCases[] = {{{"export"}, "cannot write the output: no space left"},
                         {{"podcasts"}, "cannot write the output: no space left"},
                         {{"parse-feed", listing}, "cannot write the output"}};
  for (const auto& [args, says] : kCases) {
    SCOPED_TRACE(args.front());
    std::string command = testsupport::shellQuoted(TIDEWELL_APP_BINARY);
    for (const auto& arg : args)
      command += " " + testsupport::shellQuoted(arg);
    std::string errPath = scratch_.path() + "/full-stderr.txt";
    int status = -1;
    // /dev/full can be opened like a file, but every write to it fails with "no space left on
    // device", so the command finds out only when it writes its output.
    testsupport::runShell(command + " </dev/null >/dev/full 2>" + testsupport::shellQuoted(errPath), &status);
    std::string err = testsupport::readFile(errPath);
    EXPECT_EQ(status, 1) << err;
    // The message starts with the command's name, for example "tidewell export: cannot write the
    // output: no space left".
    EXPECT_NE(err.find("tidewell " + args.front() + ": " + says), std::string::npos) << err;
    // Written where it can be, the same command succeeds.
    EXPECT_EQ(tidewell(args).status, 0);
  }
}

TEST_F(LibraryTest, TheStartFollowsTheStoredPodcastAndEveryChoiceIsFollowed) {
  serveFeed("/stored.xml", apptest::rssFeed(apptest::numberedItems(1, server_.url("/m"))));
  serveFeed("/chosen.xml", apptest::rssFeed(apptest::numberedItems(1, server_.url("/m2"))));
  auto stored = apptest::podcastRecord("Stored", feedURL("/stored.xml"));
  // Stored before launch(), so the list finds this podcast when it starts and the new library
  // takes it over.
  store(stored);
  foundation::UserDefaults::standardUserDefaults()->synchronize();
  launch();
  // The library opens on its own queue, behind the list.
  EXPECT_TRUE(waitUntil([&] { return !followed().empty(); }));
  ASSERT_EQ(titlesOf(followed()), std::vector<std::string>{"Stored"});
  EXPECT_EQ(foundation::JSONSerialization::dataWithJSONObject(*followed()[0].record),
            foundation::JSONSerialization::dataWithJSONObject(*stored));

  // The same call with the list already running acts as a choice: the bar shows the new title, and
  // the library adds the podcast after the first one.
  store(apptest::podcastRecord("Chosen", feedURL("/chosen.xml")));
  EXPECT_TRUE(waitUntil([&] { return followed().size() == 2; }));
  EXPECT_EQ(titlesOf(followed()), (std::vector<std::string>{"Stored", "Chosen"}));
  EXPECT_EQ(barTitle(), "Chosen");

  // An unfollowed podcast stays unfollowed though it is still stored: only a new library takes it.
  ASSERT_EQ(tidewell({"unfollow", feedURL("/chosen.xml")}).status, 0);
  // Opens the existing library once more while Chosen is still the stored podcast; it must not
  // come back.
  ASSERT_TRUE(Library::open());
  EXPECT_EQ(titlesOf(followed()), std::vector<std::string>{"Stored"});
}

}  // namespace

namespace {

TEST_F(LibraryTest, EachLibraryCommandExplainsItselfAndTheHelpListsThem) {
  CommandRun help = tidewell({"--help"});
  ASSERT_EQ(help.status, 0);
  for (const char* command : {"podcasts", "follow", "unfollow", "import", "export", "refresh"}) {
    SCOPED_TRACE(command);
    // The spaces around the name matter: without the two in front, "follow" would also be found
    // inside "unfollow".
    EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << help.out;
    CommandRun own = tidewell({command, "--help"});
    EXPECT_EQ(own.status, 0);
    // rfind with position 0 tests only the start of the text, so the usage line has to come first.
    EXPECT_EQ(own.out.rfind(std::string("Usage: tidewell ") + command, 0), 0u) << own.out;
    EXPECT_EQ(tidewell({command, "--bogus"}).status, 2);
  }
  // Covers every run above, including those refused for an unknown option.
  EXPECT_FALSE(fs::exists(Library::databasePath())) << "help writes nothing";
}

}  // namespace
