/*
 * Keeps what is known of each episode's download or stored file, under a key made from its media
 * URL, and tells which table rows must be drawn again when that changes. Lists register their rows
 * by the same key, apart from the state, so rows and reports may come in either order. Each report
 * goes through apply, which updates the entry, compares what its rows show before and after, and
 * returns the affected rows. rowState turns an entry into what a row draws. The lookups by URL,
 * even the const ones, write their key into the shared scratch_, so they must not run at the same
 * time.
 */
#include "EpisodeStateModel.h"

#include <cstdlib>

#include "foundation/Assert.h"
#include "foundation/Dispatch.h"

namespace {

// What the rows of an entry show, before and after a change: when neither moved, no row is drawn
// again.
struct Shown {
  // No value differs from 0.0: the first means no progress is recorded, the second that a download
  // was begun or paused with no bytes counted.
  std::optional<double> progress;
  std::optional<KQEpisodeState> transfer;
  // Turns false when a change drops the size, so a stored row is drawn again and reads it anew
  // even though its progress stays 1.0.
  bool sizeKnown = false;
  bool operator==(const Shown&) const = default;
};

}  // namespace

// The ID is the list's position in lists_. clearRows empties a list but leaves its place, so IDs
// given earlier stay good.
EpisodeStateModel::ListID EpisodeStateModel::addList() {
  foundation::assertMainThread();
  lists_.emplace_back();
  return lists_.size() - 1;
}

// The returned key can be kept with the row and given to the overloads that take a key, which
// spares making it from the URL at each drawing. An unknown list gives nullptr.
MediaURLIndex::KeyRef EpisodeStateModel::addRow(ListID list, const foundation::URL& mediaURL,
                                                std::size_t row) {
  foundation::assertMainThread();
  if (!TIDEWELL_ASSERT(list < lists_.size())) return nullptr;
  return lists_[list].addRow(mediaURL, row);
}

// Forgets the rows but not the entries, so a list can be filled again after a reload and still
// find its downloads' progress.
void EpisodeStateModel::clearRows(ListID list) {
  foundation::assertMainThread();
  if (!TIDEWELL_ASSERT(list < lists_.size())) return;
  lists_[list].clear();
}

std::vector<EpisodeStateModel::Row> EpisodeStateModel::apply(const foundation::URL& mediaURL,
                                                             const Change& change) {
  MediaURLIndex::writeKeyForURL(mediaURL, scratch_);
  return apply(std::string_view(scratch_), change);
}

