#include "KQViewController.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "AppShared.h"
#include "EpisodeFileName.h"
#include "KQAppDelegate.h"
#include "KQEpisodeCell.h"
#include "KQLibraryViewController.h"
#include "KQNewEpisodesViewController.h"
#include "KQStatusText.h"
#include "Library.h"
#include "LibraryRefresh.h"
#include "foundation/Assert.h"
#include "foundation/CrashPoint.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/Log.h"
#include "http/URLRules.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionTask.h"
#include "ui/Application.h"
#include "ui/ProgressHUD.h"
#include "ui/StatusLine.h"

using foundation::dispatch_async;
using foundation::dispatch_get_main_queue;
using foundation::NSLog;

static const char* const EpisodeCell = "EpisodeCell";

namespace {

// The process's one background session. The once-flag sits behind a pointer so that tests can
// start over in a new container; the application creates it once and keeps it.
struct BackgroundSessionSlot {
  foundation::dispatch_once_t onceToken;
  std::shared_ptr<net::URLSession> session;
};
std::unique_ptr<BackgroundSessionSlot>& backgroundSessionSlot() {
  static std::unique_ptr<BackgroundSessionSlot> slot = std::make_unique<BackgroundSessionSlot>();
  return slot;
}

// The episodes directory could not be made (for instance "Episodes" is a regular file): logged
// once until a later lookup finds the directory again, not once per feed item.
std::atomic<bool> episodesDirectoryFailureLogged{false};

// Why a finished transfer left no episode: in the status line's words, and in a waiting
// command's (which says where).
constexpr const char* kNotStored = "the file could not be stored";
constexpr const char* kNotStoredInEpisodes = "the file could not be stored in Episodes";

// What the list shows of a load's outcome: the title's mark while the rows come from the kept
// copy, and the line under the cause in an empty list after a failed load.
constexpr const char* kOfflineTitleMark = "[offline]";
constexpr const char* kReloadHintText = "r tries again";

constexpr long NSFileWriteNoPermissionError = 513;
constexpr long NSFileWriteOutOfSpaceError = 640;

// Why a finished file that could not be moved into the episodes directory waits instead of being
// given up: the directory's file system is full, or it cannot be written. Both clear by
// themselves (space freed, permissions mended), and the session offers the file again.
foundation::ErrorRef pauseReasonForMoveError(const foundation::ErrorRef& error) {
  using foundation::Error;
  if (!error || error->domain() != Error::kCocoaDomain) return nullptr;
  if (error->code() == NSFileWriteOutOfSpaceError)
    return Error::make(Error::kPOSIXDomain, ENOSPC, "no space");
  if (error->code() == NSFileWriteNoPermissionError)
    return Error::make(Error::kPOSIXDomain, EACCES, "permission denied");
  return nullptr;
}

// The row's words for a pause: a folder that cannot be written waits for someone to mend it.
KQEpisodeState pausedStateForReason(const foundation::ErrorRef& reason) {
  bool unwritable = reason && reason->code() == EACCES;
  std::string why = reason ? reason->localizedDescription() : std::string("unknown reason");
  return unwritable ? KQEpisodeState::cannotStore(why) : KQEpisodeState::paused(why);
}

// How long a kept copy of a feed no longer wanted stays after its last load or confirmation.
constexpr std::int64_t kUnwantedFeedCopyLifetimeMs = 30LL * 24 * 60 * 60 * 1000;

// The queue that removes old copies at start, off the main thread; its end (at exit) lets a removal
// under way finish.
foundation::SerialQueue& housekeepingQueue() {
  static std::shared_ptr<foundation::SerialQueue> queue = foundation::SerialQueue::create("housekeeping");
  return *queue;
}

}  // namespace

std::vector<foundation::URLRef> feedCopiesStillWanted(const foundation::Record& podcast,
                                                      const std::vector<FollowedPodcast>* followed) {
  std::vector<foundation::URLRef> wanted;
  auto feedURL = podcast ? podcast->stringForKey("feedUrl") : std::nullopt;
  if (auto url = feedURL ? foundation::URL::URLWithString(*feedURL) : nullptr) wanted.push_back(url);
  // And every followed podcast's (read only: nothing is made).
  std::optional<std::vector<FollowedPodcast>> read;
  if (!followed)
    if (auto podcasts = Library::readFollowed()) followed = &read.emplace(std::move(*podcasts));
  if (followed)
    for (const auto& podcast : *followed)
      if (auto url = foundation::URL::URLWithString(podcast.feedURL)) wanted.push_back(url);
  return wanted;
}

std::shared_ptr<KQViewController> KQViewController::create() {
  return std::make_shared<KQViewController>();
}

KQViewController::~KQViewController() {
  if (observing_) foundation::UserDefaults::standardUserDefaults()->removeObserver(this, kPodcastKey);
  if (feedParser_) {
    feedParser_->stopParsing();
    feedParser_->setDelegate({});
  }
}

void KQViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  updateFirstStartHint();
  // Library, Details and Delete are the least used: on a narrow line they leave before Reload and
  // Stop.
  navigationItem().setKeyHints({{"/", "Search", ui::KeyHintImportance::essential},
                                {"h", "Library", ui::KeyHintImportance::rare},
                                {"Enter", "Download", ui::KeyHintImportance::optional},
                                {"p", "Play", ui::KeyHintImportance::optional},
                                {"i", "Details", ui::KeyHintImportance::rare},
                                {"c", "Cancel", ui::KeyHintImportance::optional},
                                {"D", "Delete", ui::KeyHintImportance::rare},
                                {"r", "Reload", ui::KeyHintImportance::optional},
                                {"P", "Pause", ui::KeyHintImportance::rare},
                                {"?", "Help", ui::KeyHintImportance::essential},
                                {"q", "Quit", ui::KeyHintImportance::essential}});
  setupView();
  // A move into the episodes directory cut short by a kill left a hidden copy there; the file
  // itself is still with the session, which delivers it again.
  auto fileManager = foundation::FileManager::defaultManager();
  auto documents = fileManager->URLsForDirectory(foundation::SearchPathDirectory::document,
                                                 foundation::SearchPathDomainMask::user);
  if (!documents.empty() && documents.back())
    fileManager->removeInterruptedMovesInDirectoryAtURL(
        *documents.back()->URLByAppendingPathComponent("Episodes"));
  session_ = backgroundSession();
  showTakenFailures();
  registerEpisodeKeyCommands();
  loadPodcast();
  foundation::UserDefaults::standardUserDefaults()->addObserver(
      weakSelf<KQViewController>(), kPodcastKey, foundation::KeyValueObservingOptions::newValue, nullptr);
  observing_ = true;
}

void KQViewController::removeUnwantedFeedCopies() {
  auto cutoff = foundation::Date::fromMillisecondsSince1970(foundation::Date::now().millisecondsSince1970() -
                                                            kUnwantedFeedCopyLifetimeMs);
  // Prepared here, in the container of now; the folder is listed on the queue. The library's
  // snapshot names the followed podcasts, so that the start reads no database on this thread.
  const std::vector<FollowedPodcast>* followed =
      libraryModel_ && libraryModel_->isLoaded() && !libraryModel_->failure() ? &libraryModel_->podcasts()
                                                                              : nullptr;
  auto removal = feed::FeedParser::keptCopyRemoval(cutoff, feedCopiesStillWanted(podcast_, followed));
  housekeepingQueue().async([removal] { removal(); });
}

void KQViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  if (pendingStatus_) postStatus(*std::exchange(pendingStatus_, std::nullopt));
  appeared_ = true;
  startRefreshWhenReady();
}

void KQViewController::startRefreshWhenReady() {
  // Once the list is on screen and the library read: every followed podcast is loaded again behind
  // the list, but the one the list loaded at start and the one it shows now, which it loaded a
  // moment ago.
  if (startRefreshAsked_ || !appeared_ || !libraryModel_ || !libraryModel_->isLoaded()) return;
  startRefreshAsked_ = true;
  std::vector<foundation::URLRef> loaded;
  for (const auto& record : {startPodcast_, podcast_})
    if (auto feedURL = record ? record->stringForKey("feedUrl") : std::nullopt)
      if (auto url = foundation::URL::URLWithString(*feedURL)) loaded.push_back(url);
  libraryModel_->refreshAllExcept(loaded);
}

void KQViewController::libraryModelDidChange(LibraryModel& model) {
  if (model.isLoaded() && !std::exchange(copiesRemovalAsked_, true)) removeUnwantedFeedCopies();
  if (auto notice = model.takeNotice()) postStatus(*notice);
  startRefreshWhenReady();
  const LibraryRefreshState& state = model.refreshState();
  auto line = ui::StatusLine::current();
  if (state.running) {
    refreshShown_ = true;
    std::string text = refreshProgressText(state);
    if (!line || text == refreshStatus_) return;
    // Another message (a failed download) stays until it goes; the progress shows again after.
    if (line->message() && line->message() != refreshStatus_) return;
    line->postMessage(text, ui::StatusMessageKind::information, std::nullopt);
    refreshStatus_ = text;
    return;
  }
  if (!std::exchange(refreshShown_, false)) return;
  refreshStatus_.reset();
  if (line)
    line->postMessage(refreshEndText(state), state.failed > 0 || state.failure
                                                 ? ui::StatusMessageKind::failure
                                                 : ui::StatusMessageKind::information);
}

void KQViewController::postStatus(const std::string& text) {
  // The first load runs before the window is on screen; its failure shows once it is.
  if (auto line = ui::StatusLine::current())
    line->postMessage(text);
  else
    pendingStatus_ = text;
}

void KQViewController::updateFirstStartHint() {
  // Until a podcast is chosen, the status line says how to find one; a highlighted row that waits
  // out a retry says why its last attempt failed.
  std::optional<std::string> prompt;
  if (!podcast_) prompt = kFirstStartText;
  auto tableView = tableView_.lock();
  auto highlighted = tableView && podcast_ ? tableView->highlightedIndexPath() : std::nullopt;
  auto cell = highlighted
                  ? std::dynamic_pointer_cast<KQEpisodeCell>(tableView->cellForRowAtIndexPath(*highlighted))
                  : nullptr;
  if (cell && cell->state().kind == KQEpisodeState::Kind::retrying && episodes_ &&
      static_cast<std::size_t>(highlighted->row) < episodes_->size()) {
    const auto& title = (*episodes_)[static_cast<std::size_t>(highlighted->row)]->title;
    std::string reason = cell->state().reason.empty() ? "the last attempt failed" : cell->state().reason;
    prompt = "Download of '" + (title ? std::string(*title) : std::string("the episode")) + "' " +
             cell->state().text() + ": " + reason;
  }
  if (prompt == navigationItem().prompt()) return;
  navigationItem().setPrompt(prompt);
  if (isViewLoaded()) view()->setNeedsDisplay();
}

