#include "KQViewController.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "AppShared.h"
#include "EpisodeFileName.h"
#include "KQAppDelegate.h"
#include "KQEpisodeCell.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/Log.h"
#include "http/URLRules.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionTask.h"
#include "ui/Application.h"
#include "ui/ProgressHUD.h"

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

}  // namespace

// Anything but http or https would let a record make the program read local files or speak other
// protocols.
bool isUsableFeedURL(const foundation::URL& url) {
  if (!http::isLoadableURL(url) && url.scheme() != "feed") return false;
  auto loadURL = feed::feedLoadURL(url);
  return loadURL && http::isLoadableURL(*loadURL);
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
  progressBuffer_.clear();
  loadPodcast();
  foundation::UserDefaults::standardUserDefaults()->addObserver(
      weakSelf<KQViewController>(), kPodcastKey, foundation::KeyValueObservingOptions::newValue, nullptr);
  observing_ = true;
}

void KQViewController::setPodcast(foundation::Record podcast) {
  if (foundation::isSameObject(podcast, podcast_)) return;
  podcast_ = std::move(podcast);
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
  setTitle(podcast_ ? podcast_->stringForKey("collectionName") : std::nullopt);
}

void KQViewController::loadPodcast() {
  setPodcast(foundation::UserDefaults::standardUserDefaults()->objectForKey(kPodcastKey));
}

void KQViewController::observeValueForKeyPath(const std::string& keyPath,
                                              const std::shared_ptr<foundation::Object>& object,
                                              const foundation::Record&, void*) {
  if (keyPath != kPodcastKey) return;
  auto defaults = std::dynamic_pointer_cast<foundation::UserDefaults>(object);
  if (!defaults) defaults = foundation::UserDefaults::standardUserDefaults();
  setPodcast(defaults->objectForKey(kPodcastKey));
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
  rowsByMediaURL_.clear();
  episodesDirectoryOfLoad_.reset();

  feedParser_ = feed::FeedParser::create(*feedURL);
  feedParser_->setFeedParseType(feed::FeedParseType::full);
  feedParser_->setDelegate(weakSelf<KQViewController>());
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  // Keeps the parser alive for the whole load even if a callback replaces it.
  auto parser = feedParser_;
  parser->parse();
  episodesDirectoryOfLoad_.reset();
}

foundation::URLRef KQViewController::urlForFeedItem(const feed::FeedItemRef& item) const {
  if (!item || !item->enclosures || item->enclosures->empty()) return nullptr;
  const foundation::Record& enclosure = item->enclosures->front();
  if (!enclosure) return nullptr;
  auto url = enclosure->stringForKey("url");
  if (!url) return nullptr;
  return foundation::URL::URLWithString(*url);
}

void KQViewController::feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) {
  if (!episodes_) episodes_.emplace();
  episodes_->push_back(item);
  auto mediaURL = urlForFeedItem(item);
  if (!mediaURL) return;
  rowsByMediaURL_.addRow(*mediaURL, episodes_->size() - 1);
  // The episodes folder is looked up (and made) once per load, at its first episode, not once for
  // each of what may be thousands.
  if (!episodesDirectoryOfLoad_) episodesDirectoryOfLoad_ = episodesDirectory();
  const foundation::URLRef& directory = *episodesDirectoryOfLoad_;
  auto localURL =
      directory ? directory->URLByAppendingPathComponent(episodeFileNameForURL(*mediaURL)) : nullptr;
  if (localURL && isEpisodeFileAtPath(localURL->fileSystemPath(), *mediaURL))
    progressBuffer_[mediaURL->absoluteString()] = 1.0;
}

void KQViewController::feedParserDidFinish(feed::FeedParser&) {
  ui::ProgressHUD::dismiss();
  if (auto tableView = tableView_.lock()) tableView->reloadData();
}

