#pragma once
// What the application knows of each episode's download, by media URL: the progress entry (0…1,
// 1.0 for an episode whose file is stored), what its transfer last reported (bytes, failed,
// paused), the pause and the task a tap resumes, the stored file's size once read, and the rows
// of each list that show the URL. URLs equal under URL::isEqual share one entry, whatever their
// spelling. Plain data: it never calls out. A change is applied in one call, which answers the
// rows whose state changed; the list that owns them draws them again.
//
// Entries live as long as they say something (a progress entry, a transfer state or a pause), so
// an idle episode costs nothing but its row in its list's index. Rows belong to a list; each
// screen registers its own and clears it at each load, while the entries outlive the loads.
//
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KQEpisodeState.h"
#include "MediaURLIndex.h"
#include "foundation/URL.h"
#include "net/URLSessionTask.h"

class EpisodeStateModel {
 public:
  // A list of rows (one screen's table); rows are that list's indices.
  using ListID = std::size_t;
  struct Row {
    ListID list;
    std::size_t row;
    bool operator==(const Row&) const = default;
  };
  // What a row shows: its bar and its text.
  struct RowState {
    double progress = 0.0;
    KQEpisodeState state;
    bool operator==(const RowState&) const = default;
  };
  // How a transfer ended, as the list's finish handling decided it.
  enum class Outcome {
    stored,     // the file is in Episodes: the entry reads 1.0
    failed,     // the row says "failed" until a new start; the entry goes
    forgotten,  // cancelled, or ended without a file: the row empties
  };

  // A report about one media URL.
  struct Change {
    enum class Kind { foundOnDisk, started, wrote, paused, activity, ended, deleted };
    Kind kind = Kind::started;
    std::int64_t written = 0;
    std::int64_t expected = -1;
    KQEpisodeState pause;                       // paused: the row's state
    KQEpisodeState doing;                       // activity: queued, retrying, or none (running)
    std::shared_ptr<net::URLSessionTask> task;  // paused: the task a tap resumes
    Outcome outcome = Outcome::forgotten;       // ended
    std::string failure;                        // ended failed: the cause, in words

    // The load found the episode's file in Episodes.
    static Change foundOnDisk() { return of(Kind::foundOnDisk); }
    // A download was asked for: the entry reads 0.0 and a failure of before is forgotten.
    static Change started() { return of(Kind::started); }
    // Bytes arrived; `expected` <= 0: the size is not known and no fraction is recorded.
    static Change wrote(std::int64_t written, std::int64_t expected) {
      Change change = of(Kind::wrote);
      change.written = written;
      change.expected = expected;
      return change;
    }
    // The transfer waits (no space, Episodes not writable, or the user's pause:
    // KQEpisodeState::suspended); `state` is the row's words.
    static Change paused(KQEpisodeState state, std::shared_ptr<net::URLSessionTask> task) {
      Change change = of(Kind::paused);
      change.pause = std::move(state);
      change.task = std::move(task);
      return change;
    }
    // The transfer waits for a slot (KQEpisodeState::queued()), waits out the back-off after a
    // failed attempt (retrying(...)), or runs again (a state of kind none: the row shows the bytes
    // so far). Either way it is no longer paused.
    static Change activity(KQEpisodeState state) {
      Change change = of(Kind::activity);
      change.doing = std::move(state);
      return change;
    }
    static Change ended(Outcome outcome, std::string failure = {}) {
      Change change = of(Kind::ended);
      change.outcome = outcome;
      change.failure = std::move(failure);
      return change;
    }
    // The stored file was removed: the entry goes, a tap downloads again.
    static Change deleted() { return of(Kind::deleted); }

   private:
    static Change of(Kind kind) {
      Change change;
      change.kind = kind;
      return change;
    }
  };

  // A new list, with no rows yet.
  ListID addList();
  // Row `row` of `list` shows `mediaURL`; answers the row's key (*key is the key text), kept by
  // the list so that its later lookups need not read the URL again (valid until clearRows).
  MediaURLIndex::KeyRef addRow(ListID list, const foundation::URL& mediaURL, std::size_t row);
  void clearRows(ListID list);

