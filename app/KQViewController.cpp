#include "KQViewController.h"

#include <atomic>
#include <utility>

#include "KQAppDelegate.h"
#include "KQEpisodeCell.h"
#include "foundation/CrashPoint.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionTask.h"
#include "ui/Application.h"
#include "ui/ProgressHUD.h"

using foundation::dispatch_async;
using foundation::dispatch_get_main_queue;
using foundation::NSLog;

static const char* const EpisodeCell = "EpisodeCell";
static const char* const kPodcastKey = "KQPodcast";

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

bool isLoadableScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

// A feed address the parser may fetch: http or https, also after the feed: rewrite. Anything
// else would let a record make the program read local files or speak other protocols.
bool isUsableFeedURL(const foundation::URL& url) {
  if (url.scheme() != "http" && url.scheme() != "https" && url.scheme() != "feed") return false;
  auto loadURL = feed::feedLoadURL(url);
  return loadURL && isLoadableScheme(loadURL->scheme());
}

// A media URL as a log line shows it: without user, password, query or fragment, which may carry
// tokens of the listener's subscription.
std::string loggableURL(const foundation::URL& url) {
  std::string text = url.scheme() + "://" + url.host();
  if (url.port()) text += ":" + std::to_string(*url.port());
  return text + url.percentEncodedPath();
}

// Cuts `text` to at most `maxBytes` without splitting a character or an escape "%XX".
std::string cutName(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t step = text[i] == '%' ? 3 : foundation::utf8SequenceLength(text, i, &cp);
    if (step == 0) step = 1;
    if (i + step > maxBytes) break;
    i += step;
    end = i;
  }
  return text.substr(0, end);
}

// The episodes directory could not be made (for instance "Episodes" is a regular file): logged
// once until a later lookup finds the directory again, not once per feed item.
std::atomic<bool> episodesDirectoryFailureLogged{false};

}  // namespace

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
  // The episodes folder is looked up (and made) once per load, at its first episode, not once for
  // each of what may be thousands.
  if (!episodesDirectoryOfLoad_) episodesDirectoryOfLoad_ = episodesDirectory();
  const foundation::URLRef& directory = *episodesDirectoryOfLoad_;
  auto localURL =
      directory ? directory->URLByAppendingPathComponent(episodeFileNameForURL(*mediaURL)) : nullptr;
  if (localURL && foundation::FileManager::defaultManager()->fileExistsAtPath(localURL->fileSystemPath()))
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
  feed::FeedItemRef item;
  if (episodes_ && indexPath.row >= 0 && static_cast<std::size_t>(indexPath.row) < episodes_->size())
    item = (*episodes_)[static_cast<std::size_t>(indexPath.row)];
  // A row the list does not hold (the table asked before a reload) shows empty, never another row.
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
  if (!episodes_ || indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= episodes_->size()) return;
  auto item = (*episodes_)[static_cast<std::size_t>(indexPath.row)];
  auto mediaURL = urlForFeedItem(item);
  if (!progressEntry(mediaURL)) downloadEpisodeWithFeedItem(item);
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
  if (!isLoadableScheme(mediaURL->scheme())) {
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
  const auto& url = downloadTask->originalRequest().URL;
  if (!url) return;
  std::string key = url->absoluteString();
  dispatch_async(dispatch_get_main_queue(),
                 [weak = weakSelf<KQViewController>(), key, progress, downloadTask] {
                   auto self = weak.lock();
                   if (!self) return;
                   self->progressBuffer_[key] = progress;
                   if (auto cell = self->cellForForDownloadTask(*downloadTask))
                     cell->setProgress(static_cast<float>(progress));
                 });
}

void KQViewController::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& downloadTask,
    const foundation::URL& location) {
  if (!downloadTask) return;
  const auto& url = downloadTask->originalRequest().URL;
  if (!url) return;
  std::string key = url->absoluteString();
  // An error answer is no episode: nothing is stored for a final status outside 2xx.
  auto response = downloadTask->response();
  bool stored = false;
  if (response && (response->statusCode() < 200 || response->statusCode() > 299)) {
    NSLog("Unable to download %@: HTTP %ld", loggableURL(*url), response->statusCode());
  } else {
    moveFileWithURLDownloadTask(location, *downloadTask);
    foundation::crashPoint("in_app_finish_handler");
    auto destination = URLForEpisodeWithName(episodeFileNameForURL(*url));
    stored = destination &&
             foundation::FileManager::defaultManager()->fileExistsAtPath(destination->fileSystemPath());
    if (!stored)
      NSLog("Unable to store the episode of %@: no file in the episodes directory", loggableURL(*url));
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), key, stored, downloadTask] {
    auto self = weak.lock();
    if (!self) return;
    if (stored) {
      self->progressBuffer_[key] = 1.0;
    } else {
      self->progressBuffer_.erase(key);
      if (auto cell = self->cellForForDownloadTask(*downloadTask)) cell->setProgress(0.0f);
    }
    self->invokeBackgroundSessionCompletionHandler();
  });
}

