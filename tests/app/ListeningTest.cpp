// The listening state, the queue and the episode actions in the library's database: the played
// rule, the identity of an episode, what survives an unfollow and a restart, the transaction that
// holds a state and its action, and the migration of a version-2 library. Real SQLite files in a
// container of the test's own; loads are handed to recordLoad as the refresh hands them.

#include "Listening.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Library.h"
#include "MediaURLIndex.h"
#include "TestSupport.h"
#include "foundation/URL.h"
#include "sqlite/Database.h"
#include "sqlite/Migration.h"

namespace {

using listening::ActionKind;
using listening::EpisodeIdentity;
using listening::EpisodeRef;
using listening::Playback;
using listening::PlaybackProgress;

constexpr const char* kFeed = "https://feeds.example/tides.xml";

EpisodeRef ref(std::optional<std::string> guid, std::optional<std::string> mediaURL,
               std::string feedURL = kFeed) {
  return {std::move(feedURL), std::move(guid), std::move(mediaURL)};
}

// Fails the test and gives a default identity when the episode has neither guid nor media URL, so
// callers here pass at least one of them.
EpisodeIdentity identityOf(const EpisodeRef& episode) {
  auto identity = EpisodeIdentity::of(episode);
  EXPECT_TRUE(identity);
  return identity.value_or(EpisodeIdentity{});
}

// A report with its action left as a new Playback has it, which recordPlayback takes as the start
// of a new play. To carry on an earlier play, a test sets action to the one the earlier call
// returned.
Playback playback(double position, std::optional<double> duration, PlaybackProgress progress,
                  double started = 0) {
  Playback report;
  report.started = started;
  report.position = position;
  report.duration = duration;
  report.progress = progress;
  return report;
}

// Library::open finds its database in the container this fixture holds, so each test starts
// without one, and a library opened again in the same test sees the rows that the earlier one
// wrote. That is how the tests stand in for a restart.
class ListeningTest : public ::testing::Test {
 protected:
  std::shared_ptr<Library> open() {
    auto opened = Library::open();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error()->localizedDescription());
    return opened ? *opened : nullptr;
  }

  // Two answers lie in one result: an error from the database, and a read that worked but found no
  // state. Both come back as nullopt, yet the first also fails the test here, so
  // EXPECT_FALSE(stateOf(...)) can't pass on a broken read.
  std::optional<listening::ListeningState> stateOf(Library& library, const EpisodeRef& episode) {
    auto state = library.listeningState(identityOf(episode));
    EXPECT_TRUE(state) << (state ? "" : state.error()->localizedDescription());
    return state ? *state : std::nullopt;
  }

  std::vector<listening::EpisodeAction> pending(Library& library) {
    auto actions = library.pendingEpisodeActions();
    EXPECT_TRUE(actions) << (actions ? "" : actions.error()->localizedDescription());
    return actions ? *actions : std::vector<listening::EpisodeAction>{};
  }

  // The media URLs of the queue, in order.
  std::vector<std::string> queued(Library& library) {
    auto entries = library.queue();
    EXPECT_TRUE(entries);
    std::vector<std::string> urls;
    if (entries)
      for (const auto& entry : *entries)
        urls.push_back(entry.mediaURL);
    return urls;
  }

  // A second connection to the library's file, for what the test does behind the library's back.
  sqlite::Database rawDatabase() {
    // Opened at the library's own path but past its code, which lets a test add triggers, write an
    // older schema or read the rows directly.
    auto database = sqlite::Database::open(Library::databasePath());
    EXPECT_TRUE(database);
    return std::move(*database);
  }

  testsupport::ScopedContainer container_;
};

