// The episode list's keys for the highlighted episode: play, cancel, delete, refresh and details,
// the new episodes across the library, and the seam through which they speak to the user (a message, a yes/no
// question).

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "AppShared.h"
#include "EpisodeDetails.h"
#include "EpisodeFileName.h"
#include "EpisodeText.h"
#include "KQEpisodeCell.h"
#include "KQEpisodeDetailViewController.h"
#include "KQLibraryViewController.h"
#include "KQNewEpisodesViewController.h"
#include "KQViewController.h"
#include "MediaURLIndex.h"
#include "Player.h"
#include "foundation/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/Log.h"
#include "http/URLRules.h"
#include "net/URLSessionTask.h"
#include "ui/BarButtonItem.h"
#include "ui/Glyph.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"
#include "ui/TableView.h"
#include "ui/Window.h"

using foundation::dispatch_async;
using foundation::dispatch_get_main_queue;
using foundation::NSLog;

namespace {

// Uses lstat, so a symbolic link is measured as the link itself and not as its target. Any
// failure, such as a file that has just gone, gives nullopt, and the callers then leave the size
// out instead of showing 0.
std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Falls back to fixed words for a null item or one without a title, so a message reads "Cancelled
// 'this episode'". The result is an own copy, which the asynchronous handlers below can keep.
std::string episodeName(const feed::FeedItemRef& item) {
  return item && item->title ? std::string(*item->title) : std::string("this episode");
}

}  // namespace

// Wraps each member function in a command that looks up the highlighted row when the key is
// pressed, not when the command is registered, so a moved highlight or a reloaded feed is
// respected. The commands are added to this controller, so they hold it weakly: a strong capture
// would let it keep itself alive.
void KQViewController::registerEpisodeKeyCommands() {
  auto onHighlighted = [this](void (KQViewController::*action)(const feed::FeedItemRef&)) {
    return [weak = weakSelf<KQViewController>(), action] {
      auto self = weak.lock();
      if (!self) return;
      // Without a highlighted episode the key does nothing and shows no message. The local `item`
      // keeps the episode alive while the action runs, even if the list is replaced meanwhile.
      if (auto item = self->highlightedFeedItem()) (self.get()->*action)(item);
    };
  };
  addKeyCommand(ui::KeyEvent::character("p"), onHighlighted(&KQViewController::playEpisodeWithFeedItem));
  addKeyCommand(ui::KeyEvent::character("c"), onHighlighted(&KQViewController::cancelDownloadWithFeedItem));
  addKeyCommand(ui::KeyEvent::character("P"), onHighlighted(&KQViewController::pauseDownloadWithFeedItem));
  addKeyCommand(ui::KeyEvent::character("D"), onHighlighted(&KQViewController::deleteEpisodeWithFeedItem));
  addKeyCommand(ui::KeyEvent::character("i"), onHighlighted(&KQViewController::showDetailsWithFeedItem));
  addKeyCommand(ui::KeyEvent::named(ui::Key::right),
                onHighlighted(&KQViewController::showDetailsWithFeedItem));
  addKeyCommand(ui::KeyEvent::character("r"), [weak = weakSelf<KQViewController>()] {
    if (auto self = weak.lock()) self->fetchAndParseFeed();
  });
  addKeyCommand(ui::KeyEvent::character("n"), [weak = weakSelf<KQViewController>()] {
    if (auto self = weak.lock()) self->showNewEpisodes(*self);
  });
  for (auto key : {ui::KeyEvent::named(ui::Key::left), ui::KeyEvent::character("h")})
    addKeyCommand(key, [weak = weakSelf<KQViewController>()] {
      if (auto self = weak.lock()) self->showLibrary();
    });
}

// Does nothing while another screen is presented over the list or before the library model exists.
// Without a chosen podcast the screen is created with no feed URL.
void KQViewController::showLibrary() {
  if (presentedViewController() || !libraryModel_) return;
  auto feedURL = podcast_ ? podcast_->stringForKey("feedUrl") : std::nullopt;
  auto library = KQLibraryViewController::create(libraryModel_, feedURL);
  // The search goes from the list, as / does there.
  library->setSearchAction([weak = weakSelf<KQViewController>()] {
    auto self = weak.lock();
    if (!self) return;
    // Dismissal comes before the search action, so that the search starts from the list and not
    // while the library screen is still in front of it.
    self->dismissViewControllerAnimated(true, nullptr);
    if (const auto& search = self->navigationItem().rightBarButtonItem()) search->sendAction();
  });
  // What is new opens over the library screen, and Esc there comes back to it.
  library->addKeyCommand(
      ui::KeyEvent::character("n"),
      [weak = weakSelf<KQViewController>(), weakLibrary = std::weak_ptr<KQLibraryViewController>(library)] {
        // The command is added to the library screen itself, so that screen is captured weakly
        // too; a strong capture would form a cycle and the screen would never be freed.
        auto self = weak.lock();
        auto presenter = weakLibrary.lock();
        if (self && presenter) self->showNewEpisodes(*presenter);
      });
  presentViewControllerAnimated(ui::NavigationController::create(library), true, nullptr);
}

