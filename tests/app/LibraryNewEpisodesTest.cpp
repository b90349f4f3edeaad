// What is new across the library: the flags a refresh sets, the reading of them newest first,
// what makes an episode seen, and the migration of a library of the first schema version. Real
// SQLite files in a container of the test's own; no server (loads are handed to recordLoad as the
// refresh hands them).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Library.h"
#include "MediaURLIndex.h"
#include "TestSupport.h"
#include "foundation/Date.h"
#include "foundation/Value.h"
#include "sqlite/Database.h"
#include "sqlite/Migration.h"

namespace {

using foundation::Date;

IndexedEpisode episode(const std::string& guid, std::optional<std::int64_t> dateMs,
                       const std::string& mediaURL = "") {
  IndexedEpisode indexed;
  indexed.guid = guid;
  indexed.title = "Title " + guid;
  indexed.mediaURL = mediaURL.empty() ? "https://media.example/" + guid + ".mp3" : mediaURL;
  if (dateMs) indexed.date = Date::fromMillisecondsSince1970(*dateMs);
  indexed.length = 1000;
  indexed.duration = 60;
  return indexed;
}

constexpr std::int64_t kYear2000 = 946684800000;
constexpr std::int64_t kYear2020 = 1577836800000;
constexpr std::int64_t kYear2100 = 4102444800000;

class LibraryNewEpisodesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Library> open() {
    auto opened = Library::open();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error()->localizedDescription());
    return opened ? *opened : nullptr;
  }

  // Follows podcasts as an import does (titles from the outlines, nothing loaded); their ids by URL.
  std::map<std::string, std::int64_t> follow(Library& library, const std::vector<std::string>& titles) {
    std::vector<FollowRequest> requests;
    for (const auto& title : titles)
      requests.push_back(Library::requestForOutline({urlOf(title), title, title, std::nullopt}));
    EXPECT_TRUE(library.followAll(requests));
    std::map<std::string, std::int64_t> ids;
    auto podcasts = library.podcasts();
    EXPECT_TRUE(podcasts);
    if (podcasts)
      for (const auto& podcast : *podcasts)
        ids[podcast.title()] = podcast.identifier;
    return ids;
  }
  static std::string urlOf(const std::string& title) { return "https://feeds.example/" + title + ".xml"; }

  void load(Library& library, std::int64_t podcast, const std::vector<IndexedEpisode>& episodes) {
    auto recorded = library.recordLoad(podcast, episodes, std::nullopt);
    ASSERT_TRUE(recorded) << recorded.error()->localizedDescription();
  }

  // The new episodes' guids, in the order read, each with its podcast's title.
  std::vector<std::string> newRows(Library& library) {
    auto rows = library.newEpisodes();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error()->localizedDescription());
    std::vector<std::string> shown;
    if (rows)
      for (const auto& row : *rows)
        shown.push_back(row.podcast->title + ":" + row.episode.guid.value_or("?"));
    return shown;
  }

  // Each podcast's new count as the library screen reads it, and as the flags make it.
  void expectCountsMatchFlags(Library& library, const std::map<std::string, std::int64_t>& expected) {
    auto podcasts = library.podcasts();
    ASSERT_TRUE(podcasts);
    auto rows = library.newEpisodes();
    ASSERT_TRUE(rows);
    std::map<std::string, std::int64_t> flagged;
    for (const auto& row : *rows)
      ++flagged[row.podcast->title];
    for (const auto& podcast : *podcasts) {
      SCOPED_TRACE(podcast.title());
      auto want = expected.count(podcast.title()) ? expected.at(podcast.title()) : 0;
      EXPECT_EQ(podcast.newCount, want);
      EXPECT_EQ(flagged[podcast.title()], want);
    }
  }

  testsupport::ScopedContainer container_;
};