TEST(ListeningRuleTest, AnEndWithinThirtySecondsOfTheDurationOrAtTheFileEndIsPlayed) {
  struct Case {
    const char* what;
    PlaybackProgress progress;
    double position;
    std::optional<double> duration;
    bool played;
  };
  // A stop counts as played when the duration less the position is at most 30: 600 - 570 = 30
  // counts, 600 - 569.5 = 30.5 doesn't, and 605 is past the end and counts. In a 20-second clip
  // every position is that near, so position 0 is excluded while 1 counts. A zero duration is
  // taken as unknown, and a save during play is not an end even at 599 of 600.
  const Case kCases[] = {
      {"end of file without a duration", PlaybackProgress::endOfFile, 12, std::nullopt, true},
      {"end of file far from the duration", PlaybackProgress::endOfFile, 12, 600, true},
      {"quit exactly 30 s before the end", PlaybackProgress::stopped, 570, 600, true},
      {"quit 30.5 s before the end", PlaybackProgress::stopped, 569.5, 600, false},
      {"quit past the duration", PlaybackProgress::stopped, 605, 600, true},
      {"quit without a duration", PlaybackProgress::stopped, 5000, std::nullopt, false},
      {"quit with a zero duration", PlaybackProgress::stopped, 10, 0, false},
      {"quit at the start of a short clip", PlaybackProgress::stopped, 0, 20, false},
      {"quit into a short clip", PlaybackProgress::stopped, 1, 20, true},
      {"saved while playing near the end", PlaybackProgress::playing, 599, 600, false},
      {"saved while playing, no duration", PlaybackProgress::playing, 10, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listening::isPlayed(c.progress, c.position, c.duration), c.played);
  }
}

TEST_F(ListeningTest, APlayReportKeepsItsPositionUntilItEndsHeard) {
  auto library = open();
  ASSERT_TRUE(library);
  EpisodeRef episode = ref("g-1", "https://media.example/one.mp3");
  // The result carries the action this play was written to, which the next report hands back to be
  // taken as the same play.
  auto saved = library->recordPlayback(episode, playback(42.5, 600, PlaybackProgress::playing));
  ASSERT_TRUE(saved) << saved.error()->localizedDescription();
  auto state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  EXPECT_DOUBLE_EQ(state->position, 42.5);
  EXPECT_EQ(state->duration, 600);
  EXPECT_FALSE(state->played);
  EXPECT_TRUE(state->lastPlayedAt);

  // A quit far from the end keeps the position; a duration the player no longer says stays known.
  Playback quit = playback(300, std::nullopt, PlaybackProgress::stopped);
  quit.action = saved->action;
  ASSERT_TRUE(library->recordPlayback(episode, quit));
  state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  EXPECT_DOUBLE_EQ(state->position, 300);
  EXPECT_EQ(state->duration, 600);
  EXPECT_FALSE(state->played);

  // Heard to within 30 s of the end: played, and the next play starts at the beginning.
  ASSERT_TRUE(library->recordPlayback(episode, playback(580, 600, PlaybackProgress::stopped, 300)));
  state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  // 580 leaves 20 of 600 seconds, inside the 30, so the flag is raised and the stored position
  // goes to 0, not 580.
  EXPECT_TRUE(state->played);
  EXPECT_DOUBLE_EQ(state->position, 0);
  // Played again and stopped early: the new position is kept and it stays played.
  ASSERT_TRUE(library->recordPlayback(episode, playback(60, 600, PlaybackProgress::stopped)));
  state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  // Position 60 of 600 is not an end by the rule, but a report doesn't take the flag back once it
  // is raised; markUnplayed below does.
  EXPECT_TRUE(state->played);
  EXPECT_DOUBLE_EQ(state->position, 60);

  // The marks return an error or nothing, so ASSERT_FALSE means success here, the reverse of
  // recordPlayback, whose result is true when it worked.
  ASSERT_FALSE(library->markUnplayed({episode}));
  state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->played);
  EXPECT_DOUBLE_EQ(state->position, 0);
  ASSERT_FALSE(library->markPlayed({episode}, {std::nullopt}));
  EXPECT_TRUE(stateOf(*library, episode).value_or(listening::ListeningState{}).played);
}

