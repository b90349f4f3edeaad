/*
 * Feeds sequences of download reports to an EpisodeStateModel and checks what it then tells its
 * rows, its progress entries and its callers. In the table test, each step becomes a Change
 * through changeFor, is applied in order to a fresh model with three rows, and only the outcome
 * after the last step is compared. The other tests follow one model through a longer story: when
 * the stored file's size is read, how rows of several lists relate to entries, and what a transfer
 * still reports after pauses and ends. Lookups go by URL in any equivalent spelling, so many
 * checks write with one spelling and read with another.
 */
#include "EpisodeStateModel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "foundation/URL.h"

namespace {

using Change = EpisodeStateModel::Change;
using Outcome = EpisodeStateModel::Outcome;
using Row = EpisodeStateModel::Row;

// The expectation records a bad text but still returns the reference, since a fatal assertion
// can't be used in a function that returns a value. Callers dereference the result at once, so a
// text given here must parse.
foundation::URLRef url(const std::string& text) {
  auto parsed = foundation::URL::URLWithString(text);
  EXPECT_TRUE(parsed) << text;
  return parsed;
}

// The list every case starts from: rows 0 and 2 show one URL in two spellings, row 1 another.
constexpr const char* kShared = "http://h:80/a.mp3";
// Differs from kShared in the case of scheme and host and in the port's leading zero, none of
// which may make it a different URL.
constexpr const char* kSharedSpelledOtherwise = "HTTP://H:080/a.mp3";
// Carries another path, so its reports must leave the rows of kShared alone.
constexpr const char* kOther = "http://h/b.mp3";
// Handed out by the size reader in the table test. No step carries it, so a state of
// stored(kStoredSize) proves that the size came from the reader and not from reported bytes.
constexpr std::int64_t kStoredSize = 31000000;
// A fixed point in time and not now(), so that two retry reports compare equal. The case where the
// same retry changes no row rests on that.
const KQEpisodeState::Clock::time_point kRetryAt =
    KQEpisodeState::Clock::time_point{} + std::chrono::hours(1);

// One report to the model. Only wrote and userPaused read the two byte counts; an expected size of
// -1 means that it is unknown.
struct Step {
  std::string url;
  enum class Kind {
    started,
    wrote,
    paused,
    userPaused,
    cannotStore,
    queued,
    retrying,
    running,
    stored,
    failed,
    cancelled,
    foundOnDisk,
    deleted
  };
  Kind kind;
  std::int64_t written = 0;
  std::int64_t expected = -1;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a Kind is added. The task made at the top is handed over only by the three pause kinds, and
// the model must then return one from pausedTask.
Change changeFor(const Step& step) {
  auto task = apptest::downloadTaskFor(step.url);
  switch (step.kind) {
    case Step::Kind::started:
      return Change::started();
    case Step::Kind::wrote:
      return Change::wrote(step.written, step.expected);
    case Step::Kind::paused:
      return Change::paused(KQEpisodeState::paused("no space"), task);
    case Step::Kind::userPaused:
      // This pause carries the byte counts in its state where the other two carry a reason, so the
      // model has to build the pause text from the counts: 250 of 1000 reads "paused  25 %
      // 0.2/1.0 kB".
      return Change::paused(KQEpisodeState::suspended(step.written, step.expected), task);
    case Step::Kind::cannotStore:
      return Change::paused(KQEpisodeState::cannotStore("permission denied"), task);
    case Step::Kind::queued:
      return Change::activity(KQEpisodeState::queued());
    case Step::Kind::retrying:
      return Change::activity(KQEpisodeState::retrying(kRetryAt, "could not connect"));
    case Step::Kind::running:
      // A default state means that the task runs again. It holds no bytes, so the model has to
      // supply those it last recorded: after 250 of 1000 the rows show downloading(250, 1000), and
      // without any bytes downloading(0, -1).
      return Change::activity(KQEpisodeState());
    case Step::Kind::stored:
      return Change::ended(Outcome::stored);
    case Step::Kind::failed:
      return Change::ended(Outcome::failed, "HTTP status 404");
    case Step::Kind::cancelled:
      // Removes the entry as a failure does, but leaves the rows in the default state and not in
      // failed().
      return Change::ended(Outcome::forgotten, "cancelled");
    case Step::Kind::foundOnDisk:
      return Change::foundOnDisk();
    case Step::Kind::deleted:
      return Change::deleted();
  }
  // Reached by none of the enumerators, as each returns above; it gives the function a value on
  // every path.
  return Change::started();
}

// An empty entry differs from 0.0: the first means that the model knows no download or file for
// the URL, the second that one is under way with no fraction recorded yet.
struct ModelCase {
  const char* name;
  std::vector<Step> steps;
  // After the last step, for the rows of kShared (0 and 2):
  std::optional<double> entry;
  KQEpisodeState state;
  // The full text with its prefix, such as "paused: no space". The same pause read through
  // transfer() gives the bare "no space".
  std::optional<std::string> pauseReason;
  // The rows the last step answered.
  std::vector<std::size_t> changedRows;
};

using K = Step::Kind;
// The entry is written / expected, so 400 of 1000 gives 0.4. A size of -1 or 0 can't give a
// fraction: the entry keeps its former value while the state still shows the bytes, as with 300 of
// -1, which leaves 0.0 beside downloading(300, -1). Pauses, queueing and retries keep the fraction
// too, a stored end or a file found on disk sets 1.0, and a failure, cancel or deletion removes
// the entry. A case whose last step repeats what is already known expects no changed rows.
const std::vector<ModelCase> kModelCases = {
    {"a start writes 0.0 and shows a download of unknown size",
     {{kShared, K::started}},
     0.0,
     KQEpisodeState::downloading(0, -1),
     std::nullopt,
     {0, 2}},
    {"bytes of a known size record the fraction",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}},
     0.25,
     KQEpisodeState::downloading(250, 1000),
     std::nullopt,
     {0, 2}},
    {"bytes of an unknown size record no fraction but show",
     {{kShared, K::started}, {kShared, K::wrote, 300, -1}},
     0.0,
     KQEpisodeState::downloading(300, -1),
     std::nullopt,
     {0, 2}},
    {"a size of zero is unknown",
     {{kShared, K::started}, {kShared, K::wrote, 300, 0}},
     0.0,
     KQEpisodeState::downloading(300, 0),
     std::nullopt,
     {0, 2}},
    {"the same report again changes no row",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::wrote, 250, 1000}},
     0.25,
     KQEpisodeState::downloading(250, 1000),
     std::nullopt,
     {}},
    {"a report of every byte reads 1.0 but runs until the end",
     {{kShared, K::started}, {kShared, K::wrote, 1000, 1000}},
     1.0,
     KQEpisodeState::downloading(1000, 1000),
     std::nullopt,
     {0, 2}},
    {"a stored finish shows the file's size",
     {{kShared, K::started}, {kShared, K::wrote, 1000, 1000}, {kShared, K::stored}},
     1.0,
     KQEpisodeState::stored(kStoredSize),
     std::nullopt,
     {0, 2}},
    {"a stored finish without any report of size",
     {{kShared, K::started}, {kShared, K::stored}},
     1.0,
     KQEpisodeState::stored(kStoredSize),
     std::nullopt,
     {0, 2}},
    {"a finish that stored nothing fails and removes the entry",
     {{kShared, K::started}, {kShared, K::wrote, 1000, 1000}, {kShared, K::failed}},
     std::nullopt,
     KQEpisodeState::failed(),
     std::nullopt,
     {0, 2}},
    {"a new start forgets the failure",
     {{kShared, K::started}, {kShared, K::failed}, {kShared, K::started}},
     0.0,
     KQEpisodeState::downloading(0, -1),
     std::nullopt,
     {0, 2}},
    {"a file found at a load outweighs a failure of before",
     {{kShared, K::started}, {kShared, K::failed}, {kShared, K::foundOnDisk}},
     1.0,
     KQEpisodeState::stored(kStoredSize),
     std::nullopt,
     {0, 2}},
    {"a cancel empties the rows",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::cancelled}},
     std::nullopt,
     KQEpisodeState(),
     std::nullopt,
     {0, 2}},
    {"a pause keeps the entry and says why",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::paused}},
     0.25,
     KQEpisodeState::paused("no space"),
     "paused: no space",
     {0, 2}},
    {"the user's pause keeps the entry and says the bytes so far",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::userPaused, 250, 1000}},
     0.25,
     KQEpisodeState::suspended(250, 1000),
     "paused  25 %  0.2/1.0 kB",
     {0, 2}},
    {"a resume after the user's pause runs again from the bytes so far",
     {{kShared, K::started},
      {kShared, K::wrote, 250, 1000},
      {kShared, K::userPaused, 250, 1000},
      {kShared, K::running}},
     0.25,
     KQEpisodeState::downloading(250, 1000),
     std::nullopt,
     {0, 2}},
    {"a pause of a task never started makes an entry",
     {{kShared, K::cannotStore}},
     0.0,
     KQEpisodeState::cannotStore("permission denied"),
     "cannot store: permission denied",
     {0, 2}},
    {"bytes after a pause clear it",
     {{kShared, K::started}, {kShared, K::paused}, {kShared, K::wrote, 400, 1000}},
     0.4,
     KQEpisodeState::downloading(400, 1000),
     std::nullopt,
     {0, 2}},
    {"bytes of an unknown size after a pause clear it too",
     {{kShared, K::started}, {kShared, K::paused}, {kShared, K::wrote, 400, -1}},
     0.0,
     KQEpisodeState::downloading(400, -1),
     std::nullopt,
     {0, 2}},
    {"a second pause after bytes shows again",
     {{kShared, K::started}, {kShared, K::paused}, {kShared, K::wrote, 400, 1000}, {kShared, K::paused}},
     0.4,
     KQEpisodeState::paused("no space"),
     "paused: no space",
     {0, 2}},
    {"an end clears the pause",
     {{kShared, K::started}, {kShared, K::cannotStore}, {kShared, K::stored}},
     1.0,
     KQEpisodeState::stored(kStoredSize),
     std::nullopt,
     {0, 2}},
    {"a download waiting for a slot says queued",
     {{kShared, K::started}, {kShared, K::queued}},
     0.0,
     KQEpisodeState::queued(),
     std::nullopt,
     {0, 2}},
    {"a queued report of a task never started makes an entry",
     {{kShared, K::queued}},
     0.0,
     KQEpisodeState::queued(),
     std::nullopt,
     {0, 2}},
    {"a download waiting out its back-off says when and why",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::retrying}},
     0.25,
     KQEpisodeState::retrying(kRetryAt, "could not connect"),
     std::nullopt,
     {0, 2}},
    {"running again shows the bytes so far",
     {{kShared, K::started}, {kShared, K::wrote, 250, 1000}, {kShared, K::retrying}, {kShared, K::running}},
     0.25,
     KQEpisodeState::downloading(250, 1000),
     std::nullopt,
     {0, 2}},
    {"running after a queue without bytes shows nothing received",
     {{kShared, K::started}, {kShared, K::queued}, {kShared, K::running}},
     0.0,
     KQEpisodeState::downloading(0, -1),
     std::nullopt,
     {0, 2}},
    {"bytes after a retry show the download",
     {{kShared, K::started}, {kShared, K::retrying}, {kShared, K::wrote, 400, 1000}},
     0.4,
     KQEpisodeState::downloading(400, 1000),
     std::nullopt,
     {0, 2}},
    {"the same retry again changes no row",
     {{kShared, K::started}, {kShared, K::retrying}, {kShared, K::retrying}},
     0.0,
     KQEpisodeState::retrying(kRetryAt, "could not connect"),
     std::nullopt,
     {}},
    {"a task that runs again is no longer paused",
     {{kShared, K::started}, {kShared, K::paused}, {kShared, K::queued}},
     0.0,
     KQEpisodeState::queued(),
     std::nullopt,
     {0, 2}},
    {"a failure after retries says failed",
     {{kShared, K::started}, {kShared, K::retrying}, {kShared, K::failed}},
     std::nullopt,
     KQEpisodeState::failed(),
     std::nullopt,
     {0, 2}},
    {"a report under another spelling reaches both rows",
     {{kSharedSpelledOtherwise, K::started}, {"http://h:0080/a.mp3", K::wrote, 500, 1000}},
     0.5,
     KQEpisodeState::downloading(500, 1000),
     std::nullopt,
     {0, 2}},
    {"a report of another URL changes none of these rows",
     {{kShared, K::started}, {kOther, K::started}},
     0.0,
     KQEpisodeState::downloading(0, -1),
     std::nullopt,
     {1}},
    {"no port is not port 80: another URL",
     {{"http://h/a.mp3", K::started}},
     std::nullopt,
     KQEpisodeState(),
     std::nullopt,
     {}},
    {"a deleted file empties the rows",
     {{kShared, K::foundOnDisk}, {kShared, K::deleted}},
     std::nullopt,
     KQEpisodeState(),
     std::nullopt,
     {0, 2}},
    {"deleting what has no entry changes nothing",
     {{kShared, K::deleted}},
     std::nullopt,
     KQEpisodeState(),
     std::nullopt,
     {}},
};

}  // namespace