// A failed load ends like a finished one, so that the overlay never stays up and the table shows
// exactly what was delivered before the failure.
void KQViewController::feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& error) {
  NSLog("Unable to load the feed. %@, %@", error, error ? error->userInfo() : foundation::Record());
  ui::ProgressHUD::dismiss();
  if (auto tableView = tableView_.lock()) tableView->reloadData();
}

std::int64_t KQViewController::numberOfSectionsInTableView(ui::TableView&) {
  return episodes_ ? 1 : 0;
}

std::int64_t KQViewController::tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) {
  return episodes_ ? static_cast<std::int64_t>(episodes_->size()) : 0;
}

std::optional<double> KQViewController::progressEntry(const foundation::URLRef& mediaURL) const {
  if (!mediaURL) return std::nullopt;
  auto it = progressBuffer_.find(mediaURL->absoluteString());
  if (it == progressBuffer_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ui::TableViewCell> KQViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  auto cell = tableView.dequeueReusableCellWithIdentifier(EpisodeCell, indexPath);
  // A row the list does not hold (the table asked before a reload) shows empty, never another row.
  const feed::FeedItemRef* row = elementForRow(episodes_, indexPath);
  feed::FeedItemRef item = row ? *row : nullptr;
  auto mediaURL = urlForFeedItem(item);
  cell->textLabel()->setText(item ? item->title : std::nullopt);
  cell->detailTextLabel()->setText(item && item->date ? std::optional<std::string>(item->date->description())
                                                      : std::nullopt);
  if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell))
    episodeCell->setProgress(static_cast<float>(progressEntry(mediaURL).value_or(0.0)));
  return cell;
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
  auto mediaURL = urlForFeedItem(*item);
  // A paused download is asked to go on; it does when what stopped it has cleared.
  if (auto pause = mediaURL ? pauses_.find(mediaURL->absoluteString()) : pauses_.end();
      pause != pauses_.end()) {
    pause->second.task->resume();
    return;
  }
  if (!progressEntry(mediaURL)) downloadEpisodeWithFeedItem(*item);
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
  progressBuffer_[mediaURL->absoluteString()] = 0.0;
}

void KQViewController::URLSessionDownloadTaskDidResumeAtOffset(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>&,
    std::int64_t, std::int64_t) {
  NSLog("%s", "-[KQViewController URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]");
}

void KQViewController::URLSessionDownloadTaskDidWriteData(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    std::int64_t, std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  // Without a known, non-zero size there is no fraction to record.
  if (totalBytesExpectedToWrite <= 0 || !downloadTask) return;
  double progress = static_cast<double>(totalBytesWritten) / static_cast<double>(totalBytesExpectedToWrite);
  if (!downloadTask->originalRequest().URL) return;
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), progress, downloadTask] {
    auto self = weak.lock();
    if (!self) return;
    self->setProgressEntryForTask(*downloadTask, progress);
  });
}

void KQViewController::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const foundation::URL& location) {
  if (!downloadTask) return;
  finishesDelivered_.insert(downloadTask->taskIdentifier());
  const auto& url = downloadTask->originalRequest().URL;
  if (!url) return;
  // An error answer is no episode: nothing is stored for a final status outside 2xx.
  auto response = downloadTask->response();
  bool stored = false;
  if (response && !http::isSuccess(response->statusCode())) {
    NSLog("Unable to download %@: HTTP %ld", loggableURL(*url), response->statusCode());
  } else {
    auto reason = pauseReasonForMoveError(moveFileWithURLDownloadTask(location, *downloadTask));
    if (reason) {
      // The file stays with the session, which offers it again later or at a tap; the row keeps
      // its bar and says why it waits.
      finishesDelivered_.erase(downloadTask->taskIdentifier());
      downloadTask->deferFinishWithReason(reason);
      return;
    }
    stored = episodeWasStored(*url);
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), stored, downloadTask] {
    auto self = weak.lock();
    if (!self) return;
    self->setProgressEntryForTask(*downloadTask, stored ? std::optional<double>(1.0) : std::nullopt);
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
  const foundation::URLRef url = task ? task->originalRequest().URL : nullptr;
  bool finishDelivered = task && finishesDelivered_.erase(task->taskIdentifier()) > 0;
  // The entry to write, when this ending decides it.
  std::optional<std::optional<double>> entry;
  if (error && url) {
    NSLog("Unable to download %@. %@", loggableURL(*url), error);
    entry = std::optional<double>();
  } else if (!error && url && !finishDelivered) {
    // A transfer that ended while no process of the session was there to take its file, and whose
    // temporary file is gone since (or an earlier process moved it and ended before saying so):
    // the episode is what the episodes directory holds.
    entry = episodeWasStored(*url) ? std::optional<double>(1.0) : std::nullopt;
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), entry, task] {
    auto self = weak.lock();
    if (!self) return;
    if (entry) self->setProgressEntryForTask(*task, *entry);
    self->invokeBackgroundSessionCompletionHandler();
  });
}