TEST_F(ListeningTest, AnEpisodeIsItsGuidElseItsMediaURLWithinItsFeed) {
  struct Case {
    const char* what;
    EpisodeRef first, second;
    bool same;
  };
  // Within a feed the guid decides, and the media URL counts only when there is no guid or when
  // the guid is that same URL. URLs are compared by meaning: scheme and host in either case, port
  // 443 the same as 0443, and a feed: prefix dropped. In the last row the guid is another item's
  // URL, not its own, so it stays a guid and doesn't match that item.
  const Case kCases[] = {
      {"the stream and the download of one item", ref("g-1", "https://media.example/one.mp3"),
       ref("g-1", "https://cdn.example/moved/one.mp3"), true},
      {"no guid, equal media URLs", ref(std::nullopt, "https://media.example:443/one.mp3"),
       ref(std::nullopt, "HTTPS://Media.Example:0443/one.mp3"), true},
      {"a guid that is the media URL, and no guid",
       ref("https://media.example/one.mp3", "https://media.example/one.mp3"),
       ref(std::nullopt, "https://media.example/one.mp3"), true},
      {"equal feed URLs", ref("g-1", std::nullopt, "https://feeds.example/tides.xml"),
       ref("g-1", std::nullopt, "feed:https://feeds.example/tides.xml"), true},
      {"a changed guid", ref("g-1", "https://media.example/one.mp3"),
       ref("g-2", "https://media.example/one.mp3"), false},
      {"one guid in two feeds", ref("1", "https://a.example/1.mp3", "https://feeds.example/a.xml"),
       ref("1", "https://b.example/1.mp3", "https://feeds.example/b.xml"), false},
      {"a guid that looks like another item's media URL",
       ref("https://media.example/two.mp3", "https://media.example/one.mp3"),
       ref(std::nullopt, "https://media.example/two.mp3"), false},
  };
  auto library = open();
  ASSERT_TRUE(library);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The rows share identities, g-1 among them, and one library. Marking both unplayed first puts
    // both positions at 0, so a 77 found under the second can come only from the report under the
    // first.
    ASSERT_FALSE(library->markUnplayed({c.first, c.second}));
    ASSERT_TRUE(library->recordPlayback(c.first, playback(77, 600, PlaybackProgress::stopped)));
    auto second = stateOf(*library, c.second);
    EXPECT_EQ(second && second->position == 77, c.same);
  }
  // With neither guid nor media URL there is nothing to know the episode by: no identity is made,
  // and a report on it fails instead of being stored under an empty key.
  EXPECT_FALSE(EpisodeIdentity::of(ref(std::nullopt, std::nullopt)));
  EXPECT_FALSE(
      library->recordPlayback(ref(std::nullopt, std::nullopt), playback(1, 2, PlaybackProgress::playing)));
}

TEST_F(ListeningTest, AFeedThatChangesAGuidLeavesTheStateWithTheOldIdentity) {
  auto library = open();
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->follow(Library::requestForOutline({kFeed, "Tides", "Tides", std::nullopt})));
  auto podcasts = library->podcasts();
  ASSERT_TRUE(podcasts);
  std::int64_t podcast = podcasts->front().identifier;
  IndexedEpisode first;
  first.guid = "g-1";
  first.mediaURL = "https://media.example/one.mp3";
  ASSERT_TRUE(library->recordLoad(podcast, {first}, std::nullopt));
  ASSERT_TRUE(
      library->recordPlayback(ref("g-1", first.mediaURL), playback(120, 600, PlaybackProgress::stopped)));

  // The feed renames the item and gives its old guid to another episode.
  IndexedEpisode renamed = first, other;
  renamed.guid = "g-1-new";
  other.guid = "g-1";
  other.mediaURL = "https://media.example/other.mp3";
  ASSERT_TRUE(library->recordLoad(podcast, {renamed}, std::nullopt));
  // The media URL is the same as before, but the new guid makes a new identity, and a load must
  // not move a position by matching URLs.
  EXPECT_FALSE(stateOf(*library, ref("g-1-new", first.mediaURL))) << "no position moved to the new guid";
  auto old = stateOf(*library, ref("g-1", first.mediaURL));
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->position, 120);
  // An episode without a guid whose media URL is the renamed one's is another identity too.
  EXPECT_FALSE(stateOf(*library, ref(std::nullopt, first.mediaURL)));
}