void KQViewController::scrollViewDidScroll(ui::ScrollView&) {
  // A move of the highlight is a scroll.
  updateFirstStartHint();
}

void KQViewController::scheduleCountdown() {
  if (countdownScheduled_) return;
  countdownScheduled_ = true;
  // A quarter of a second, so that each whole second shows; a cell whose text did not change
  // draws nothing.
  foundation::MainQueue::shared().asyncAfter(
      std::chrono::milliseconds(250), [weak = weakSelf<KQViewController>()] {
        auto self = weak.lock();
        if (!self) return;
        self->countdownScheduled_ = false;
        auto tableView = self->tableView_.lock();
        if (!tableView) return;
        bool counting = false;
        for (const auto& cell : tableView->visibleCells()) {
          auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell);
          if (!episodeCell || !episodeCell->state().countsDown()) continue;
          episodeCell->setState(episodeCell->state());
          counting = true;
        }
        self->updateFirstStartHint();
        if (counting) self->scheduleCountdown();
      });
}

void KQViewController::setPodcast(foundation::Record podcast) {
  if (foundation::isSameObject(podcast, podcast_)) return;
  podcast_ = std::move(podcast);
  // Another podcast's list is not yet known to come from a copy.
  showingKeptCopy_ = false;
  updateFirstStartHint();
  updateView();
  fetchAndParseFeed();
}

void KQViewController::setupView() {
  setupTableView();
}

void KQViewController::setupTableView() {
  if (auto tableView = tableView_.lock()) tableView->registerClass<KQEpisodeCell>(EpisodeCell);
}

void KQViewController::updateView() {
  // A name that is not a string shows no title, like a missing one.
  auto title = podcast_ ? podcast_->stringForKey("collectionName") : std::nullopt;
  // A list drawn from the kept copy says so for as long as it shows, not only in the status
  // line's message, which goes. The mark leads, so that cutting a long title keeps it.
  if (showingKeptCopy_) title = std::string(kOfflineTitleMark) + (title ? " " + *title : std::string());
  setTitle(title);
}

void KQViewController::showLoadOutcome(bool keptCopy, std::vector<std::string> emptyText) {
  showingKeptCopy_ = keptCopy;
  updateView();
  if (auto tableView = tableView_.lock()) tableView->setEmptyText(std::move(emptyText));
}

void KQViewController::loadPodcast() {
  // The library opens on its queue, where a new one follows the podcast already chosen and one
  // that cannot be read is moved aside, without holding the screen; only once the feed below has
  // loaded and the list is drawn, since its reads and writes beside the load slow the start.
  if (!libraryModel_) {
    libraryModel_ = LibraryModel::create();
    libraryModel_->addObserver(weakSelf<KQViewController>());
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>()] {
    if (auto self = weak.lock()) self->libraryModel_->open();
  });
  setPodcast(foundation::UserDefaults::standardUserDefaults()->objectForKey(kPodcastKey));
  startPodcast_ = podcast_;
}

void KQViewController::observeValueForKeyPath(const std::string& keyPath,
                                              const std::shared_ptr<foundation::Object>& object,
                                              const foundation::Record&, void*) {
  if (keyPath != kPodcastKey) return;
  auto defaults = std::dynamic_pointer_cast<foundation::UserDefaults>(object);
  if (!defaults) defaults = foundation::UserDefaults::standardUserDefaults();
  setPodcast(defaults->objectForKey(kPodcastKey));
  // A podcast chosen is followed (the start's stored podcast is not: an unfollow would not last).
  if (libraryModel_ && podcast_) libraryModel_->follow(podcast_);
}

void KQViewController::fetchAndParseFeed() {
  if (!podcast_) return;
  auto feedURLString = podcast_->stringForKey("feedUrl");
  if (!feedURLString) return;
  auto feedURL = foundation::URL::URLWithString(*feedURLString);
  if (!feedURL || !isUsableFeedURL(*feedURL)) return;

  if (feedParser_) {
    feedParser_->stopParsing();
    feedParser_->setDelegate({});
    feedParser_.reset();
  }
  episodes_.reset();
  mediaKeys_.clear();
  episodeStates_.clearRows(episodeRows_);
  episodesOfLoad_.reset();

  feedParser_ = feed::FeedParser::create(*feedURL);
  feedParser_->setFeedParseType(feed::FeedParseType::full);
  // The details screen reads an episode's description and content from the kept copy when it
  // opens: a list of 50,000 rows would otherwise hold them all.
  feedParser_->setItemFields(feed::FeedItemFields::withoutDescriptions);
  feedParser_->setDelegate(weakSelf<KQViewController>());
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  // Keeps the parser alive for the whole load even if a callback replaces it.
  auto parser = feedParser_;
  parser->parse();
  episodesOfLoad_.reset();
}

