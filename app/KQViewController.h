#pragma once
// The episode list, the root screen. It owns the long-lived state of the application: the podcast
// record it shows, the episodes of that podcast's feed, the feed parser of the last load, the
// background download session and the episodes' states (EpisodeStateModel: the progress entry by
// media URL, 1.0 for an episode whose file is in Documents/Episodes, what the transfers said, the
// pauses), whose rows of this list it registers at each load. It adopts every record written to
// "KQPodcast" at once and loads its feed synchronously behind the progress overlay.
//
// Threads: everything runs on the main thread except the session's callbacks and the file move,
// which run on the session's delegate queue and hand every touch of the states, the episodes and
// the table to the main queue in one block. The file-store methods touch only the file system and
// may run on either thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EpisodeFileName.h"
#include "EpisodeStateModel.h"
#include "KQEpisodeState.h"
#include "Library.h"
#include "LibraryModel.h"
#include "feed/FeedParser.h"
#include "foundation/URL.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "net/URLSession.h"
#include "net/URLSessionDelegate.h"
#include "ui/StatusLine.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

struct EpisodeDetails;
class KQEpisodeCell;
class KQEpisodeDetailViewController;
class KQNewEpisodesViewController;

// The feeds whose kept copies (Library/Caches/Feeds) stay however long ago they were last loaded:
// the chosen podcast's and every followed podcast's (`followed`, else read from the library
// without writing). Every other copy goes 30 days after its last load or confirmation. Any thread.
std::vector<foundation::URLRef> feedCopiesStillWanted(const foundation::Record& podcast,
                                                      const std::vector<FollowedPodcast>* followed = nullptr);