// Gives nullptr when the table is gone, when nothing is highlighted, or when the highlighted row
// has no element in `episodes_`. The shared reference is returned by value, so the caller does not
// depend on the list staying unchanged.
feed::FeedItemRef KQViewController::highlightedFeedItem() const {
  auto tableView = tableView_.lock();
  if (!tableView) return nullptr;
  auto indexPath = tableView->highlightedIndexPath();
  if (!indexPath) return nullptr;
  const feed::FeedItemRef* item = elementForRow(episodes_, *indexPath);
  return item ? *item : nullptr;
}

// Works in two steps: the naming rule turns the media URL into a file name in the episodes folder,
// then the file at that path is checked against the same URL. A file that merely has the right
// name is not enough, which matters because the delete key removes whatever this returns.
foundation::URLRef KQViewController::storedEpisodeURLForMediaURL(const foundation::URL& mediaURL) const {
  auto file = URLForEpisodeWithName(episodeFileNameForURL(mediaURL));
  if (!file || !isEpisodeFileAtPath(file->fileSystemPath(), mediaURL)) return nullptr;
  return file;
}

// Needs both signs. An entry of 0.4 or no entry at all gives false; 1.0 with a transfer that has
// not ended gives false; 1.0 with an ended transfer, or with none known, gives true.
bool KQViewController::showsStored(const foundation::URL& mediaURL) const {
  if (episodeStates_.progressEntry(mediaURL) != 1.0) return false;
  // Every byte reported reads 1.0 too, while the transfer still runs until its end is handled.
  auto transfer = episodeStates_.transfer(mediaURL);
  return !transfer || transfer->ended.has_value();
}

// The states are asked first, so the disk is looked at only for a row that claims a stored file.
// False therefore means either that the row made no such claim or that the file is still there; in
// both cases nothing changes.
bool KQViewController::forgetRemovedFile(const foundation::URL& mediaURL) {
  if (!showsStored(mediaURL) || storedEpisodeURLForMediaURL(mediaURL)) return false;
  applyEpisodeChange(mediaURL, EpisodeStateModel::Change::deleted());
  return true;
}

void KQViewController::playEpisodeWithFeedItem(const feed::FeedItemRef& item) {
  auto mediaURL = urlForFeedItem(item);
  if (!mediaURL) {
    showStatus("'" + episodeName(item) + "' has no media to play");
    return;
  }
  auto stored = storedEpisodeURLForMediaURL(*mediaURL);
  // Runs before the address check, so the row is emptied even when the episode then cannot be
  // streamed. The flag is kept for the message after the player has started.
  bool removed = !stored && forgetRemovedFile(*mediaURL);
  // A stream only over http and https, as downloads: a feed must not make the player read
  // local files or speak other protocols.
  if (!stored && !http::isLoadableURL(*mediaURL)) {
    showStatus("Cannot play '" + episodeName(item) + "': unsupported address");
    return;
  }
  // The player gets a file path for a stored episode and the URL text for a stream. Only a start
  // without a failure marks the episode as seen, and a failure's message takes precedence over the
  // note about the removed file.
  auto failure = playWithPlayer(stored ? stored->fileSystemPath() : mediaURL->absoluteString());
  if (!failure) markEpisodeSeen(*mediaURL);
  if (failure)
    showStatus(*failure);
  else if (removed)
    showStatus("'" + episodeName(item) + "' is no longer in Episodes: it was streamed",
               ui::StatusMessageKind::information);
}

void KQViewController::cancelDownloadWithFeedItem(const feed::FeedItemRef& item) {
  auto mediaURL = urlForFeedItem(item);
  auto entry = mediaURL ? episodeStates_.progressEntry(*mediaURL) : std::nullopt;
  // An entry of 0.4 passes; 1.0 is refused, since all its bytes are already in, and so is an
  // episode without an entry.
  if (!mediaURL || !entry || *entry >= 1.0 || !session_) {
    showStatus("No download of '" + episodeName(item) + "' to cancel");
    return;
  }
  // The session ends each cancelled task with a cancellation, which empties its rows; the
  // transfer service drops the task and its partial file.
  session_->getTasksWithCompletionHandler([weak = weakSelf<KQViewController>(), mediaURL,
                                           name = episodeName(item)](auto, auto, auto downloadTasks) {
    // Tasks are matched by the URL they were created with, so a redirect does not hide them. The
    // loop goes on after a match, so duplicate downloads of one URL are all cancelled.
    bool cancelled = false;
    for (const auto& task : downloadTasks)
      if (task->originalRequest().URL && task->originalRequest().URL->isEqual(*mediaURL)) {
        task->cancel();
        cancelled = true;
      }
    // The session's handlers run off the main thread, while the status line belongs to it, so only
    // the outcome is handed over, by value.
    dispatch_async(dispatch_get_main_queue(), [weak, cancelled, name] {
      if (auto self = weak.lock())
        self->showStatus(cancelled ? "Cancelled '" + name + "'" : "No download of '" + name + "' to cancel",
                         ui::StatusMessageKind::information);
    });
  });
}