foundation::URLRef KQViewController::urlForFeedItem(const feed::FeedItemRef& item) const {
  if (!item || !item->enclosures || item->enclosures->empty()) return nullptr;
  const foundation::Record& enclosure = item->enclosures->front();
  if (!enclosure) return nullptr;
  // Read in place: a copy of the text would cost an allocation for each item of the feed.
  auto member = enclosure->objectForKey("url");
  const std::string* url = member ? member->stringValue() : nullptr;
  if (!url) return nullptr;
  return foundation::URL::URLWithString(*url);
}

void KQViewController::feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) {
  if (!episodes_) episodes_.emplace();
  episodes_->push_back(item);
  // The media URL is read here once per load; the row keeps its key for every later lookup.
  auto mediaURL = urlForFeedItem(item);
  if (!mediaURL) {
    mediaKeys_.push_back(nullptr);
    return;
  }
  auto key = episodeStates_.addRow(episodeRows_, *mediaURL, episodes_->size() - 1);
  mediaKeys_.push_back(key);
  // The episodes folder is looked up (and made) and listed once per load, at its first episode,
  // not once for each of what may be thousands.
  if (!episodesOfLoad_) episodesOfLoad_.emplace(episodesDirectory());
  // The table is drawn at the end of the load; no row is drawn now.
  if (episodesOfLoad_->holdsEpisodeOf(*mediaURL))
    episodeStates_.apply(*key, EpisodeStateModel::Change::foundOnDisk());
}

// A load's list is a new list: it starts at its first row, scrolled to the top, so that Enter
// never taps the row that had the highlight in another podcast.
void KQViewController::feedParserDidFinish(feed::FeedParser& parser) {
  // The network failed and the kept copy served the rows; a 304's copy is current and says nothing.
  bool keptCopy = parser.sourceOfLastParse() == feed::FeedSource::keptCopy;
  if (keptCopy) postStatus(offlineCopyText(parser.keptCopyDate()));
  showLoadOutcome(keptCopy, {});
  ui::ProgressHUD::dismiss();
  foundation::assertMainThread();
  if (auto tableView = tableView_.lock()) tableView->reloadDataFromFirstRow();
  // The load is recorded as a refresh of the podcast would record it (the refresh at start leaves
  // the current podcast out), and then the podcast's episodes, in front of the user now, are
  // none of them new any more: in that order, so that the load's own episodes are never counted
  // new. Written after the frame that draws them, as the start's other library work is.
  recordLoadInLibrary(failureOfLoad(parser, true, nullptr), SeenAfterRecord::yes);
}

void KQViewController::recordLoadInLibrary(std::optional<std::string> failure, SeenAfterRecord seen) {
  auto feedURL = podcast_ ? podcast_->stringForKey("feedUrl") : std::nullopt;
  auto url = feedURL ? foundation::URL::URLWithString(*feedURL) : nullptr;
  if (!url) return;
  // The items themselves are shared with the list; the index rows are made from them off the
  // main thread.
  std::vector<feed::FeedItemRef> items;
  if (!failure && episodes_) items = *episodes_;
  dispatch_async(dispatch_get_main_queue(),
                 [weak = weakSelf<KQViewController>(), url, seen, items = std::move(items),
                  failure = std::move(failure)]() mutable {
                   auto self = weak.lock();
                   if (!self || !self->libraryModel_) return;
                   self->libraryModel_->recordListLoad(*url, std::move(items), std::move(failure));
                   if (seen == SeenAfterRecord::yes) self->markPodcastSeen(*url);
                 });
}

// A failed load ends like a finished one, so that the overlay never stays up and the table shows
// exactly what was delivered before the failure.
void KQViewController::feedParserDidFailWithError(feed::FeedParser& parser,
                                                  const foundation::ErrorRef& error) {
  NSLog("Unable to load the feed. %@, %@", error, error ? error->userInfo() : foundation::Record());
  postStatus(feedFailedText(error));
  // The message goes after a while; an empty list keeps saying why it is empty.
  showLoadOutcome(false, {feedFailedText(error), kReloadHintText});
  ui::ProgressHUD::dismiss();
  foundation::assertMainThread();
  if (auto tableView = tableView_.lock()) tableView->reloadDataFromFirstRow();
  // A load the user stopped (Esc) learnt nothing of the feed, as a stopped refresh records nothing.
  bool cancelled = error && error->domain() == foundation::Error::kURLDomain &&
                   error->code() == foundation::Error::cancelled;
  if (!cancelled) recordLoadInLibrary(failureOfLoad(parser, false, error), SeenAfterRecord::no);
}

std::int64_t KQViewController::numberOfSectionsInTableView(ui::TableView&) {
  return episodes_ ? 1 : 0;
}

std::int64_t KQViewController::tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) {
  return episodes_ ? static_cast<std::int64_t>(episodes_->size()) : 0;
}

std::string_view KQViewController::mediaKeyForRow(std::size_t row) const {
  return row < mediaKeys_.size() && mediaKeys_[row] ? *mediaKeys_[row] : std::string_view();
}