std::vector<EpisodeStateModel::Row> EpisodeStateModel::apply(std::string_view key, const Change& change) {
  foundation::assertMainThread();
  // lower_bound finds the entry or the place where it belongs, so a new one goes in without a
  // second search, and the key is copied only then.
  auto it = entries_.lower_bound(key);
  if (it == entries_.end() || it->first != key) {
    // Only a change that says something makes an entry.
    if (change.kind == Change::Kind::deleted) return {};
    it = entries_.emplace_hint(it, std::string(key), Entry{});
  }
  Entry& entry = it->second;
  // Made at the first need, so an episode merely found on disk carries no transfer data.
  auto active = [&entry]() -> Active& {
    if (!entry.active) entry.active = std::make_unique<Active>();
    return *entry.active;
  };
  // Reads without making the Active part, unlike active() above.
  auto transfer = [&entry]() { return entry.active ? entry.active->transfer : std::nullopt; };
  // Taken after a missing entry was made, so a new entry counts as showing nothing and its first
  // visible change returns its rows.
  const Shown before{entry.progress, transfer(), entry.storedSize.has_value()};
  // A report of the transfer moving or ending clears its pause.
  auto unpause = [&entry] {
    if (!entry.active) return;
    entry.active->pause.reset();
    entry.active->last.pauseReason.reset();
    entry.active->last.cannotStore = false;
    entry.active->last.suspended = false;
  };
  // Any change of the entry's value makes a stored row read its file's size again.
  auto setProgress = [&](std::optional<double> progress) {
    entry.progress = progress;
    entry.storedSize.reset();
    unpause();
  };
  switch (change.kind) {
    case Change::Kind::foundOnDisk:
      // Set directly and not through setProgress, which would drop the size and the pause. Finding
      // the same stored file at each feed load thus redraws nothing.
      entry.progress = 1.0;
      break;
    case Change::Kind::started:
      entry.progress = 0.0;
      active().transfer.reset();
      // Forgets how an earlier transfer ended, so that a command waiting for this one does not
      // take the old outcome for its own.
      active().last = Transfer{};
      break;
    case Change::Kind::wrote:
      active().transfer = KQEpisodeState::downloading(change.written, change.expected);
      active().last.written = change.written;
      active().last.expected = change.expected;
      // Needed here as well, since setProgress is skipped when the size is unknown.
      unpause();
      // Without a known, non-zero size there is no fraction to record; the row shows the bytes.
      if (change.expected > 0)
        setProgress(static_cast<double>(change.written) / static_cast<double>(change.expected));
      break;
    case Change::Kind::paused:
      // The pause keeps the text a row shows and the task to resume, while last keeps the bare
      // reason and what kind of pause it is.
      active().pause = Pause{change.pause.text(), change.task};
      active().last.pauseReason = change.pause.reason;
      active().last.cannotStore = change.pause.kind == KQEpisodeState::Kind::cannotStore;
      active().last.suspended =
          change.pause.kind == KQEpisodeState::Kind::paused && change.pause.reason.empty();
      // The progress is left alone where there is one: a download paused at 0.4 stays at 0.4.
      active().transfer = change.pause;
      // The entry stays (a paused row is resumed by a tap, never started twice).
      if (!entry.progress) entry.progress = 0.0;
      break;
    case Change::Kind::activity:
      unpause();
      // An activity of kind none means that the special step is over, so the row goes back to the
      // last byte counts, such as 300 of 1000.
      active().transfer = change.doing.kind == KQEpisodeState::Kind::none
                              ? KQEpisodeState::downloading(active().last.written, active().last.expected)
                              : change.doing;
      if (!entry.progress) entry.progress = 0.0;
      break;
    case Change::Kind::ended:
      active().transfer =
          change.outcome == Outcome::failed ? std::optional(KQEpisodeState::failed()) : std::nullopt;
      active().last.ended = change.outcome;
      active().last.failure = change.failure;
      // Stored gives 1.0. Failed and the other outcomes clear the progress, so a failed row shows
      // its failure and not a fraction.
      setProgress(change.outcome == Outcome::stored ? std::optional(1.0) : std::nullopt);
      break;
    case Change::Kind::deleted:
      setProgress(std::nullopt);
      break;
  }
  const Shown after{entry.progress, transfer(), entry.storedSize.has_value()};
  // The rows are gathered before the entry may be erased below, since its key is used to find
  // them.
  std::vector<Row> rows = before == after ? std::vector<Row>() : rowsForKey(it->first);
  // An entry that says nothing any more goes; one whose transfer ended keeps saying how, for a
  // command that waits for it, until the next start.
  bool says = entry.progress ||
              (entry.active && (entry.active->transfer || entry.active->pause || entry.active->last.ended));
  if (!says) entries_.erase(it);
  return rows;
}