TEST(EpisodeStateModelTest, ReportSequencesGiveTheRowsTheirStateAndTellWhichRowsChanged) {
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.name);
    EpisodeStateModel model;
    auto list = model.addList();
    // These views are used again after the steps have run, so the text behind them must outlast
    // each apply, even one that removes the entry.
    std::vector<std::string_view> keys{*model.addRow(list, *url(kShared), 0),
                                       *model.addRow(list, *url(kOther), 1),
                                       *model.addRow(list, *url(kSharedSpelledOtherwise), 2)};
    // One key for both spellings is what lets a single report reach rows 0 and 2.
    EXPECT_EQ(keys[0], keys[2]);
    EXPECT_NE(keys[0], keys[1]);
    std::vector<Row> changed;
    // Each step overwrites the answer of the one before, so rows changed by earlier steps go
    // unchecked.
    for (const auto& step : c.steps)
      changed = model.apply(*url(step.url), changeFor(step));
    std::vector<std::size_t> changedRows;
    for (const auto& row : changed) {
      EXPECT_EQ(row.list, list);
      changedRows.push_back(row.row);
    }
    // Vectors compare in order, so the model has to answer rows in ascending order and name each
    // once.
    EXPECT_EQ(changedRows, c.changedRows);

    for (const char* spelling : {kShared, kSharedSpelledOtherwise}) {
      SCOPED_TRACE(spelling);
      EXPECT_EQ(model.progressEntry(*url(spelling)), c.entry);
      auto buffer = model.progressBuffer();
      // The buffer has to find the entry under either spelling although it holds it once; the
      // lists test below counts entries to prove that.
      EXPECT_EQ(buffer.count(spelling), c.entry ? 1u : 0u);
      // An empty entry must not be dereferenced, and there is no fraction to compare in that case.
      if (c.entry) {
        EXPECT_EQ(buffer.at(spelling), *c.entry);
      }
      EXPECT_EQ(model.pauseReason(*url(spelling)), c.pauseReason);
    }
    // Row 1 shows kOther, which the expected state doesn't describe, so it is left out.
    for (std::size_t row : {0, 2}) {
      SCOPED_TRACE(row);
      auto shown = model.rowState(keys[row], [] { return kStoredSize; });
      EXPECT_EQ(shown.state, c.state);
      // Rows without an entry draw 0.0, so progress alone can't tell a failed or empty row from a
      // download that has just started; the state does.
      EXPECT_EQ(shown.progress, c.entry.value_or(0.0));
    }
    // Task and reason come and go together: bytes, a new activity or an end must drop the held
    // task along with the text.
    EXPECT_EQ(model.pausedTask(keys[0]) != nullptr, c.pauseReason.has_value());
  }
}