TEST_F(LibraryNewEpisodesTest, OnlyWhatARefreshFindsIsNewAndItReadsNewestFirst) {
  auto library = open();
  ASSERT_TRUE(library);
  auto ids = follow(*library, {"Harbour", "Tides"});

  // The first load of a podcast makes its index: nothing in it is new.
  load(*library, ids["Harbour"], {episode("h1", kYear2000), episode("h2", kYear2020)});
  load(*library, ids["Tides"], {episode("t1", kYear2000)});
  EXPECT_TRUE(newRows(*library).empty());

  // What later loads find is new. An episode without a date sorts by when it was first seen (now:
  // after 2020, before 2100).
  load(*library, ids["Harbour"],
       {episode("h1", kYear2000), episode("h2", kYear2020), episode("h3", std::nullopt),
        episode("h4", kYear2020 + 1000)});
  load(*library, ids["Tides"],
       {episode("t1", kYear2000), episode("t2", kYear2100), episode("t3", kYear2000 + 1)});
  EXPECT_EQ(newRows(*library),
            (std::vector<std::string>{"Tides:t2", "Harbour:h3", "Harbour:h4", "Tides:t3"}));
  expectCountsMatchFlags(*library, {{"Harbour", 2}, {"Tides", 2}});

  // Each row carries what a row shows and what its actions need.
  auto rows = library->newEpisodes();
  ASSERT_TRUE(rows);
  const NewEpisode& top = rows->front();
  EXPECT_EQ(top.podcast->feedURL, urlOf("Tides"));
  EXPECT_EQ(top.episode.title, "Title t2");
  EXPECT_EQ(top.episode.mediaURL, "https://media.example/t2.mp3");
  EXPECT_EQ(top.episode.length, 1000);
  EXPECT_EQ(top.episode.duration, 60);
  ASSERT_TRUE(top.episode.date);
  EXPECT_EQ(top.episode.date->millisecondsSince1970(), kYear2100);

  // The same load again finds nothing, and what was new stays new.
  load(*library, ids["Tides"],
       {episode("t1", kYear2000), episode("t2", kYear2100), episode("t3", kYear2000 + 1)});
  expectCountsMatchFlags(*library, {{"Harbour", 2}, {"Tides", 2}});

  // A podcast no longer followed takes its new episodes with it.
  ASSERT_TRUE(library->unfollow(*foundation::URL::URLWithString(urlOf("Tides"))));
  EXPECT_EQ(newRows(*library), (std::vector<std::string>{"Harbour:h3", "Harbour:h4"}));
}

TEST_F(LibraryNewEpisodesTest, AReadInPartsGivesEachNewEpisodeOnceInOrder) {
  auto library = open();
  ASSERT_TRUE(library);
  auto ids = follow(*library, {"Harbour", "Tides"});
  std::vector<IndexedEpisode> harbour, tides;
  // Equal dates and episodes without one, so that the order's second key (the row) counts too.
  for (int i = 0; i < 7; ++i) {
    harbour.push_back(
        episode("h" + std::to_string(i), i % 3 == 0 ? std::nullopt : std::optional(kYear2020 + i % 2)));
    tides.push_back(episode("t" + std::to_string(i), kYear2020 + i % 2));
  }
  load(*library, ids["Harbour"], {});
  load(*library, ids["Tides"], {});
  load(*library, ids["Harbour"], harbour);
  load(*library, ids["Tides"], tides);
  auto whole = library->newEpisodes();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 14u);

  for (std::size_t part : {1u, 3u, 5u, 13u, 14u, 20u}) {
    SCOPED_TRACE(part);
    std::vector<std::int64_t> read;
    std::optional<NewEpisode> after;
    for (;;) {
      auto next = library->newEpisodes(after ? &*after : nullptr, part);
      ASSERT_TRUE(next);
      ASSERT_LE(next->size(), part);
      for (const auto& row : *next)
        read.push_back(row.identifier);
      if (next->size() < part) break;
      after = next->back();
    }
    std::vector<std::int64_t> expected;
    for (const auto& row : *whole)
      expected.push_back(row.identifier);
    EXPECT_EQ(read, expected);
  }

  // What a refresh finds between two parts sorts before them and does not shift the second.
  auto first = library->newEpisodes(nullptr, 4);
  ASSERT_TRUE(first);
  auto more = tides;
  more.push_back(episode("t-late", kYear2100));
  load(*library, ids["Tides"], more);
  auto rest = library->newEpisodes(&first->back());
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 10u);
  EXPECT_EQ(rest->front().identifier, (*whole)[4].identifier);
}