TEST_F(ListeningTest, TheStateOutlivesAnUnfollowAndIsFoundAgainByTheSameFeed) {
  auto library = open();
  ASSERT_TRUE(library);
  FollowRequest request = Library::requestForOutline({kFeed, "Tides", "Tides", std::nullopt});
  IndexedEpisode indexed;
  indexed.guid = "g-1";
  indexed.mediaURL = "https://media.example/one.mp3";
  indexed.duration = 600;
  request.episodes = {indexed};
  request.loaded = true;
  ASSERT_TRUE(library->follow(request));
  EpisodeRef episode = ref("g-1", indexed.mediaURL);
  ASSERT_TRUE(library->recordPlayback(episode, playback(42, 600, PlaybackProgress::stopped)));
  ASSERT_TRUE(library->enqueue(episode, std::string("One")));

  ASSERT_TRUE(library->unfollow(*foundation::URL::URLWithString(kFeed)));
  // The state and the queue entry are kept by the episode's identity, the index rows by podcast.
  // So this list is empty while the checks at the end still find both.
  auto known = library->episodesWithMediaURL(*foundation::URL::URLWithString(*indexed.mediaURL));
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty()) << "the unfollow deletes the podcast's index";
  // Followed again, by an equal URL, after a restart.
  library.reset();
  // The old library is let go before this one is opened, so what is found below was read from the
  // file.
  library = open();
  // Another spelling of kFeed, with a feed: prefix and capitals in the host; following by it must
  // neither lose nor hide what was written under the first one.
  request.record =
      Library::recordForFeed("feed:https://FEEDS.example/tides.xml", std::string("Tides"), std::nullopt);
  ASSERT_TRUE(library->follow(request));
  auto state = stateOf(*library, episode);
  ASSERT_TRUE(state);
  EXPECT_DOUBLE_EQ(state->position, 42);
  EXPECT_EQ(queued(*library), std::vector<std::string>{*indexed.mediaURL});
}

TEST_F(ListeningTest, TheQueueKeepsItsOrderThroughRestarts) {
  auto media = [](const char* name) { return std::string("https://media.example/") + name + ".mp3"; };
  {
    auto library = open();
    ASSERT_TRUE(library);
    for (const char* name : {"a", "b", "c", "d"}) {
      auto added = library->enqueue(ref(std::string("g-") + name, media(name)), std::string(name));
      ASSERT_TRUE(added);
      // True says the entry is new. The result has two levels, so a repeated add is a success that
      // holds false, and only a failure, such as an episode without a media URL, makes the result
      // itself false.
      EXPECT_TRUE(*added);
    }
    // Queued again, it keeps its place.
    auto again = library->enqueue(ref("g-a", media("a")), std::string("a"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_FALSE(library->enqueue(ref("g-x", std::nullopt), std::nullopt)) << "nothing to play";
  }
  struct Step {
    const char* name;
    std::optional<listening::Move> move;  // else remove
    bool changed;
    std::vector<std::string> order;
  };
  // Each row starts from the order the row before it left, so the rows can't be moved about. From
  // a, b, c, d, two moves up take d past c and then past b; a at the top can't go up, nor c at the
  // bottom down. After b is removed, a second removal finds nothing, as does a move of x, which
  // was never queued. These report no change, not an error.
  const Step kSteps[] = {
      {"d", listening::Move::up, true, {"a", "b", "d", "c"}},
      {"d", listening::Move::up, true, {"a", "d", "b", "c"}},
      {"a", listening::Move::up, false, {"a", "d", "b", "c"}},
      {"c", listening::Move::down, false, {"a", "d", "b", "c"}},
      {"a", listening::Move::down, true, {"d", "a", "b", "c"}},
      {"b", std::nullopt, true, {"d", "a", "c"}},
      {"b", std::nullopt, false, {"d", "a", "c"}},
      {"x", listening::Move::down, false, {"d", "a", "c"}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(std::string(step.name) + (step.move ? " moved" : " removed"));
    // Each step in a library opened again, as after a restart.
    auto library = open();
    ASSERT_TRUE(library);
    auto identity = identityOf(ref(std::string("g-") + step.name, media(step.name)));
    auto changed = step.move ? library->moveInQueue(identity, *step.move) : library->dequeue(identity);
    ASSERT_TRUE(changed) << changed.error()->localizedDescription();
    EXPECT_EQ(*changed, step.changed);
    std::vector<std::string> want;
    for (const auto& name : step.order)
      want.push_back(media(name.c_str()));
    EXPECT_EQ(queued(*library), want);
  }
  auto library = open();
  auto entries = library->queue();
  ASSERT_TRUE(entries);
  // No podcast is followed in this test, so the title and feed URL can come only from the queue
  // entry itself.
  EXPECT_EQ(entries->front().title, "d");
  EXPECT_EQ(entries->front().feedURL, kFeed);
  ASSERT_TRUE(library->enqueue(ref("g-e", media("e")), std::nullopt));
  EXPECT_EQ(queued(*library).back(), media("e")) << "added at the end";
}

TEST_F(ListeningTest, EveryChangeOfStateWritesItsActionForSync) {
  auto library = open();
  ASSERT_TRUE(library);
  EpisodeRef episode = ref("g-1", "https://media.example/one.mp3");
  // The fractions check the rounding to whole seconds, to the nearest and not down: 5.4 becomes 5,
  // 42.6 becomes 43 and 600.2 becomes 600.
  auto first = library->recordPlayback(episode, playback(5.4, 600.2, PlaybackProgress::playing, 5.4));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->action);
  // Later reports of the same play update its action while it waits for upload.
  Playback later = playback(42.6, 600.2, PlaybackProgress::stopped, 5.4);
  later.action = first->action;
  auto second = library->recordPlayback(episode, later);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->action, first->action);
  auto actions = pending(*library);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, ActionKind::play);
  EXPECT_EQ(actions[0].feedURL, kFeed);
  EXPECT_EQ(actions[0].mediaURL, "https://media.example/one.mp3");
  EXPECT_EQ(actions[0].guid, "g-1");
  EXPECT_EQ(actions[0].started, 5);
  EXPECT_EQ(actions[0].position, 43);
  EXPECT_EQ(actions[0].total, 600);

  // Once uploaded it is never offered or changed again: the next report of the play adds one.
  ASSERT_FALSE(library->markEpisodeActionsUploaded({actions[0].identifier}));
  Playback end = playback(600.2, 600.2, PlaybackProgress::endOfFile, 5.4);
  // The play still names its first action, which is uploaded by now and so closed to changes. The
  // call must write a new action and return that one instead.
  end.action = first->action;
  auto third = library->recordPlayback(episode, end);
  ASSERT_TRUE(third);
  EXPECT_NE(third->action, first->action);
  ASSERT_FALSE(library->markUnplayed({episode}));
  ASSERT_FALSE(library->markPlayed({episode}, {std::nullopt}));  // the state knows the duration
  // Neither the call nor a stored state gives a duration for g-2, so a play to the end can't be
  // written; the episode is marked without an action.
  ASSERT_FALSE(library->markPlayed({ref("g-2", "https://media.example/two.mp3")}, {std::nullopt}));
  ASSERT_FALSE(library->recordEpisodeAction(episode, ActionKind::download));
  ASSERT_FALSE(library->recordEpisodeAction(episode, ActionKind::remove));
  // No media URL: the protocol cannot name the episode, the state is still kept.
  ASSERT_FALSE(library->markUnplayed({ref("g-3", std::nullopt)}));
  actions = pending(*library);
  std::vector<std::string> names;
  for (const auto& action : actions)
    names.push_back(listening::actionName(action.kind));
  // In order of writing: the play to the end, the unplayed mark, the played mark on g-1, then the
  // download and the removal. Missing are the uploaded play and the marks on g-2 and g-3.
  // actionName gives markedNew as "new" and remove as "delete".
  EXPECT_EQ(names, (std::vector<std::string>{"play", "new", "play", "download", "delete"}))
      << "a mark without a duration has no play to name";
  EXPECT_EQ(actions[0].position, 600) << "heard to the end says the whole";
  EXPECT_EQ(actions[2].started, 0);
  EXPECT_EQ(actions[2].position, 600);
  EXPECT_EQ(actions[2].total, 600);
  for (std::size_t i = 1; i < actions.size(); ++i)
    EXPECT_LE(actions[i - 1].timestamp.millisecondsSince1970(), actions[i].timestamp.millisecondsSince1970());
}