void KQViewController::pauseDownloadWithFeedItem(const feed::FeedItemRef& item) {
  auto mediaURL = urlForFeedItem(item);
  auto entry = mediaURL ? episodeStates_.progressEntry(*mediaURL) : std::nullopt;
  const std::string name = episodeName(item);
  // Unlike cancelling, this lets a full entry through when a pause reason is recorded: 0.3 passes,
  // 1.0 with a reason passes, 1.0 without one is refused.
  if (!mediaURL || !entry || !session_ || (*entry >= 1.0 && !episodeStates_.pauseReason(*mediaURL))) {
    showStatus("No download of '" + name + "' to pause");
    return;
  }
  // A paused download (by the user, or waiting for room) is asked to go on.
  if (auto paused = episodeStates_.pausedTask(MediaURLIndex::keyForURL(*mediaURL))) {
    paused->resume();
    showStatus("Resumed '" + name + "'", ui::StatusMessageKind::information);
    // The search below matches only running tasks, so without this return a resume could be
    // followed at once by a new pause or by "No download".
    return;
  }
  // The service stops the transfer keeping its bytes; its pause report redraws the rows.
  session_->getTasksWithCompletionHandler(
      [weak = weakSelf<KQViewController>(), mediaURL, name](auto, auto, auto downloadTasks) {
        bool paused = false;
        for (const auto& task : downloadTasks)
          if (task->originalRequest().URL && task->originalRequest().URL->isEqual(*mediaURL) &&
              task->state() == net::URLSessionTask::State::running) {
            task->suspend();
            paused = true;
          }
        dispatch_async(dispatch_get_main_queue(), [weak, paused, name] {
          if (auto self = weak.lock())
            self->showStatus(paused ? "Paused '" + name + "' \u2014 P or Enter resumes"
                                    : "No download of '" + name + "' to pause",
                             ui::StatusMessageKind::information);
        });
      });
}

void KQViewController::deleteEpisodeWithFeedItem(const feed::FeedItemRef& item) {
  auto mediaURL = urlForFeedItem(item);
  auto stored = mediaURL ? storedEpisodeURLForMediaURL(*mediaURL) : nullptr;
  if (!stored) {
    auto entry = mediaURL ? episodeStates_.progressEntry(*mediaURL) : std::nullopt;
    // An entry that does not count as stored, such as 0.4, belongs to a download. The cancel
    // action checks the entry again when the answer comes, as the download may have ended by then.
    if (mediaURL && entry && !showsStored(*mediaURL)) {
      // What is there to delete is the download under way (or paused): offer to cancel it.
      askYesNo("Cancel the download of '" + episodeName(item) + "'?",
               [weak = weakSelf<KQViewController>(), item] {
                 if (auto self = weak.lock()) self->cancelDownloadWithFeedItem(item);
               });
      return;
    }
    // Reached with no entry or with a row that says stored although its file is gone; the latter
    // is emptied here.
    if (mediaURL) forgetRemovedFile(*mediaURL);
    showStatus("'" + episodeName(item) + "' is not stored");
    return;
  }
  std::string question = "Delete '" + episodeName(item) + "'";
  // The size is optional: if it cannot be read, the question is asked without the parentheses.
  if (auto size = fileSize(stored->fileSystemPath())) question += " (" + byteCountText(*size) + ")";
  question += "?";
  askYesNo(question, [weak = weakSelf<KQViewController>(), mediaURL, name = episodeName(item)] {
    auto self = weak.lock();
    if (!self) return;
    // Looked up again: only what is the episode's file at the moment of the answer goes.
    auto file = self->storedEpisodeURLForMediaURL(*mediaURL);
    if (!file) {
      self->showStatus("'" + name + "' is not stored");
      return;
    }
    foundation::ErrorRef error;
    foundation::FileManager::defaultManager()->removeFileAtURL(*file, &error);
    // On failure the state is left alone, so the row goes on saying stored; it is emptied only
    // after the file has really been removed.
    if (error) {
      NSLog("Unable to delete the episode file. %@, %@", error, error->userInfo());
      self->showStatus("Could not delete '" + name + "': " + error->localizedDescription());
      return;
    }
    self->applyEpisodeChange(*mediaURL, EpisodeStateModel::Change::deleted());
    self->showStatus("Deleted '" + name + "'", ui::StatusMessageKind::information);
  });
}