std::shared_ptr<ui::TableViewCell> KQViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  auto cell = tableView.dequeueReusableCellWithIdentifier(EpisodeCell, indexPath);
  // A row the list does not hold (the table asked before a reload) shows empty, never another row.
  const feed::FeedItemRef* row = elementForRow(episodes_, indexPath);
  feed::FeedItemRef item = row ? *row : nullptr;
  cell->textLabel()->setText(item ? item->title : std::nullopt);
  cell->detailTextLabel()->setText(item && item->date ? std::optional<std::string>(item->date->description())
                                                      : std::nullopt);
  if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell))
    showEpisodeState(*episodeCell, row ? static_cast<std::size_t>(indexPath.row) : mediaKeys_.size());
  return cell;
}

void KQViewController::showEpisodeState(KQEpisodeCell& cell, std::size_t row) {
  std::string_view key = mediaKeyForRow(row);
  EpisodeStateModel::RowState shown;
  if (!key.empty()) {
    // A stored row looks at its file each time it is shown (one lstat, which also gives the size
    // the row says): a file removed outside Tidewell empties the row instead of showing a size
    // it no longer has.
    bool looked = false;
    bool gone = false;
    auto look = [&]() -> std::int64_t {
      looked = true;
      auto mediaURL = urlForFeedItem((*episodes_)[row]);
      auto sizeOf = [this](const foundation::URL& url, bool* missing) {
        return storedFileSize(url, missing);
      };
      if (!mediaURL) return -1;
      std::int64_t size = sizeOf(*mediaURL, &gone);
      // The file is named after the URL as its download spelt it: another row of an equal URL
      // spelt otherwise may name it (looked at only when this row's name is missing).
      for (std::size_t other :
           gone ? episodeStates_.rowsForURL(episodeRows_, *mediaURL) : std::vector<std::size_t>()) {
        auto otherURL = other == row ? nullptr : urlForFeedItem((*episodes_)[other]);
        bool missing = false;
        if (!otherURL || otherURL->absoluteString() == mediaURL->absoluteString()) continue;
        if (std::int64_t found = sizeOf(*otherURL, &missing); !missing) {
          gone = false;
          return found;
        }
      }
      return size;
    };
    shown = episodeStates_.rowState(key, look);
    if (shown.state.kind == KQEpisodeState::Kind::stored && !looked) look();
    if (gone) {
      episodeStates_.apply(key, EpisodeStateModel::Change::deleted());
      shown = episodeStates_.rowState(key, look);
    }
  }
  cell.setProgress(static_cast<float>(shown.progress));
  cell.setState(shown.state);
  if (shown.state.countsDown()) scheduleCountdown();
}

std::int64_t KQViewController::storedFileSize(const foundation::URL& mediaURL, bool* missing) const {
  auto file = URLForEpisodeWithName(episodeFileNameForURL(mediaURL));
  struct stat st {};
  if (!file || ::lstat(file->fileSystemPath().c_str(), &st) != 0) {
    *missing = file && errno == ENOENT;
    return -1;
  }
  return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

EpisodeStateModel::RowState KQViewController::rowStateForKey(std::string_view key,
                                                             const foundation::URL& mediaURL) {
  bool looked = false;
  bool gone = false;
  auto look = [&]() -> std::int64_t {
    looked = true;
    return storedFileSize(mediaURL, &gone);
  };
  auto shown = episodeStates_.rowState(key, look);
  // As on the list: a stored row's file is looked at each time it is shown.
  if (shown.state.kind == KQEpisodeState::Kind::stored && !looked) look();
  if (gone) {
    episodeStates_.apply(key, EpisodeStateModel::Change::deleted());
    shown = episodeStates_.rowState(key, look);
  }
  return shown;
}

bool KQViewController::tableViewCanEditRowAtIndexPath(ui::TableView&, const ui::IndexPath&) {
  return false;
}

bool KQViewController::tableViewCanMoveRowAtIndexPath(ui::TableView&, const ui::IndexPath&) {
  return false;
}

void KQViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& tableView,
                                                        const ui::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  const feed::FeedItemRef* item = elementForRow(episodes_, indexPath);
  if (!item) return;
  tapEpisodeWithFeedItem(*item, mediaKeyForRow(static_cast<std::size_t>(indexPath.row)));
}

void KQViewController::tapEpisodeWithFeedItem(const feed::FeedItemRef& item, std::string_view key) {
  // A paused download is asked to go on; it does when what stopped it has cleared.
  if (auto paused = key.empty() ? nullptr : episodeStates_.pausedTask(key)) {
    paused->resume();
    return;
  }
  if (auto mediaURL = key.empty() ? nullptr : urlForFeedItem(item); mediaURL && showsStored(*mediaURL)) {
    // A file removed outside Tidewell is downloaded again; a stored one says what acts on it.
    if (!forgetRemovedFile(*mediaURL)) {
      if (auto line = ui::StatusLine::current())
        line->postMessage("Stored \u2014 p plays, D deletes", ui::StatusMessageKind::information);
      return;
    }
  }
  if (key.empty() || !episodeStates_.progressEntry(key)) downloadEpisodeWithFeedItem(item);
}