class KQViewController : public ui::ViewController,
                         public net::URLSessionDownloadDelegate,
                         public feed::FeedParserDelegate,
                         public ui::TableViewDataSource,
                         public ui::TableViewDelegate,
                         public foundation::KeyValueObserver,
                         public LibraryModelObserver {
 public:
  static constexpr const char* kBackgroundSessionIdentifier = "org.tidewell.Tidewell.BackgroundSession";

  static std::shared_ptr<KQViewController> create();
  ~KQViewController() override;

  // Outlet: the view tree owns the table.
  std::shared_ptr<ui::TableView> tableView() const { return tableView_.lock(); }
  void setTableView(const std::shared_ptr<ui::TableView>& tableView) { tableView_ = tableView; }

  void viewDidLoad() override;
  // Until a podcast is chosen, the status line says how to find one.
  // Shows a failure that came before the window did.
  void viewDidAppear(bool animated) override;

  // Adopts `podcast` unless it is the very record already held (identity, not contents).
  void setPodcast(foundation::Record podcast);
  const foundation::Record& podcast() const { return podcast_; }
  void setupView();
  void setupTableView();
  void updateView();

  // The library of followed podcasts, which the screens share: opened at viewDidLoad, off the main
  // thread.
  const std::shared_ptr<LibraryModel>& libraryModel() const { return libraryModel_; }
  // The refresh's progress and end on the status line.
  void libraryModelDidChange(LibraryModel& model) override;

  // The stored choice and its observation.
  void loadPodcast();
  void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<foundation::Object>& object,
                              const foundation::Record& change, void* context) override;

  // Feed loading.
  void fetchAndParseFeed();
  // The media URL: the first enclosure's "url", or nullptr.
  foundation::URLRef urlForFeedItem(const feed::FeedItemRef& item) const;
  void feedParserDidParseFeedItem(feed::FeedParser& parser, const feed::FeedItemRef& item) override;
  void feedParserDidFinish(feed::FeedParser& parser) override;
  void feedParserDidFailWithError(feed::FeedParser& parser, const foundation::ErrorRef& error) override;

  // The table.
  std::int64_t numberOfSectionsInTableView(ui::TableView& tableView) override;
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView& tableView, std::int64_t section) override;
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& tableView,
                                                                    const ui::IndexPath& indexPath) override;
  bool tableViewCanEditRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  bool tableViewCanMoveRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;

  // Downloads. One session per process; its delegate is the controller whose call created it.
  std::shared_ptr<net::URLSession> backgroundSession();
  void downloadEpisodeWithFeedItem(const feed::FeedItemRef& feedItem);
  void URLSessionDownloadTaskDidResumeAtOffset(
      const std::shared_ptr<net::URLSession>& session,
      const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask, std::int64_t fileOffset,
      std::int64_t expectedTotalBytes) override;
  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>& session,
                                          const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
                                          std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                          std::int64_t totalBytesExpectedToWrite) override;
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>& session,
      const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
      const foundation::URL& location) override;
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>& session,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override;
  // A paused download keeps its entry and records why it waits; a tap on its row resumes it.
  void URLSessionDownloadTaskDidChangeState(const std::shared_ptr<net::URLSession>& session,
                                            const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
                                            const net::DownloadTaskState& state) override;
  void URLSessionDownloadTaskDidPauseWithReason(
      const std::shared_ptr<net::URLSession>& session,
      const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
      const foundation::ErrorRef& reason) override;
  // Why the download of `url` waits, in the row's words ("paused: no space", "cannot store:
  // permission denied"); nullopt when it does not wait. Main thread.
  std::optional<std::string> pauseReasonForURL(const foundation::URL& url) const;
  // The first visible cell of the task's episode; cellsForDownloadTask gives the visible cells of
  // every row whose media URL equals the task's.
  std::shared_ptr<KQEpisodeCell> cellForForDownloadTask(const net::URLSessionTask& downloadTask);
  std::vector<std::shared_ptr<KQEpisodeCell>> cellsForDownloadTask(const net::URLSessionTask& downloadTask);
  void invokeBackgroundSessionCompletionHandler();
  // The rows of failures an earlier process took say "failed" again, without a status line.
  void showTakenFailures();

  // Applies `change` to the episode state of `mediaURL` and draws the visible rows it changed.
  // Main thread.
  void applyEpisodeChange(const foundation::URL& mediaURL, const EpisodeStateModel::Change& change);

  // The episode file store (any thread).
  foundation::URLRef episodesDirectory() const;
  foundation::URLRef URLForEpisodeWithName(const std::optional<std::string>& name) const;
  // The file of the episode of `mediaURL` when it is stored in the episodes directory (the name
  // rule and the on-disk rule of EpisodeFileName), else nullptr.
  foundation::URLRef storedEpisodeURLForURL(const foundation::URL& mediaURL) const;
  // The move's error (logged already), or nullptr when the file was moved or there was none.
  foundation::ErrorRef moveFileWithURLDownloadTask(const foundation::URL& url,
                                                   const net::URLSessionTask& downloadTask) const;

  // The list's keys for the highlighted episode (KQViewControllerKeys.cpp), registered as key
  // commands at viewDidLoad: p plays it (the stored file, else its media URL), c cancels its
  // running download, D deletes its stored file after a yes/no question, r loads the feed again,
  // Right or i shows its details.
  void playEpisodeWithFeedItem(const feed::FeedItemRef& item);
  void cancelDownloadWithFeedItem(const feed::FeedItemRef& item);
  // Whether the rows of the URL say it is stored (its entry reads 1.0 and no transfer of it runs).
  bool showsStored(const foundation::URL& mediaURL) const;
  // A row that says stored whose file is gone from Episodes (removed outside Tidewell) empties;
  // true when it did.
  bool forgetRemovedFile(const foundation::URL& mediaURL);
  // Pauses the item's download keeping its bytes, or resumes it when it is paused.
  void pauseDownloadWithFeedItem(const feed::FeedItemRef& item);
  void deleteEpisodeWithFeedItem(const feed::FeedItemRef& item);
  void showDetailsWithFeedItem(const feed::FeedItemRef& item);
  // The details screen of the episode (of this list or of the library's index), with what its
  // row's `cell` (when it is visible) says of a download that is not stored.
  std::shared_ptr<KQEpisodeDetailViewController> detailsForEpisode(const EpisodeDetails& episode,
                                                                   const KQEpisodeCell* cell) const;

  // A tap on a row of the item, on this list or on another screen's list of the states; `key` is
  // the key of its media URL in the states (empty without one). A paused download resumes, a
  // stored episode says what acts on it, any other is downloaded.
  void tapEpisodeWithFeedItem(const feed::FeedItemRef& item, std::string_view key);
  // What a row of `key` (the key of `mediaURL`) shows, on any screen's list of the states; a
  // stored episode's file is looked at, and one removed outside Tidewell empties the row.
  EpisodeStateModel::RowState rowStateForKey(std::string_view key, const foundation::URL& mediaURL);
  // Presents what is new across the library over `presenter` (this list, or a screen over it).
  void showNewEpisodes(ui::ViewController& presenter);
  // Reads the new episodes across the library off the main thread, in parts (LibraryModel's).
  void readNewEpisodes(LibraryModel::NewEpisodesPart part);
  // The episode of `mediaURL` was downloaded or played, the podcast of `feedURL` shown: it is no
  // longer new (written off the main thread; a failure is logged).
  void markEpisodeSeen(const foundation::URL& mediaURL);
  void markPodcastSeen(const foundation::URL& feedURL);
  // Left or h: the library screen, presented over the list.
  void showLibrary();
  // The stored file of the episode of `mediaURL`: the file of its name under the naming rule, when
  // that file is the episode's; else nullptr.
  foundation::URLRef storedEpisodeURLForMediaURL(const foundation::URL& mediaURL) const;
  // The keys' words on the status line: a message, and a yes/no question (y runs `onYes`; n or
  // Esc declines). Main thread.
  void showStatus(const std::string& text, ui::StatusMessageKind kind = ui::StatusMessageKind::failure);
  void askYesNo(const std::string& question, std::function<void()> onYes);

  // Forgets the process's background session, so that the next backgroundSession() creates a new
  // one (tests run many containers in one process; the application never calls this).
  static void forgetBackgroundSession();

  // State, for tests and the interface definition.
  const std::optional<std::vector<feed::FeedItemRef>>& episodes() const { return episodes_; }
  EpisodeStateModel::ProgressView progressBuffer() const { return episodeStates_.progressBuffer(); }
  EpisodeStateModel& episodeStates() { return episodeStates_; }
  const std::shared_ptr<net::URLSession>& session() const { return session_; }
  const std::shared_ptr<feed::FeedParser>& feedParser() const { return feedParser_; }

  KQViewController() = default;

 private:
  // Whether the episode of `mediaURL` is in the episodes directory after its download ended; when
  // it is not, that is logged.
  bool episodeWasStored(const foundation::URL& mediaURL) const;
  std::vector<std::size_t> rowsForDownloadTask(const net::URLSessionTask& downloadTask) const;
  // applyEpisodeChange for the task's media URL. Main thread.
  void applyTaskChange(const net::URLSessionTask& task, const EpisodeStateModel::Change& change);
  // Shows the bar and the state of the row in its cell.
  void showEpisodeState(KQEpisodeCell& cell, std::size_t row);
  // The size of the episode's file under the naming rule; -1 when there is none or it is not a
  // regular file (*missing: nothing is at its name).
  std::int64_t storedFileSize(const foundation::URL& mediaURL, bool* missing) const;
  // The key of the row's media URL in the states (empty for a row without one).
  std::string_view mediaKeyForRow(std::size_t row) const;
  // The title of the task's first row, else its URL's last path component (for the status line).
  std::string titleForTask(const net::URLSessionTask& task) const;
  void updateFirstStartHint();
  // Draws the visible rows that count down again, while any does.
  void scheduleCountdown();
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;
  // Removes, off the main thread, the kept feed copies that are not wanted and were not loaded or
  // confirmed for 30 days; once the library's first read is there, which names the followed ones.
  void removeUnwantedFeedCopies();
  // After a load: whether the rows come from the kept copy (the title's mark), and the lines an
  // empty list shows (none after a load that succeeded). Main thread.
  void showLoadOutcome(bool keptCopy, std::vector<std::string> emptyText);
  // After a load of the current podcast, posted after the frame: the library records it
  // (`failure` none: the list's items are indexed), and with `seen` its episodes are then seen.
  enum class SeenAfterRecord { no, yes };
  void recordLoadInLibrary(std::optional<std::string> failure, SeenAfterRecord seen);
  // Posts `text` to the status line, or keeps it for viewDidAppear while there is none yet.
  void postStatus(const std::string& text);
  feed::FeedItemRef highlightedFeedItem() const;
  void registerEpisodeKeyCommands();

  std::weak_ptr<ui::TableView> tableView_;
  foundation::Record podcast_;
  std::optional<std::vector<feed::FeedItemRef>> episodes_;
  std::shared_ptr<feed::FeedParser> feedParser_;
  std::shared_ptr<net::URLSession> session_;
  std::shared_ptr<LibraryModel> libraryModel_;
  // The refresh's last words on the status line, so that another message is not written over.
  std::optional<std::string> refreshStatus_;
  bool refreshShown_ = false;
  // The refresh at start, asked once the list has appeared and the library is read.
  void startRefreshWhenReady();
  foundation::Record startPodcast_;  // the podcast whose list the start loaded
  bool appeared_ = false;
  bool startRefreshAsked_ = false;
  bool copiesRemovalAsked_ = false;
  EpisodeStateModel episodeStates_;
  // This list's rows in the states, filled as the items are parsed, and the key of each row's
  // media URL (empty without one), so that no refresh reads the URL text again.
  EpisodeStateModel::ListID episodeRows_ = episodeStates_.addList();
  std::vector<MediaURLIndex::KeyRef> mediaKeys_;
  // The rows of the new-episodes screen while it is open, which this list draws for it when a
  // report changes them (the session's reports come here).
  EpisodeStateModel::ListID newEpisodeRows_ = episodeStates_.addList();
  std::weak_ptr<KQNewEpisodesViewController> newEpisodesScreen_;
  bool countdownScheduled_ = false;
  // A failure to show once the status line is there.
  std::optional<std::string> pendingStatus_;
  // The tasks whose finish has been delivered and whose end has not. Touched only on the session's
  // delegate queue, which is serial.
  std::set<std::uint64_t> finishesDelivered_;
  // The episodes folder while a feed load runs, listed once its first episode has looked it up.
  std::optional<EpisodeFolderListing> episodesOfLoad_;
  bool observing_ = false;
  // The last load's rows came from the kept copy because the network failed.
  bool showingKeptCopy_ = false;
};