// The stored file's size is read once for its rows, and again only after the entry changed.
TEST(EpisodeStateModelTest, TheStoredSizeIsReadOnceUntilTheEntryChanges) {
  EpisodeStateModel model;
  auto list = model.addList();
  std::string_view key = *model.addRow(list, *url(kShared), 0);
  model.addRow(list, *url(kSharedSpelledOtherwise), 1);
  int reads = 0;
  std::int64_t size = 1000;
  // Captures by reference, so each call is counted and a later change of size is seen by the next
  // read.
  auto reader = [&] {
    ++reads;
    return size;
  };
  model.apply(*url(kShared), Change::foundOnDisk());
  EXPECT_EQ(model.rowState(key, reader).state, KQEpisodeState::stored(1000));
  // The second look must be answered from what the first one read, which keeps the count at 1.
  EXPECT_EQ(model.rowState(key, reader).state, KQEpisodeState::stored(1000));
  EXPECT_EQ(reads, 1);
  // A load that finds the file again keeps what was read.
  EXPECT_TRUE(model.apply(*url(kShared), Change::foundOnDisk()).empty());
  EXPECT_EQ(model.rowState(key, reader).state, KQEpisodeState::stored(1000));
  EXPECT_EQ(reads, 1);
  // Downloaded again: the new file's size is read, and the rows are told to draw it.
  size = 2000;
  // The start takes the entry from 1.0 to 0.0 and the end brings it back to 1.0. The value is the
  // same as before, yet the size of 1000 must not survive the round trip.
  model.apply(*url(kShared), Change::started());
  EXPECT_EQ(model.apply(*url(kShared), Change::ended(Outcome::stored)),
            (std::vector<Row>{{list, 0}, {list, 1}}));
  EXPECT_EQ(model.rowState(key, reader).state, KQEpisodeState::stored(2000));
  EXPECT_EQ(reads, 2);
}