std::shared_ptr<net::URLSession> KQViewController::backgroundSession() {
  BackgroundSessionSlot& slot = *backgroundSessionSlot();
  foundation::dispatch_once(slot.onceToken, [&] {
    auto configuration =
        net::URLSessionConfiguration::backgroundSessionConfiguration(kBackgroundSessionIdentifier);
    slot.session =
        net::URLSession::sessionWithConfiguration(configuration, weakSelf<KQViewController>(), nullptr);
  });
  return slot.session;
}

void KQViewController::forgetBackgroundSession() {
  backgroundSessionSlot() = std::make_unique<BackgroundSessionSlot>();
}

void KQViewController::downloadEpisodeWithFeedItem(const feed::FeedItemRef& feedItem) {
  auto mediaURL = urlForFeedItem(feedItem);
  if (!mediaURL || !session_) return;
  // Media only over http and https: a feed must not make the program read local files.
  if (!http::isLoadableURL(*mediaURL)) {
    NSLog("Unable to download %@: unsupported scheme", loggableURL(*mediaURL));
    return;
  }
  auto task = session_->downloadTaskWithURL(*mediaURL);
  if (!task) return;
  task->resume();
  // A tap again after a failure starts afresh: the row stops saying "failed".
  applyEpisodeChange(*mediaURL, EpisodeStateModel::Change::started());
  markEpisodeSeen(*mediaURL);
}

void KQViewController::URLSessionDownloadTaskDidResumeAtOffset(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>&,
    std::int64_t, std::int64_t) {
  NSLog("%s", "-[KQViewController URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]");
}

void KQViewController::URLSessionDownloadTaskDidWriteData(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    std::int64_t, std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  if (!TIDEWELL_ASSERT(downloadTask) || !downloadTask->originalRequest().URL) return;
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), totalBytesWritten,
                                             totalBytesExpectedToWrite, downloadTask] {
    if (auto self = weak.lock())
      self->applyTaskChange(*downloadTask,
                            EpisodeStateModel::Change::wrote(totalBytesWritten, totalBytesExpectedToWrite));
  });
}

void KQViewController::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const foundation::URL& location) {
  if (!TIDEWELL_ASSERT(downloadTask)) return;
  finishesDelivered_.insert(downloadTask->taskIdentifier());
  const auto& url = downloadTask->originalRequest().URL;
  if (!url) return;
  // An error answer is no episode: nothing is stored for a final status outside 2xx.
  auto response = downloadTask->response();
  bool stored = false;
  std::string failure;
  if (response && !http::isSuccess(response->statusCode())) {
    NSLog("Unable to download %@: HTTP %ld", loggableURL(*url), response->statusCode());
    failure = "HTTP status " + std::to_string(response->statusCode());
  } else {
    auto moveError = moveFileWithURLDownloadTask(location, *downloadTask);
    foundation::crashPoint("in_app_finish_handler");
    auto reason = pauseReasonForMoveError(moveError);
    if (reason) {
      // The file stays with the session, which offers it again later or at a tap; the row keeps
      // its bar and says why it waits.
      finishesDelivered_.erase(downloadTask->taskIdentifier());
      downloadTask->deferFinishWithReason(reason);
      // Said here as well as by the session's pause report: a file offered again by the service
      // to a process that heard of its pause before may come without one.
      dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), downloadTask,
                                                 state = pausedStateForReason(reason)] {
        if (auto self = weak.lock())
          self->applyTaskChange(*downloadTask, EpisodeStateModel::Change::paused(state, downloadTask));
      });
      return;
    }
    stored = episodeWasStored(*url);
    if (!stored) failure = kNotStored;
  }
  dispatch_async(
      dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), stored, failure, downloadTask] {
        auto self = weak.lock();
        if (!self) return;
        // The row shows the end at once, whether the size was ever known or not.
        if (!stored) self->postStatus(downloadFailedText(self->titleForTask(*downloadTask), failure));
        using Outcome = EpisodeStateModel::Outcome;
        self->applyTaskChange(
            *downloadTask, stored ? EpisodeStateModel::Change::ended(Outcome::stored)
                                  : EpisodeStateModel::Change::ended(
                                        Outcome::failed,
                                        failure == kNotStored ? std::string(kNotStoredInEpisodes) : failure));
        self->invokeBackgroundSessionCompletionHandler();
      });
}