TEST_F(ListeningTest, AFailedTransactionLeavesNeitherTheStateNorItsAction) {
  auto library = open();
  ASSERT_TRUE(library);
  EpisodeRef one = ref("g-1", "https://media.example/one.mp3"),
             two = ref("g-2", "https://media.example/two.mp3");
  ASSERT_TRUE(library->recordPlayback(one, playback(10, 600, PlaybackProgress::stopped)));
  // The baseline is one state at position 10 and its action. Each case must leave both as they
  // are.
  std::size_t actionsBefore = pending(*library).size();
  struct Case {
    const char* what;
    const char* trigger;
  };
  // Each case refuses inserts and updates alike, since a row may be written either way. In the
  // second, the update trigger stops the changes to g-1, whose row exists, while inserts are
  // refused for the key of g-2 alone. That lets the state of g-9 be written first and the failure
  // come at the second episode of the same call.
  const Case kCases[] = {
      {"the action cannot be written",
       "CREATE TRIGGER refuse BEFORE INSERT ON episode_actions BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER refuse2 BEFORE UPDATE ON episode_actions BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
      {"the state cannot be written",
       "CREATE TRIGGER refuse BEFORE UPDATE ON listening_state BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER refuse2 BEFORE INSERT ON listening_state WHEN NEW.episode_key = 'g g-2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      auto raw = rawDatabase();
      ASSERT_FALSE(raw.exec(c.trigger));
    }
    EXPECT_FALSE(library->recordPlayback(one, playback(300, 600, PlaybackProgress::stopped)));
    EXPECT_TRUE(library->markUnplayed({one})) << "an error";
    // Two marked at once: the second's failure takes back the first's.
    EXPECT_TRUE(library->markPlayed({ref("g-9", "https://media.example/nine.mp3"), two}, {600, 600}));
    {
      auto raw = rawDatabase();
      // Dropped before the checks and the next case: both cases use the same two names, and SQLite
      // refuses to create a trigger whose name is taken.
      ASSERT_FALSE(raw.exec("DROP TRIGGER refuse; DROP TRIGGER refuse2;"));
    }
    auto state = stateOf(*library, one);
    ASSERT_TRUE(state);
    EXPECT_DOUBLE_EQ(state->position, 10);
    EXPECT_FALSE(stateOf(*library, ref("g-9", "https://media.example/nine.mp3")));
    EXPECT_EQ(pending(*library).size(), actionsBefore);
    auto actions = pending(*library);
    EXPECT_EQ(actions.back().position, 10);
  }
}

// The second version's schema, as its databases are on disk: the fixture does not change when the
// code's schema does.
constexpr const char* kVersion2Library = R"(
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
  is_new INTEGER NOT NULL DEFAULT 0,
  UNIQUE (podcast_id, guid)
);
CREATE INDEX episodes_by_podcast_date ON episodes(podcast_id, date DESC);
CREATE INDEX episodes_by_first_seen ON episodes(first_seen_at DESC);
CREATE INDEX episodes_by_media_key ON episodes(media_key);
CREATE INDEX episodes_new ON episodes(coalesce(date, first_seen_at) DESC, id DESC) WHERE is_new = 1;
CREATE INDEX episodes_new_by_podcast ON episodes(podcast_id) WHERE is_new = 1;
INSERT INTO podcasts VALUES
  (1, 'https://feeds.example/tides.xml', 'KEY-TIDES',
   '{"collectionName":"Tides","feedUrl":"https://feeds.example/tides.xml"}', NULL, 1000, 1000, 5000, NULL,
   946684800000, 1),
  (2, 'https://feeds.example/reef.xml', 'KEY-REEF',
   '{"collectionName":"Reef","feedUrl":"https://feeds.example/reef.xml"}', NULL, 1000, 1000, 5000, NULL, NULL, 0);