// Entries outlive the rows: a new load clears its list's rows, and a second list has rows of its
// own that a change reaches as well.
TEST(EpisodeStateModelTest, EachListHasItsOwnRowsAndTheEntriesOutliveThem) {
  EpisodeStateModel model;
  auto episodes = model.addList();
  auto library = model.addList();
  ASSERT_NE(episodes, library);
  // Row numbers are the caller's own and needn't start at 0 or follow on; answers must repeat them
  // as given.
  model.addRow(episodes, *url(kShared), 3);
  model.addRow(library, *url(kSharedSpelledOtherwise), 0);
  EXPECT_EQ(model.apply(*url(kShared), Change::started()), (std::vector<Row>{{episodes, 3}, {library, 0}}));
  EXPECT_EQ(model.rowsForURL(episodes, *url(kShared)), (std::vector<std::size_t>{3}));

  // Drops the rows of this list only. The library row stays, and the answer to the next report
  // still names it.
  model.clearRows(episodes);
  EXPECT_TRUE(model.rowsForURL(episodes, *url(kShared)).empty());
  std::string_view key = *model.addRow(episodes, *url(kShared), 7);
  // The new row shows the download at once, although its start was reported before the row
  // existed. No reader is needed, as a running download has no stored size to read.
  EXPECT_EQ(model.rowState(key, nullptr).state, KQEpisodeState::downloading(0, -1));
  // 5 of 10 makes the entry 0.5, the value that the loop over the buffer looks for below.
  EXPECT_EQ(model.apply(*url(kShared), Change::wrote(5, 10)),
            (std::vector<Row>{{episodes, 7}, {library, 0}}));
  // A URL no list shows keeps its entry all the same.
  model.apply(*url(kOther), Change::started());
  EXPECT_EQ(model.progressEntry(*url(kOther)), 0.0);
  std::size_t entries = 0;
  for (const auto& [key, fraction] : model.progressBuffer()) {
    EXPECT_TRUE(fraction == 0.5 || fraction == 0.0) << key;
    ++entries;
  }
  // One entry for kShared and its other spelling together, one for kOther. Listing each spelling
  // by itself would give three.
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(model.progressBuffer().size(), 2u);
}