// A failed transfer is logged and forgotten: its bar empties and a tap starts it again. So is a
// transfer that ended without handing over a file, unless its episode is stored already. Every
// ended task, failed or not, runs the completion-handler check, so a failed last transfer does
// not leave the system's handler waiting.
void KQViewController::URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                                          const std::shared_ptr<net::URLSessionTask>& task,
                                                          const foundation::ErrorRef& error) {
  if (!TIDEWELL_ASSERT(task)) return;
  const foundation::URLRef& url = task->originalRequest().URL;
  bool finishDelivered = finishesDelivered_.erase(task->taskIdentifier()) > 0;
  // How the task ended, when this ending decides it.
  using Outcome = EpisodeStateModel::Outcome;
  std::optional<Outcome> outcome;
  if (error && url) {
    NSLog("Unable to download %@. %@", loggableURL(*url), error);
    // A failed row says so until it is tapped again; a cancelled one just empties.
    bool cancelled =
        error->code() == foundation::Error::cancelled && error->domain() == foundation::Error::kURLDomain;
    outcome = cancelled ? Outcome::forgotten : Outcome::failed;
  } else if (!error && url && !finishDelivered) {
    // A transfer that ended while no process of the session was there to take its file, and whose
    // temporary file is gone since (or an earlier process moved it and ended before saying so):
    // the episode is what the episodes directory holds.
    outcome = episodeWasStored(*url) ? Outcome::stored : Outcome::forgotten;
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), outcome, error, task] {
    auto self = weak.lock();
    if (!self) return;
    if (outcome) {
      if (*outcome == Outcome::failed) self->postStatus(downloadFailedText(self->titleForTask(*task), error));
      // The status line's words for the cause, which a waiting command reports too.
      std::string failure = error ? plainReasonForError(error) : std::string(kNotStoredInEpisodes);
      self->applyTaskChange(*task, *outcome == Outcome::stored
                                       ? EpisodeStateModel::Change::ended(Outcome::stored)
                                       : EpisodeStateModel::Change::ended(*outcome, std::move(failure)));
    }
    self->invokeBackgroundSessionCompletionHandler();
  });
}

void KQViewController::URLSessionDownloadTaskDidPauseWithReason(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const foundation::ErrorRef& reason) {
  if (!TIDEWELL_ASSERT(downloadTask) || !downloadTask->originalRequest().URL) return;
  // The user's pause (no reason) says the bytes so far; the key that asked for it said so already.
  auto state = reason ? pausedStateForReason(reason)
                      : KQEpisodeState::suspended(downloadTask->countOfBytesReceived(),
                                                  downloadTask->countOfBytesExpectedToReceive());
  dispatch_async(
      dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), downloadTask, state, reason] {
        auto self = weak.lock();
        if (!self) return;
        self->applyTaskChange(*downloadTask, EpisodeStateModel::Change::paused(state, downloadTask));
        if (reason) self->postStatus(downloadPausedText(self->titleForTask(*downloadTask), reason));
      });
}

void KQViewController::URLSessionDownloadTaskDidChangeState(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const net::DownloadTaskState& state) {
  if (!TIDEWELL_ASSERT(downloadTask) || !downloadTask->originalRequest().URL) return;
  KQEpisodeState shown;
  switch (state.activity) {
    case net::DownloadTaskState::Activity::queued:
      shown = KQEpisodeState::queued();
      break;
    case net::DownloadTaskState::Activity::retrying:
      shown = KQEpisodeState::retrying(
          state.nextAttempt, state.lastError ? plainReasonForError(state.lastError) : std::string());
      break;
    case net::DownloadTaskState::Activity::running:
      break;
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), downloadTask, shown] {
    auto self = weak.lock();
    if (!self) return;
    self->applyTaskChange(*downloadTask, EpisodeStateModel::Change::activity(shown));
    self->updateFirstStartHint();
  });
}

std::optional<std::string> KQViewController::pauseReasonForURL(const foundation::URL& url) const {
  return episodeStates_.pauseReason(url);
}

std::shared_ptr<KQEpisodeCell> KQViewController::cellForForDownloadTask(
    const net::URLSessionTask& downloadTask) {
  auto cells = cellsForDownloadTask(downloadTask);
  return cells.empty() ? nullptr : cells.front();
}

std::vector<std::size_t> KQViewController::rowsForDownloadTask(
    const net::URLSessionTask& downloadTask) const {
  const auto& taskURL = downloadTask.originalRequest().URL;
  if (!episodes_ || !taskURL) return {};
  return episodeStates_.rowsForURL(episodeRows_, *taskURL);
}

std::vector<std::shared_ptr<KQEpisodeCell>> KQViewController::cellsForDownloadTask(
    const net::URLSessionTask& downloadTask) {
  std::vector<std::shared_ptr<KQEpisodeCell>> cells;
  auto tableView = tableView_.lock();
  if (!tableView) return cells;
  for (std::size_t row : rowsForDownloadTask(downloadTask)) {
    // Only a visible row has a cell.
    auto cell = tableView->cellForRowAtIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
    if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell)) cells.push_back(episodeCell);
  }
  return cells;
}

void KQViewController::applyTaskChange(const net::URLSessionTask& task,
                                       const EpisodeStateModel::Change& change) {
  if (const auto& taskURL = task.originalRequest().URL) applyEpisodeChange(*taskURL, change);
}

void KQViewController::applyEpisodeChange(const foundation::URL& mediaURL,
                                          const EpisodeStateModel::Change& change) {
  auto rows = episodeStates_.apply(mediaURL, change);
  auto tableView = tableView_.lock();
  std::vector<std::size_t> newEpisodeRows;
  for (const auto& row : rows) {
    if (row.list == newEpisodeRows_) newEpisodeRows.push_back(row.row);
    if (row.list != episodeRows_ || !tableView || !episodes_ || !TIDEWELL_ASSERT(row.row < episodes_->size()))
      continue;
    // Only a visible row has a cell.
    auto cell = tableView->cellForRowAtIndexPath(ui::IndexPath{static_cast<std::int64_t>(row.row), 0});
    if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell))
      showEpisodeState(*episodeCell, row.row);
  }
  if (auto screen = newEpisodesScreen_.lock(); screen && !newEpisodeRows.empty())
    screen->drawRows(newEpisodeRows);
}