INSERT INTO episodes VALUES
  (1, 1, 'g-1', 'https://media.example/one.mp3', 'KEY-ONE', 'One', 100, 10, 600, 1000, 1),
  (2, 1, 'https://media.example/two.mp3', 'https://media.example/two.mp3', 'KEY-TWO', 'Two', 200, 20, NULL,
   1000, 0),
  (3, 2, 'r-1', 'https://media.example/one.mp3', 'KEY-ONE', 'Reef one', 300, 30, 60, 2000, 0);
PRAGMA user_version = 2;
)";

TEST_F(ListeningTest, AVersionTwoLibraryKeepsEveryRowAndGainsTheListeningTables) {
  {
    // SQLite creates a missing file but not the folder it belongs in, and the raw connection comes
    // before any Library here.
    std::filesystem::create_directories(Library::folderPath());
    auto database = rawDatabase();
    ASSERT_FALSE(database.exec(kVersion2Library));
    // The keys as the second version wrote them, with the functions it wrote them with.
    auto keyed = [&](const char* sql, const std::string& placeholder, std::string key) {
      // Swaps a placeholder key in the script for the one the C++ key functions make, which the
      // SQL text can't call. KEY-ONE stands in two rows, one in each podcast, and a single update
      // gives both the same key. A failed ASSERT leaves this lambda alone, not the test.
      auto update = database.prepare(sql);
      ASSERT_TRUE(update);
      update->bind(1, key);
      update->bind(2, placeholder);
      ASSERT_FALSE(update->run());
    };
    keyed("UPDATE podcasts SET feed_key = ?1 WHERE feed_key = ?2", "KEY-TIDES",
          Library::keyForFeedURL(*foundation::URL::URLWithString("https://feeds.example/tides.xml")));
    keyed("UPDATE podcasts SET feed_key = ?1 WHERE feed_key = ?2", "KEY-REEF",
          Library::keyForFeedURL(*foundation::URL::URLWithString("https://feeds.example/reef.xml")));
    keyed("UPDATE episodes SET media_key = ?1 WHERE media_key = ?2", "KEY-ONE",
          MediaURLIndex::keyForURL(*foundation::URL::URLWithString("https://media.example/one.mp3")));
    keyed("UPDATE episodes SET media_key = ?1 WHERE media_key = ?2", "KEY-TWO",
          MediaURLIndex::keyForURL(*foundation::URL::URLWithString("https://media.example/two.mp3")));
  }
  auto reader = Library::openForReading();
  ASSERT_TRUE(reader);
  // The open succeeds and holds no library, which is not the same as an error: the caller simply
  // has no state to show.
  EXPECT_FALSE(*reader) << "a version-2 library holds no listening state and is not migrated by a read";

  auto library = open();
  ASSERT_TRUE(library);
  {
    auto database = rawDatabase();
    EXPECT_EQ(*sqlite::userVersion(database), 3);
    auto rows = database.prepare(
        "SELECT (SELECT count(*) FROM podcasts), (SELECT group_concat(title || ':' || is_new, '|') FROM "
        "episodes), "
        "(SELECT sum(duration) FROM episodes), (SELECT new_count FROM podcasts WHERE id = 1)");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->step(), sqlite::Statement::Step::row);
    EXPECT_EQ(rows->columnInt64(0), 2);
    EXPECT_EQ(rows->columnText(1), "One:1|Two:0|Reef one:0");
    EXPECT_EQ(rows->columnInt64(2), 660);
    EXPECT_EQ(rows->columnInt64(3), 1);
  }
  auto newRows = library->newEpisodes();
  ASSERT_TRUE(newRows);
  ASSERT_EQ(newRows->size(), 1u);
  EXPECT_EQ(newRows->front().episode.title, "One");

  // The index's episodes, in every podcast that holds the URL, name their state.
  auto known =
      library->episodesWithMediaURL(*foundation::URL::URLWithString("https://MEDIA.example/one.mp3"));
  ASSERT_TRUE(known);
  // Both podcasts hold this URL, so the lookup gives one entry for each, and it finds them though
  // the host is in capitals here.
  ASSERT_EQ(known->size(), 2u);
  EXPECT_EQ((*known)[0].feedURL, "https://feeds.example/tides.xml");
  EXPECT_EQ((*known)[1].episode.guid, "r-1");
  auto two = library->episodesWithMediaURL(*foundation::URL::URLWithString("https://media.example/two.mp3"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  // The guid column can't be NULL, so Two's row has its media URL there. It must come back as no
  // guid, or the entry would claim a guid that the feed's item doesn't have.
  EXPECT_FALSE(two->front().episode.guid) << "the index's media URL in place of a guid is no guid";
  // ref() turns an index entry into the reference that the listening state goes by. The marks go
  // to One of the first podcast and to Two; the second podcast's entry with the same URL as One
  // stays unmarked, and the checks below expect no state for it.
  ASSERT_FALSE(library->markPlayed({(*known)[0].ref(), two->front().ref()}, {600, std::nullopt}));
  // The item of the feed, guid and all, finds the state the index's row wrote.
  EXPECT_TRUE(stateOf(*library, ref(std::nullopt, "https://media.example/two.mp3"))
                  .value_or(listening::ListeningState{})
                  .played);
  EXPECT_TRUE(stateOf(*library, ref("g-1", "https://media.example/one.mp3"))
                  .value_or(listening::ListeningState{})
                  .played);
  EXPECT_FALSE(
      stateOf(*library, ref("r-1", "https://media.example/one.mp3", "https://feeds.example/reef.xml")));

  library.reset();
  reader = Library::openForReading();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(*reader);
  auto states = (*reader)->listeningStates({identityOf(ref("g-1", "https://media.example/one.mp3")),
                                            identityOf(ref("g-9", "https://media.example/nine.mp3"))});
  ASSERT_TRUE(states);
  // Two are asked for and one comes back: an episode without a state is left out of the result,
  // not given as a default.
  EXPECT_EQ(states->size(), 1u);
}

}  // namespace