// A failed transfer is logged and forgotten: its bar empties and a tap starts it again. Every
// ended task, failed or not, runs the completion-handler check, so a failed last transfer does
// not leave the system's handler waiting.
void KQViewController::URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                                          const std::shared_ptr<net::URLSessionTask>& task,
                                                          const foundation::ErrorRef& error) {
  std::optional<std::string> failedKey;
  if (error && task && task->originalRequest().URL) {
    NSLog("Unable to download %@. %@", loggableURL(*task->originalRequest().URL), error);
    failedKey = task->originalRequest().URL->absoluteString();
  }
  dispatch_async(dispatch_get_main_queue(), [weak = weakSelf<KQViewController>(), failedKey, task] {
    auto self = weak.lock();
    if (!self) return;
    if (failedKey) {
      self->progressBuffer_.erase(*failedKey);
      if (auto cell = self->cellForForDownloadTask(*task)) cell->setProgress(0.0f);
    }
    self->invokeBackgroundSessionCompletionHandler();
  });
}

std::shared_ptr<KQEpisodeCell> KQViewController::cellForForDownloadTask(
    const net::URLSessionTask& downloadTask) {
  const auto& taskURL = downloadTask.originalRequest().URL;
  if (!episodes_ || !taskURL) return nullptr;
  auto tableView = tableView_.lock();
  if (!tableView) return nullptr;
  const std::size_t taskURLLength = taskURL->absoluteString().size();
  for (std::size_t index = 0; index < episodes_->size(); ++index) {
    const feed::FeedItemRef& item = (*episodes_)[index];
    // Equal URLs differ at most in the case of scheme and host, never in length; a string of
    // another length is passed over without building its URL.
    if (!item || !item->enclosures || item->enclosures->empty() || !item->enclosures->front()) continue;
    const std::string* text = item->enclosures->front()->objectForKey("url")
                                  ? item->enclosures->front()->objectForKey("url")->stringValue()
                                  : nullptr;
    if (!text || text->size() != taskURLLength) continue;
    auto mediaURL = urlForFeedItem(item);
    if (mediaURL && mediaURL->isEqual(*taskURL)) {
      auto cell = tableView->cellForRowAtIndexPath(ui::IndexPath{static_cast<std::int64_t>(index), 0});
      return std::dynamic_pointer_cast<KQEpisodeCell>(cell);
    }
  }
  return nullptr;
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

void KQViewController::moveFileWithURLDownloadTask(const foundation::URL& url,
                                                   const net::URLSessionTask& downloadTask) const {
  const auto& taskURL = downloadTask.originalRequest().URL;
  if (!taskURL) return;
  auto destination = URLForEpisodeWithName(episodeFileNameForURL(*taskURL));
  if (!destination) return;
  auto fileManager = foundation::FileManager::defaultManager();
  if (!fileManager->fileExistsAtPath(url.fileSystemPath())) return;
  foundation::ErrorRef error;
  fileManager->moveItemAtURL(url, *destination, &error);
  if (error) NSLog("Unable to move temporary file to destination. %@, %@", error, error->userInfo());
}

std::string KQViewController::episodeFileNameForURL(const foundation::URL& mediaURL) {
  // The last segment of the path as written (trailing slashes ignored), then decoded.
  std::string_view path = mediaURL.percentEncodedPath();
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // URLWithString admits only well-formed escapes, so decoding cannot fail here.
  std::string decoded = foundation::percentDecode(segment).value_or(std::string(segment));

  // Characters that would change the path or reach a terminal become '_'; bytes that are not
  // UTF-8 stay percent-encoded.
  std::string name;
  for (std::size_t i = 0; i < decoded.size();) {
    std::uint32_t cp = 0;
    std::size_t length = foundation::utf8SequenceLength(decoded, i, &cp);
    if (length == 0) {
      static const char* kHex = "0123456789ABCDEF";
      auto byte = static_cast<unsigned char>(decoded[i]);
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
      i += 1;
      continue;
    }
    if (cp == '/' || cp == '\\' || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
      name += '_';
    else
      name.append(decoded, i, length);
    i += length;
  }
  if (name.empty() || name == "." || name == "..") name = "_";
  if (name.front() == '.') name.front() = '_';

  // A short extension of letters and digits is kept at the end; the hash goes before it.
  std::string extension;
  std::size_t dot = name.rfind('.');
  auto isExtension = [&](std::size_t at) {
    if (at == std::string::npos || at == 0 || name.size() - at < 2 || name.size() - at > 16) return false;
    for (std::size_t i = at + 1; i < name.size(); ++i) {
      char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  if (isExtension(dot)) {
    extension = name.substr(dot);
    name.resize(dot);
  }
  std::string hash = "-" + foundation::hexString(foundation::stableHash64(mediaURL.absoluteString()), 10);
  constexpr std::size_t kMaxNameBytes = 255;
  name = cutName(name, kMaxNameBytes - hash.size() - extension.size());
  return name + hash + extension;
}