std::string KQViewController::titleForTask(const net::URLSessionTask& task) const {
  for (std::size_t row : rowsForDownloadTask(task))
    if (const auto& title = (*episodes_)[row]->title; title && !title->empty()) return std::string(*title);
  const auto& url = task.originalRequest().URL;
  return url ? url->lastPathComponent() : std::string("the episode");
}

void KQViewController::showTakenFailures() {
  if (!session_) return;
  session_->getTasksWithCompletionHandler([weak = weakSelf<KQViewController>()](auto, auto,
                                                                                auto downloadTasks) {
    for (const auto& task : downloadTasks) {
      auto failure = task->takenFailure();
      if (!failure) continue;
      dispatch_async(dispatch_get_main_queue(), [weak, task, reason = plainReasonForError(failure->error)] {
        auto self = weak.lock();
        const auto& url = task->originalRequest().URL;
        // An episode stored since (by hand, or by a command) is what the row shows.
        if (!self || !url || self->storedEpisodeURLForURL(*url)) return;
        self->applyTaskChange(*task,
                              EpisodeStateModel::Change::ended(EpisodeStateModel::Outcome::failed, reason));
      });
    }
  });
}

void KQViewController::invokeBackgroundSessionCompletionHandler() {
  if (!session_) return;
  session_->getTasksWithCompletionHandler([](auto dataTasks, auto uploadTasks, auto downloadTasks) {
    // A failure the service keeps listing after it was taken awaits nothing of this process.
    std::erase_if(downloadTasks, [](const auto& task) { return task->takenFailure().has_value(); });
    if (dataTasks.size() + uploadTasks.size() + downloadTasks.size() != 0) return;
    dispatch_async(dispatch_get_main_queue(), [] {
      auto application = ui::Application::sharedApplication();
      if (!application) return;
      auto delegate = std::dynamic_pointer_cast<KQAppDelegate>(application->delegate());
      if (!delegate) return;
      auto handler = delegate->backgroundSessionCompletionHandler();
      if (!handler) return;
      delegate->setBackgroundSessionCompletionHandler(nullptr);
      handler();
    });
  });
}

foundation::URLRef KQViewController::episodesDirectory() const {
  auto fileManager = foundation::FileManager::defaultManager();
  auto documents = fileManager->URLsForDirectory(foundation::SearchPathDirectory::document,
                                                 foundation::SearchPathDomainMask::user);
  if (documents.empty() || !documents.back()) return nullptr;
  auto directory = documents.back()->URLByAppendingPathComponent("Episodes");
  bool isDirectory = false;
  bool exists = fileManager->fileExistsAtPath(directory->fileSystemPath(), &isDirectory);
  if (exists && isDirectory) {
    episodesDirectoryFailureLogged = false;
    return directory;
  }
  // Something other than a directory under that name (a regular file) is never replaced: the
  // creation fails with its error, and lookups under it find nothing.
  foundation::ErrorRef error;
  fileManager->createDirectoryAtURL(*directory, true, nullptr, &error);
  if (error) {
    if (!episodesDirectoryFailureLogged.exchange(true))
      NSLog("Unable to create episodes directory. %@, %@", error, error->userInfo());
  } else {
    episodesDirectoryFailureLogged = false;
  }
  return directory;
}

foundation::URLRef KQViewController::URLForEpisodeWithName(const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  auto directory = episodesDirectory();
  if (!directory) return nullptr;
  return directory->URLByAppendingPathComponent(*name);
}

foundation::URLRef KQViewController::storedEpisodeURLForURL(const foundation::URL& mediaURL) const {
  auto file = URLForEpisodeWithName(episodeFileNameForURL(mediaURL));
  return file && isEpisodeFileAtPath(file->fileSystemPath(), mediaURL) ? file : nullptr;
}

bool KQViewController::episodeWasStored(const foundation::URL& mediaURL) const {
  bool stored = storedEpisodeURLForURL(mediaURL) != nullptr;
  if (!stored)
    NSLog("Unable to store the episode of %@: no file in the episodes directory", loggableURL(mediaURL));
  return stored;
}

foundation::ErrorRef KQViewController::moveFileWithURLDownloadTask(
    const foundation::URL& url, const net::URLSessionTask& downloadTask) const {
  const auto& taskURL = downloadTask.originalRequest().URL;
  if (!taskURL) return nullptr;
  auto destination = URLForEpisodeWithName(episodeFileNameForURL(*taskURL));
  if (!destination) return nullptr;
  auto fileManager = foundation::FileManager::defaultManager();
  if (!fileManager->fileExistsAtPath(url.fileSystemPath())) return nullptr;
  foundation::ErrorRef error;
  fileManager->moveItemAtURL(url, *destination, &error);
  if (error)
    NSLog("Unable to move temporary file to destination. %@, %@", error, error->userInfo());
  else
    recordOriginURL(destination->fileSystemPath(), *taskURL);
  return error;
}