// The pointer holds until apply erases the entry, so it is for use at once and not for keeping.
const EpisodeStateModel::Entry* EpisodeStateModel::entryForKey(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// An episode can stand in several lists, and each of them is asked; the rows come grouped by list,
// in the order the lists were added.
std::vector<EpisodeStateModel::Row> EpisodeStateModel::rowsForKey(std::string_view key) const {
  std::vector<Row> rows;
  for (ListID list = 0; list < lists_.size(); ++list)
    for (std::size_t row : lists_[list].rowsForKey(key))
      rows.push_back({list, row});
  return rows;
}

// Not a plain read: it fills in the stored size. The reader runs only for a finished file whose
// size is not yet held, so drawing a row again costs no file access.
EpisodeStateModel::RowState EpisodeStateModel::rowState(std::string_view key,
                                                        const StoredSizeReader& readStoredSize) {
  foundation::assertMainThread();
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  Entry& entry = it->second;
  const std::optional<KQEpisodeState> transfer = entry.active ? entry.active->transfer : std::nullopt;
  RowState shown{entry.progress.value_or(0.0), {}};
  // A report of every byte reads 1.0 before the file is in place: the transfer's own state holds
  // until its end is handled. A failure of long ago yields to a file found since.
  if (transfer && transfer->kind != KQEpisodeState::Kind::failed) {
    shown.state = *transfer;
  } else if (entry.progress == 1.0) {
    // The stored file's size, read once while its row shows.
    if (!entry.storedSize) entry.storedSize = readStoredSize ? readStoredSize() : -1;
    // Without a reader the size becomes -1, which is kept like a real one until a change drops it.
    shown.state = KQEpisodeState::stored(*entry.storedSize);
  } else if (transfer) {
    // Only a failed transfer gets this far, the others having been taken by the first branch.
    shown.state = *transfer;
  } else if (entry.progress) {
    // Just after a start there is progress 0.0 but no report yet, so the row shows a download with
    // no bytes and an unknown size.
    shown.state = KQEpisodeState::downloading(0, -1);
  }
  // An entry kept only for its last outcome, such as a cancelled download, takes no branch and
  // shows progress 0.0 with the default state.
  return shown;
}

// No value covers both a missing entry and one without progress, such as a failed download.
std::optional<double> EpisodeStateModel::progressEntry(std::string_view key) const {
  const Entry* entry = entryForKey(key);
  return entry ? entry->progress : std::nullopt;
}

std::optional<double> EpisodeStateModel::progressEntry(const foundation::URL& mediaURL) const {
  MediaURLIndex::writeKeyForURL(mediaURL, scratch_);
  return progressEntry(std::string_view(scratch_));
}

// Gives the text made for display when the pause was reported; the bare reason is in transfer().
std::optional<std::string> EpisodeStateModel::pauseReason(const foundation::URL& mediaURL) const {
  MediaURLIndex::writeKeyForURL(mediaURL, scratch_);
  const Entry* entry = entryForKey(scratch_);
  if (!entry || !entry->active || !entry->active->pause) return std::nullopt;
  return entry->active->pause->reason;
}

// Null when the episode is not paused, and also when the pause was reported without a task.
std::shared_ptr<net::URLSessionTask> EpisodeStateModel::pausedTask(std::string_view key) const {
  const Entry* entry = entryForKey(key);
  return entry && entry->active && entry->active->pause ? entry->active->pause->task : nullptr;
}

// A copy of the last transfer's record, which outlives its end until the next start. An episode
// only found on disk gives none.
std::optional<EpisodeStateModel::Transfer> EpisodeStateModel::transfer(
    const foundation::URL& mediaURL) const {
  MediaURLIndex::writeKeyForURL(mediaURL, scratch_);
  const Entry* entry = entryForKey(scratch_);
  if (!entry || !entry->active) return std::nullopt;
  return entry->active->last;
}

std::vector<std::size_t> EpisodeStateModel::rowsForURL(ListID list, const foundation::URL& mediaURL) const {
  if (!TIDEWELL_ASSERT(list < lists_.size())) return {};
  return lists_[list].rowsForURL(mediaURL);
}

// The text is parsed and made into a key first, so it need not be spelled as the entry's URL was.
// An entry without progress counts as absent.
EpisodeStateModel::ProgressView::Iterator EpisodeStateModel::ProgressView::find(
    const std::string& url) const {
  auto parsed = foundation::URL::URLWithString(url);
  if (!parsed) return end();
  auto it = entries_->find(MediaURLIndex::keyForURL(*parsed));
  if (it == entries_->end() || !it->second.progress) return end();
  return {it, entries_->end()};
}

// A missing URL ends the program instead of throwing, so a caller that is not sure must use find
// first.
double EpisodeStateModel::ProgressView::at(const std::string& url) const {
  auto it = find(url);
  if (it == end()) std::abort();
  return it->second;
}

// Counted by walking the view, since the map's own size would include entries without progress;
// the cost grows with the number of entries.
std::size_t EpisodeStateModel::ProgressView::size() const {
  std::size_t count = 0;
  for (auto it = begin(); it != end(); ++it)
    ++count;
  return count;
}