// What a waiting command reads: the bytes through a pause, and how the transfer ended since its
// last start.
TEST(EpisodeStateModelTest, ATransferTellsItsBytesItsPauseAndItsEndSinceTheLastStart) {
  EpisodeStateModel model;
  auto media = url(kShared);
  EXPECT_FALSE(model.transfer(*media));
  model.apply(*media, Change::started());
  model.apply(*media, Change::wrote(400, 1000));
  // A pause without a task is still recorded with its reason and keeps the bytes, here 400 of
  // 1000.
  model.apply(*media, Change::paused(KQEpisodeState::paused("no space"), nullptr));
  auto transfer = model.transfer(*media);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->written, 400);
  EXPECT_EQ(transfer->expected, 1000);
  EXPECT_EQ(transfer->pauseReason, "no space");
  EXPECT_FALSE(transfer->suspended);
  EXPECT_FALSE(transfer->ended);
  // The user's pause is told apart, and bytes after it clear it.
  model.apply(*media, Change::paused(KQEpisodeState::suspended(400, 1000), nullptr));
  EXPECT_TRUE(model.transfer(*media)->suspended);
  // A suspended transfer and one that cannot store are both pauses, but a caller reads them from
  // separate flags.
  EXPECT_FALSE(model.transfer(*media)->cannotStore);
  model.apply(*media, Change::wrote(500, 1000));
  EXPECT_FALSE(model.transfer(*media)->suspended);
  model.apply(*media, Change::paused(KQEpisodeState::suspended(500, 1000), nullptr));
  model.apply(*media, Change::activity(KQEpisodeState::queued()));
  EXPECT_FALSE(model.transfer(*media)->suspended) << "a task that waits for a slot again is resumed";

  model.apply(*media, Change::ended(Outcome::failed, "HTTP status 404"));
  // Read under the other spelling to show that transfers share the URL matching of the entries.
  // The end and its failure text remain although the failure removed the entry.
  transfer = model.transfer(*url(kSharedSpelledOtherwise));
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->ended, Outcome::failed);
  EXPECT_EQ(transfer->failure, "HTTP status 404");
  EXPECT_FALSE(transfer->pauseReason);

  // A cancelled transfer has no entry left, but still tells its end.
  model.apply(*media, Change::started());
  // A new start wipes the earlier failure, so a caller that waits on this transfer doesn't take
  // the old end for the new one.
  EXPECT_FALSE(model.transfer(*media)->ended);
  model.apply(*media, Change::ended(Outcome::forgotten, "cancelled"));
  EXPECT_FALSE(model.progressEntry(*media));
  EXPECT_EQ(model.transfer(*media)->ended, Outcome::forgotten);
}