TEST_F(LibraryNewEpisodesTest, ShownPodcastsAndDownloadedOrPlayedEpisodesStopBeingNew) {
  auto library = open();
  ASSERT_TRUE(library);
  auto ids = follow(*library, {"Harbour", "Tides", "Reef"});
  for (const auto& [title, id] : ids)
    load(*library, id, {episode(title + "-0", kYear2000)});
  // One media URL in two podcasts (a show re-published in another feed).
  const std::string shared = "https://media.example/shared.mp3";
  load(*library, ids["Harbour"],
       {episode("Harbour-1", kYear2020), episode("Harbour-2", kYear2020 + 1),
        episode("Harbour-s", kYear2020, shared)});
  load(*library, ids["Tides"], {episode("Tides-1", kYear2020), episode("Tides-s", kYear2020 + 2, shared)});
  load(*library, ids["Reef"], {episode("Reef-1", kYear2020)});
  expectCountsMatchFlags(*library, {{"Harbour", 3}, {"Tides", 2}, {"Reef", 1}});

  struct Step {
    const char* what;
    std::function<foundation::Result<std::int64_t>()> mark;
    std::int64_t marked;
    std::map<std::string, std::int64_t> counts;
  };
  auto url = [](const std::string& text) { return *foundation::URL::URLWithString(text); };
  const Step kSteps[] = {
      // A spelling the episode list takes for the same URL (scheme and host in any case).
      {"a downloaded episode, by an equal URL",
       [&] { return library->markEpisodeSeen(url("HTTPS://Media.Example/Harbour-1.mp3")); },
       1,
       {{"Harbour", 2}, {"Tides", 2}, {"Reef", 1}}},
      {"a played episode held by two podcasts",
       [&] { return library->markEpisodeSeen(url(shared)); },
       2,
       {{"Harbour", 1}, {"Tides", 1}, {"Reef", 1}}},
      {"an episode seen already",
       [&] { return library->markEpisodeSeen(url(shared)); },
       0,
       {{"Harbour", 1}, {"Tides", 1}, {"Reef", 1}}},
      {"an episode of no podcast",
       [&] { return library->markEpisodeSeen(url("https://media.example/none.mp3")); },
       0,
       {{"Harbour", 1}, {"Tides", 1}, {"Reef", 1}}},
      {"a podcast's list shown, by an equal feed URL",
       [&] { return library->markPodcastSeen(url("https://FEEDS.example/Tides.xml")); },
       1,
       {{"Harbour", 1}, {"Reef", 1}}},
      {"a podcast not followed",
       [&] { return library->markPodcastSeen(url("https://feeds.example/no.xml")); },
       0,
       {{"Harbour", 1}, {"Reef", 1}}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    auto marked = step.mark();
    ASSERT_TRUE(marked) << marked.error()->localizedDescription();
    EXPECT_EQ(*marked, step.marked);
    expectCountsMatchFlags(*library, step.counts);
  }

  // A shown podcast is looked at now; what a later refresh finds is new again.
  auto podcasts = library->podcasts();
  ASSERT_TRUE(podcasts);
  for (const auto& podcast : *podcasts)
    if (podcast.title() == "Tides") {
      ASSERT_TRUE(podcast.lastSeenAt);
      EXPECT_FALSE(Date::now() < *podcast.lastSeenAt);
    }
  load(*library, ids["Tides"], {episode("Tides-0", kYear2000), episode("Tides-3", kYear2100)});
  EXPECT_EQ(newRows(*library),
            (std::vector<std::string>{"Tides:Tides-3", "Harbour:Harbour-2", "Reef:Reef-1"}));
  expectCountsMatchFlags(*library, {{"Harbour", 1}, {"Tides", 1}, {"Reef", 1}});
}

// The first version's schema, as its databases are on disk: the fixture does not change when the
// code's schema does.
constexpr const char* kVersion1Schema = R"(
CREATE TABLE podcasts (
  id INTEGER PRIMARY KEY,
  feed_url TEXT NOT NULL,
  feed_key TEXT NOT NULL UNIQUE,
  record TEXT NOT NULL,
  page_url TEXT,
  followed_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  last_success_at INTEGER,
  last_failure TEXT,
  latest_episode_date INTEGER,
  new_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX podcasts_by_latest_episode ON podcasts(latest_episode_date DESC);
CREATE TABLE episodes (
  id INTEGER PRIMARY KEY,
  podcast_id INTEGER NOT NULL REFERENCES podcasts(id) ON DELETE CASCADE,
  guid TEXT NOT NULL,
  media_url TEXT,
  media_key TEXT,
  title TEXT,
  date INTEGER,
  length INTEGER,
  duration INTEGER,
  first_seen_at INTEGER NOT NULL,
  UNIQUE (podcast_id, guid)
);
CREATE INDEX episodes_by_podcast_date ON episodes(podcast_id, date DESC);
CREATE INDEX episodes_by_first_seen ON episodes(first_seen_at DESC);
CREATE INDEX episodes_by_media_key ON episodes(media_key);
INSERT INTO podcasts VALUES
  (1, 'https://feeds.example/a.xml', 'https://feeds.example/a.xml',
   '{"collectionName":"Alpha","feedUrl":"https://feeds.example/a.xml"}', 'https://a.example/', 1000, 1000,
   5000, NULL, 946684800000, 2),
  (2, 'https://feeds.example/b.xml', 'https://feeds.example/b.xml',
   '{"collectionName":"Beta","feedUrl":"https://feeds.example/b.xml"}', NULL, 1000, 1000, 5000,
   'HTTP status 404', NULL, 0),
  (3, 'https://feeds.example/c.xml', 'https://feeds.example/c.xml',
   '{"collectionName":"Gamma","feedUrl":"https://feeds.example/c.xml"}', NULL, 1000, 1000, 5000, NULL, NULL, 4);
INSERT INTO episodes VALUES
  (1, 1, 'a1', 'https://m.example/a1.mp3', 'https://m.example/a1.mp3', 'A one', 100, 10, 1, 1000),
  (2, 1, 'a2', 'https://m.example/a2.mp3', 'https://m.example/a2.mp3', 'A two', 200, 20, 2, 1000),
  (3, 1, 'a3', 'https://m.example/a3.mp3', 'https://m.example/a3.mp3', 'A three', 300, 30, 3, 4000),
  (4, 1, 'a4', 'https://m.example/a4.mp3', 'https://m.example/a4.mp3', 'A four', NULL, NULL, NULL, 4000),
  (5, 2, 'b1', NULL, NULL, 'B one', 100, NULL, NULL, 1000),
  (6, 3, 'c1', 'https://m.example/c1.mp3', 'https://m.example/c1.mp3', 'C one', 500, NULL, NULL, 3000);
PRAGMA user_version = 1;
)";

TEST_F(LibraryNewEpisodesTest, AVersionOneLibraryKeepsEveryRowAndItsCountsBecomeFlags) {
  {
    std::filesystem::create_directories(Library::folderPath());
    auto database = sqlite::Database::open(Library::databasePath());
    ASSERT_TRUE(database);
    ASSERT_FALSE(database->exec(kVersion1Schema));
    // The keys as the first version wrote them, with the functions it wrote them with.
    auto keyed = [&](const char* sql, std::string key, const std::string& url) {
      auto update = database->prepare(sql);
      ASSERT_TRUE(update);
      update->bind(1, key);
      update->bind(2, url);
      ASSERT_FALSE(update->run());
    };
    for (const char* name : {"a", "b", "c"}) {
      std::string url = std::string("https://feeds.example/") + name + ".xml";
      keyed("UPDATE podcasts SET feed_key = ?1 WHERE feed_url = ?2",
            Library::keyForFeedURL(*foundation::URL::URLWithString(url)), url);
    }
    for (const char* name : {"a1", "a2", "a3", "a4", "c1"}) {
      std::string url = std::string("https://m.example/") + name + ".mp3";
      keyed("UPDATE episodes SET media_key = ?1 WHERE media_url = ?2",
            MediaURLIndex::keyForURL(*foundation::URL::URLWithString(url)), url);
    }
  }
  // Reading what is followed neither migrates nor writes.
  auto read = Library::readFollowed();
  ASSERT_TRUE(read) << read.error()->localizedDescription();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].title(), "Alpha");
  EXPECT_EQ((*read)[2].newCount, 4);
  {
    auto database = sqlite::Database::open(Library::databasePath());
    ASSERT_TRUE(database);
    EXPECT_EQ(*sqlite::userVersion(*database), 1);
  }

  auto library = open();
  ASSERT_TRUE(library);
  auto podcasts = library->podcasts();
  ASSERT_TRUE(podcasts);
  ASSERT_EQ(podcasts->size(), 3u);
  const FollowedPodcast& alpha = (*podcasts)[0];
  EXPECT_EQ(alpha.title(), "Alpha");
  EXPECT_EQ(alpha.pageURL, "https://a.example/");
  EXPECT_EQ(alpha.lastSuccessAt->millisecondsSince1970(), 5000);
  EXPECT_EQ(alpha.latestEpisodeDate->millisecondsSince1970(), 946684800000);
  EXPECT_EQ((*podcasts)[1].lastFailure, "HTTP status 404");
  // Alpha's two new are its two first seen last; Gamma counted four but holds one. Alpha's a4 has
  // no date: it sorts by when it was first seen.
  EXPECT_EQ(newRows(*library), (std::vector<std::string>{"Alpha:a4", "Gamma:c1", "Alpha:a3"}));
  expectCountsMatchFlags(*library, {{"Alpha", 2}, {"Gamma", 1}});

  auto database = sqlite::Database::open(Library::databasePath());
  ASSERT_TRUE(database);
  EXPECT_EQ(*sqlite::userVersion(*database), 3);
  // Every episode is kept with every column.
  auto episodes = database->prepare(
      "SELECT count(*), sum(length), sum(duration), sum(date), group_concat(title, '|') FROM episodes");
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->step(), sqlite::Statement::Step::row);
  EXPECT_EQ(episodes->columnInt64(0), 6);
  EXPECT_EQ(episodes->columnInt64(1), 60);
  EXPECT_EQ(episodes->columnInt64(2), 6);
  EXPECT_EQ(episodes->columnInt64(3), 1200);
  EXPECT_EQ(episodes->columnText(4), "A one|A two|A three|A four|B one|C one");

  // It goes on as any library: a refresh's finds are new, a shown podcast is seen.
  load(*library, 1, {episode("a5", kYear2100)});
  EXPECT_EQ(newRows(*library), (std::vector<std::string>{"Alpha:a5", "Alpha:a4", "Gamma:c1", "Alpha:a3"}));
  ASSERT_TRUE(library->markPodcastSeen(*foundation::URL::URLWithString("https://feeds.example/a.xml")));
  expectCountsMatchFlags(*library, {{"Gamma", 1}});
}

}  // namespace