void KQViewController::showDetailsWithFeedItem(const feed::FeedItemRef& item) {
  if (presentedViewController()) return;
  auto tableView = tableView_.lock();
  // The cell comes from the highlighted row, so `item` is expected to be that row's episode, as
  // the key commands pass it. It is null when the row has no visible episode cell, and the details
  // then lack the download text.
  auto highlighted = tableView ? tableView->highlightedIndexPath() : std::nullopt;
  auto cell = highlighted
                  ? std::dynamic_pointer_cast<KQEpisodeCell>(tableView->cellForRowAtIndexPath(*highlighted))
                  : nullptr;
  // The description and content are read now, from the kept copy where this list's load found
  // the item; the list holds none of them.
  auto feedURL = feedParser_ ? feedParser_->url() : nullptr;
  // `feedURL` is non-null only when there is a parser, which makes the use of `feedParser_` in the
  // first branch valid. Otherwise the screen shows just what the list's item holds.
  auto episode = feedURL ? EpisodeDetails::load(*feedURL, item, feedParser_->itemFraming())
                         : EpisodeDetails{item, nullptr, EpisodeDetails::Source::none};
  presentViewControllerAnimated(ui::NavigationController::create(detailsForEpisode(episode, cell.get())),
                                true, nullptr);
}

std::shared_ptr<KQEpisodeDetailViewController> KQViewController::detailsForEpisode(
    const EpisodeDetails& episode, const KQEpisodeCell* cell) const {
  auto mediaURL = urlForFeedItem(episode.known);
  auto stored = mediaURL ? storedEpisodeURLForMediaURL(*mediaURL) : nullptr;
  auto size = stored ? fileSize(stored->fileSystemPath()) : std::nullopt;
  // What the row says of a download under way, paused, waiting or failed.
  std::optional<std::string> downloadText;
  // A stored file outranks whatever the cell says. For the rest, only a running download gets a
  // prefix; a text such as "paused: no space" is passed on as it is.
  if (!stored && cell && cell->state().kind != KQEpisodeState::Kind::none &&
      cell->state().kind != KQEpisodeState::Kind::stored) {
    std::string text = cell->state().text(ui::screenTakesUTF8());
    downloadText = cell->state().kind == KQEpisodeState::Kind::downloading ? "downloading " + text : text;
  }
  return KQEpisodeDetailViewController::create(episode, mediaURL, stored, size, downloadText);
}

void KQViewController::showNewEpisodes(ui::ViewController& presenter) {
  // The guard asks the presenter, not this list: when the library screen is the presenter, the
  // list is already presenting it and a check here would always refuse.
  if (presenter.presentedViewController()) return;
  auto screen = KQNewEpisodesViewController::create(sharedSelf<KQViewController>(), newEpisodeRows_);
  newEpisodesScreen_ = screen;
  presenter.presentViewControllerAnimated(ui::NavigationController::create(screen), true, nullptr);
}

// Without a status line the message is dropped, not kept for later.
void KQViewController::showStatus(const std::string& text, ui::StatusMessageKind kind) {
  if (auto line = ui::StatusLine::current()) line->postMessage(text, kind);
}

// Without a status line the question is dropped and `onYes` never runs, so nothing is deleted or
// cancelled unasked. Declining runs an empty handler.
void KQViewController::askYesNo(const std::string& question, std::function<void()> onYes) {
  if (auto line = ui::StatusLine::current()) line->ask(question, std::move(onYes), [] {});
}

// Without a library, `part` is called once with an error before this method returns, so a caller
// must be ready for an answer during its own call.
void KQViewController::readNewEpisodes(LibraryModel::NewEpisodesPart part) {
  if (!libraryModel_) {
    part(foundation::Error::make(foundation::Error::kURLDomain, 0, "the library is not open"), true);
    return;
  }
  libraryModel_->readNewEpisodes(std::move(part));
}

// Does nothing before the library model exists; the episode then simply stays new.
void KQViewController::markEpisodeSeen(const foundation::URL& mediaURL) {
  if (libraryModel_) libraryModel_->markEpisodeSeen(mediaURL);
}

void KQViewController::markPodcastSeen(const foundation::URL& feedURL) {
  if (libraryModel_) libraryModel_->markPodcastSeen(feedURL);
}