  // Applies `change` to the entry of `mediaURL` and answers the rows whose state it changed.
  std::vector<Row> apply(const foundation::URL& mediaURL, const Change& change);
  // The same for the URL of the key (from addRow, or MediaURLIndex::keyForURL).
  std::vector<Row> apply(std::string_view key, const Change& change);

  // The size of the stored file of a row's episode, read once for a stored row until its entry
  // changes; -1: unknown.
  using StoredSizeReader = std::function<std::int64_t()>;
  // What a row of the key (from addRow, or MediaURLIndex::keyForURL) shows.
  RowState rowState(std::string_view key, const StoredSizeReader& readStoredSize);

  std::optional<double> progressEntry(std::string_view key) const;
  std::optional<double> progressEntry(const foundation::URL& mediaURL) const;
  // Why the download waits in the row's words ("paused: no space"), and the task a tap resumes.
  std::optional<std::string> pauseReason(const foundation::URL& mediaURL) const;
  std::shared_ptr<net::URLSessionTask> pausedTask(std::string_view key) const;

  // What the last report of a transfer said, for a waiting command.
  struct Transfer {
    std::int64_t written = 0;
    std::int64_t expected = -1;
    std::optional<std::string> pauseReason;  // "no space", "permission denied"
    // The pause is a finished file that Episodes cannot take until someone mends the folder.
    bool cannotStore = false;
    // The user paused it: it waits for a resume.
    bool suspended = false;
    std::optional<Outcome> ended;  // the last end since the last start
    std::string failure;
  };
  // Nullopt when the URL has no entry and never ended.
  std::optional<Transfer> transfer(const foundation::URL& mediaURL) const;

  // The rows of `list` that show `mediaURL`, in list order.
  std::vector<std::size_t> rowsForURL(ListID list, const foundation::URL& mediaURL) const;

 private:
  struct Pause {
    std::string reason;  // the row's words
    std::shared_ptr<net::URLSessionTask> task;
  };
  // What only an entry of a transfer holds, apart so that an entry of a file found at a load
  // stays small.
  struct Active {
    std::optional<KQEpisodeState> transfer;
    std::optional<Pause> pause;
    Transfer last;
  };
  struct Entry {
    std::optional<double> progress;
    std::optional<std::int64_t> storedSize;
    std::unique_ptr<Active> active;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

 public:
  // The progress entries by media URL text, for tests and benches: lookups read the text as a
  // URL, so every spelling of one URL finds its entry; iteration gives each entry once, with its
  // key (MediaURLIndex::keyForURL).
  class ProgressView {
   public:
    using Value = std::pair<const std::string&, double>;
    class Iterator {
     public:
      struct Arrow {
        Value value;
        const Value* operator->() const { return &value; }
      };
      Value operator*() const { return {it_->first, *it_->second.progress}; }
      Arrow operator->() const { return {**this}; }
      Iterator& operator++() {
        ++it_;
        skip();
        return *this;
      }
      bool operator==(const Iterator& other) const { return it_ == other.it_; }

     private:
      friend class ProgressView;
      Iterator(Entries::const_iterator it, Entries::const_iterator end) : it_(it), end_(end) { skip(); }
      void skip() {
        while (it_ != end_ && !it_->second.progress)
          ++it_;
      }
      Entries::const_iterator it_, end_;
    };
    Iterator begin() const { return {entries_->begin(), entries_->end()}; }
    Iterator end() const { return {entries_->end(), entries_->end()}; }
    Iterator find(const std::string& url) const;
    std::size_t count(const std::string& url) const { return find(url) == end() ? 0 : 1; }
    // Aborts (as std::map::at throws) when there is no entry.
    double at(const std::string& url) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

   private:
    friend class EpisodeStateModel;
    explicit ProgressView(const Entries& entries) : entries_(&entries) {}
    const Entries* entries_;
  };
  ProgressView progressBuffer() const { return ProgressView(entries_); }

 private:
  const Entry* entryForKey(std::string_view key) const;
  std::vector<Row> rowsForKey(std::string_view key) const;

  Entries entries_;
  std::vector<MediaURLIndex> lists_;
  // The key of the URL being looked up, kept so that its buffer is reused.
  mutable std::string scratch_;
};