void KQViewController::URLSessionDownloadTaskDidPauseWithReason(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const foundation::ErrorRef& reason) {
  if (!downloadTask || !downloadTask->originalRequest().URL) return;
  std::string text = "paused: " + (reason ? reason->localizedDescription() : std::string("unknown reason"));
  if (reason && reason->code() == EACCES) text = "cannot store: " + reason->localizedDescription();
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), downloadTask, text] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& key : self->entryKeysForTask(*downloadTask)) {
      self->pauses_[key] = Pause{text, downloadTask};
      // The entry stays (a paused row is resumed by a tap, never started twice).
      self->progressBuffer_.try_emplace(key, 0.0);
    }
  });
}

std::optional<std::string> KQViewController::pauseReasonForURL(const foundation::URL& url) const {
  auto it = pauses_.find(url.absoluteString());
  if (it == pauses_.end()) return std::nullopt;
  return it->second.reason;
}

std::shared_ptr<KQEpisodeCell> KQViewController::cellForForDownloadTask(
    const net::URLSessionTask& downloadTask) {
  auto cells = cellsForDownloadTask(downloadTask);
  return cells.empty() ? nullptr : cells.front();
}

const std::vector<std::size_t>& KQViewController::rowsForDownloadTask(
    const net::URLSessionTask& downloadTask) const {
  static const std::vector<std::size_t> kNone;
  const auto& taskURL = downloadTask.originalRequest().URL;
  if (!episodes_ || !taskURL) return kNone;
  return rowsByMediaURL_.rowsForURL(*taskURL);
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

std::vector<std::string> KQViewController::entryKeysForTask(const net::URLSessionTask& task) const {
  std::vector<std::string> keys;
  const auto& taskURL = task.originalRequest().URL;
  if (!taskURL) return keys;
  keys.push_back(taskURL->absoluteString());
  // A row whose URL is equal but written otherwise reads its entry under its own spelling.
  for (std::size_t row : rowsForDownloadTask(task))
    if (auto mediaURL = urlForFeedItem((*episodes_)[row]);
        mediaURL && mediaURL->absoluteString() != keys.front())
      keys.push_back(mediaURL->absoluteString());
  return keys;
}

void KQViewController::setProgressEntryForTask(const net::URLSessionTask& task, std::optional<double> entry) {
  for (const auto& key : entryKeysForTask(task)) {
    pauses_.erase(key);  // it moved or ended
    if (entry)
      progressBuffer_[key] = *entry;
    else
      progressBuffer_.erase(key);
  }
  for (const auto& cell : cellsForDownloadTask(task))
    cell->setProgress(static_cast<float>(entry.value_or(0.0)));
}

void KQViewController::invokeBackgroundSessionCompletionHandler() {
  if (!session_) return;
  session_->getTasksWithCompletionHandler([](auto dataTasks, auto uploadTasks, auto downloadTasks) {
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
