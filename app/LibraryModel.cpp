/*
 * Keeps a main-thread snapshot of the followed podcasts in step with a database used on background
 * serial queues. A typical request is checked on the main thread, then queued as a block holding
 * the shared worker and a weak reference to the model; its outcome is posted back to the main
 * queue, where the snapshot changes before observers and the caller's completion hear of it.
 * Following by URL takes two hops, a feed load and then a database write. Overlapping refreshes
 * share one set of counts, and those asked for before the first read wait until applyPodcasts
 * starts them.
 */
#include "LibraryModel.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "AppShared.h"
#include "KQStatusText.h"
#include "LibraryRefresh.h"
#include "feed/FeedParser.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

using foundation::dispatch_async;
using foundation::dispatch_get_main_queue;
using foundation::NSLog;

namespace {

// What one load of a feed tells a follow: the feed's information and its items.
class FeedCollector : public feed::FeedParserDelegate {
 public:
  // These callbacks only gather what the parser reports; followRequestFromFeed reads it once
  // parse() has returned.
  void feedParserDidParseFeedInfo(feed::FeedParser&, const feed::FeedInfo& feedInfo) override {
    info = feedInfo;
  }
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    items.push_back(item);
  }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& failure) override {
    error = failure;
  }
  std::optional<feed::FeedInfo> info;
  std::vector<feed::FeedItemRef> items;
  foundation::ErrorRef error;
};

}  // namespace

// Runs the load synchronously on the calling thread and turns what the collector gathered into a
// request. On failure, the items gathered so far are dropped with the collector and just the error
// goes back.
foundation::Result<FollowRequest> followRequestFromFeed(
    const foundation::URL& feedURL,
    const std::function<void(const std::shared_ptr<feed::FeedParser>&)>& started) {
  auto collector = std::make_shared<FeedCollector>();
  auto parser = feed::FeedParser::create(feedURL);
  parser->setFeedParseType(feed::FeedParseType::full);
  // The record and the index take nothing of the items' descriptions and contents.
  parser->setItemFields(feed::FeedItemFields::withoutDescriptions);
  parser->setDelegate(collector);
  // The parser is handed out before parse() because that call holds this thread until it ends; a
  // later handover would leave nobody able to stop the load.
  if (started) started(parser);
  bool parsed = parser->parse();
  parser->setDelegate({});
  // The return value of parse() decides, not the collected error: if it fails without the delegate
  // having been told why, a generic error stands in, so the caller still gets one to describe.
  if (!parsed)
    return collector->error ? collector->error
                            : foundation::Error::make(foundation::Error::kFeedDomain, 0, "unknown error");
  FollowRequest request;
  // Title and author stay nullopt when the feed gave no information, and the record is then made
  // from the URL with neither.
  std::optional<std::string> title, author;
  if (collector->info) {
    title = collector->info->title;
    author = collector->info->author;
    request.pageURL = collector->info->link;
  }
  request.record = Library::recordForFeed(feedURL.absoluteString(), title, author);
  request.origin = FollowRequest::Origin::feed;
  request.loaded = true;
  for (const auto& item : collector->items)
    request.episodes.push_back(indexedEpisodeForItem(item));
  return request;
}

// Compares library keys rather than URL text, so two spellings with the same key count as one
// podcast. An entry whose stored URL does not parse is passed over. The result points into the
// caller's vector and lasts no longer than that element.
const FollowedPodcast* followedPodcastForURL(const std::vector<FollowedPodcast>& podcasts,
                                             const foundation::URL& feedURL) {
  std::string key = Library::keyForFeedURL(feedURL);
  for (const auto& podcast : podcasts)
    if (auto its = foundation::URL::URLWithString(podcast.feedURL);
        its && Library::keyForFeedURL(*its) == key)
      return &podcast;
  return nullptr;
}

// What the queues' blocks share; it outlives the model while a block still holds it. Each member
// is touched by one queue only, except the stop flags and the follow's parser.
struct LibraryModel::Worker {
  // The database queue's connection, opened at its first use.
  std::shared_ptr<Library> library;
  // The refresh queue's own connection.
  std::shared_ptr<Library> refreshLibrary;
  LibraryRefresh refresh;
  // Set on the main thread in the model's destructor and read by blocks on the other queues, hence
  // atomic.
  std::atomic<bool> stopped{false};
  // The parser of the follow load under way, for the model's end to stop it.
  std::atomic<std::shared_ptr<feed::FeedParser>> followParser;

  // Blocks on this serial queue run in the order they were asked for, so a read queued after a
  // follow sees that follow, and the connection needs no lock.
  std::shared_ptr<foundation::SerialQueue> database = foundation::SerialQueue::create("library");
  // What the open had to do that the user should hear of (a database moved aside), until a read
  // takes it to the main thread. Database queue.
  std::string openNote;
  std::shared_ptr<foundation::SerialQueue> refreshes = foundation::SerialQueue::create("library-refresh");
  std::shared_ptr<foundation::SerialQueue> loads = foundation::SerialQueue::create("library-follow");

  // The database queue's library, opened (again, after a failure) when needed. Database queue.
  foundation::Result<Library*> openLibrary() {
    // A failed open is not remembered: `library` stays null, so the next block that needs it tries
    // again. The pointer returned is owned by the worker.
    if (library) return library.get();
    auto opened = Library::open(&openNote);
    if (!opened) {
      NSLog("Could not open the library: %@", opened.error()->localizedDescription());
      return opened.error();
    }
    library = *opened;
    return library.get();
  }
};

namespace {

// The podcasts as they are now, read on the database queue.
foundation::Result<std::vector<FollowedPodcast>> readPodcasts(foundation::Result<Library*> library) {
  // Passes a failed open on as a failed read, so callers can hand over the result of openLibrary
  // without testing it first.
  if (!library) return library.error();
  return (*library)->podcasts();
}

std::string describe(const foundation::ErrorRef& error) {
  return error ? error->localizedDescription() : std::string("unknown error");
}

}  // namespace

// The model has to live in a shared_ptr, since its methods take weak and shared references to
// themselves.
std::shared_ptr<LibraryModel> LibraryModel::create() {
  return std::make_shared<LibraryModel>();
}

LibraryModel::LibraryModel() : worker_(std::make_shared<Worker>()) {}

LibraryModel::~LibraryModel() {
  // Nothing new starts; the refresh and a follow load end their loads (what they recorded stays).
  worker_->stopped = true;
  worker_->refresh.stop();
  if (auto parser = worker_->followParser.load()) parser->stopParsing();
  // Each queue's end runs what it holds and ends its thread: the loads first, whose follows would
  // go to the database queue, which ends last so that a change asked for just before still lands.
  worker_->loads.reset();
  worker_->refreshes.reset();
  worker_->database.reset();
}

void LibraryModel::addObserver(std::weak_ptr<LibraryModelObserver> observer) {
  foundation::assertMainThread();
  observers_.push_back(std::move(observer));
}

void LibraryModel::removeObserver(const LibraryModelObserver* observer) {
  foundation::assertMainThread();
  // Entries whose observer has already gone are dropped in the same pass. notify merely skips
  // them, so this is where the list shrinks.
  std::erase_if(observers_, [observer](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == observer;
  });
}

void LibraryModel::notify() {
  // An observer may let go of the last reference to the model while being told; this one keeps it
  // alive until the loop is over.
  auto keepAlive = sharedSelf<LibraryModel>();
  // A copy: an observer may add or remove observers while it is told.
  auto observers = observers_;
  for (const auto& weak : observers)
    if (auto observer = weak.lock()) observer->libraryModelDidChange(*this);
}

// The pointer leads into the snapshot, so it must not be kept across a return to the main loop:
// the next applyPodcasts replaces the vector.
const FollowedPodcast* LibraryModel::podcastForFeedURL(const foundation::URL& feedURL) const {
  return followedPodcastForURL(podcasts_, feedURL);
}

const FollowedPodcast* LibraryModel::podcastWithIdentifier(std::int64_t identifier) const {
  for (const auto& podcast : podcasts_)
    if (podcast.identifier == identifier) return &podcast;
  return nullptr;
}

void LibraryModel::open() {
  foundation::assertMainThread();
  if (opened_) return;
  opened_ = true;
  reload();
}

void LibraryModel::reload() {
  foundation::assertMainThread();
  // The block captures the worker strongly and the model weakly, so a queued read does not prolong
  // the model's life, and its result is dropped if the model has gone.
  worker_->database->async([worker = worker_, weak = weakSelf<LibraryModel>()] {
    auto podcasts = readPodcasts(worker->openLibrary());
    // The note is taken out while the capture is built, still on the database queue that owns it;
    // the main thread sees just the moved copy, and a second reload finds the note empty.
    dispatch_async(dispatch_get_main_queue(), [weak, podcasts = std::move(podcasts),
                                               note = std::exchange(worker->openNote, {})]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!note.empty()) self->notice_ = std::move(note);
      self->applyPodcasts(std::move(podcasts));
    });
  });
}

// The common end of a read, on the main thread. A failed read sets failure_ but leaves the former
// podcasts_ in place, so a passing error does not empty the screens.
void LibraryModel::applyPodcasts(foundation::Result<std::vector<FollowedPodcast>> podcasts) {
  bool first = !loaded_;
  // Set even when the read failed, and before the pending refreshes start: while it is false,
  // refresh and refreshAllExcept would just put them back among the pending.
  loaded_ = true;
  if (podcasts) {
    podcasts_ = std::move(*podcasts);
    failure_.reset();
  } else {
    failure_ = describe(podcasts.error());
    // A note about the open, set by reload just before this call, takes precedence over the failed
    // read.
    if (first && !notice_) notice_ = "Could not read the library: " + *failure_;
  }
  // The wide refresh goes first. It marks its podcasts as refreshing, so a pending single refresh
  // of one of them is then skipped instead of loading the feed twice; one that was left out by the
  // exceptions still gets its own refresh.
  if (first) {
    // What was asked before the first read starts now.
    if (auto except = std::exchange(pendingRefreshAllExcept_, std::nullopt)) refreshAllExcept(*except);
    for (std::int64_t identifier : std::exchange(pendingRefreshes_, {}))
      refresh(identifier);
  }
  notify();
}

// Replaces a row but does not add one, so a late result for a podcast unfollowed meanwhile cannot
// bring it back into the snapshot. Callers notify afterwards.
void LibraryModel::applyPodcast(const FollowedPodcast& podcast) {
  for (auto& known : podcasts_)
    if (known.identifier == podcast.identifier) known = podcast;
}

void LibraryModel::follow(const foundation::Record& record, FollowCompletion done) {
  foundation::assertMainThread();
  // A null record, one that is not an object, or one without `feedUrl` ends in the same error as
  // an unusable URL. In that case `done` runs before follow returns; otherwise it runs later, from
  // the main queue.
  auto text = record && record->isObject() ? record->stringForKey("feedUrl") : std::nullopt;
  auto url = text ? foundation::URL::URLWithString(*text) : nullptr;
  if (!url || !isUsableFeedURL(*url)) {
    if (done)
      done(foundation::Error::make(foundation::Error::kURLDomain, 0, "not an http or https feed URL"));
    return;
  }
  worker_->database->async([worker = worker_, weak = weakSelf<LibraryModel>(), record, url,
                            done = std::move(done)]() mutable {
    auto library = worker->openLibrary();
    foundation::Result<bool> isNew = library ? (*library)->follow(FollowRequest::fromDirectory(record))
                                             : foundation::Result<bool>(library.error());
    if (!isNew) NSLog("Could not follow the chosen podcast: %@", isNew.error()->localizedDescription());
    // Read again even when the follow failed, so that the snapshot matches the library either way.
    auto podcasts = readPodcasts(library);
    dispatch_async(dispatch_get_main_queue(),
                   [weak, isNew, url, podcasts = std::move(podcasts), done = std::move(done)]() mutable {
                     auto self = weak.lock();
                     if (!self) return;
                     self->applyPodcasts(std::move(podcasts));
                     if (!done) return;
                     // Looked up after applyPodcasts, so the outcome carries the row as the
                     // library now holds it, not the record passed in.
                     const FollowedPodcast* podcast = self->podcastForFeedURL(*url);
                     // `isNew` tested as a condition says whether the follow succeeded; `*isNew`
                     // says whether the podcast was new. A podcast followed before thus gives a
                     // success holding false, not an error.
                     if (!isNew || !podcast) {
                       done(isNew ? foundation::Error::make(foundation::Error::kURLDomain, 0, "not followed")
                                  : isNew.error());
                       return;
                     }
                     done(LibraryFollowOutcome{*isNew, *podcast});
                   });
  });
}

void LibraryModel::followURL(const foundation::URL& feedURL, FollowCompletion done) {
  foundation::assertMainThread();
  if (!isUsableFeedURL(feedURL)) {
    if (done)
      done(
          foundation::Error::make(foundation::Error::kURLDomain, 0, "not a feed URL (http, https or feed:)"));
    return;
  }
  // A feed already followed keeps its record and is not loaded.
  if (const FollowedPodcast* known = podcastForFeedURL(feedURL)) {
    if (done) done(LibraryFollowOutcome{false, *known});
    return;
  }
  auto url = foundation::URL::URLWithString(feedURL.absoluteString());
  // Shared by both ways out: the loads queue calls it when the feed fails, the database queue
  // after the write. It hops to the main queue itself, so it may be called from either.
  auto finish = [weak = weakSelf<LibraryModel>(), url](
                    foundation::Result<bool> isNew, foundation::Result<std::vector<FollowedPodcast>> podcasts,
                    FollowCompletion done) {
    dispatch_async(dispatch_get_main_queue(),
                   [weak, url, isNew = std::move(isNew), podcasts = std::move(podcasts),
                    done = std::move(done)]() mutable {
                     auto self = weak.lock();
                     if (!self) return;
                     // Unlike in follow, a failed read is not applied here. A feed that could not
                     // be loaded arrives with its own error in `podcasts`, and applying it would
                     // make failure() blame the library.
                     if (podcasts) self->applyPodcasts(std::move(podcasts));
                     const FollowedPodcast* podcast = isNew ? self->podcastForFeedURL(*url) : nullptr;
                     if (!done) return;
                     if (!isNew)
                       done(isNew.error());
                     else if (!podcast)
                       done(foundation::Error::make(foundation::Error::kURLDomain, 0, "not followed"));
                     else
                       done(LibraryFollowOutcome{*isNew, *podcast});
                   });
  };
  // The network is done with on a queue of its own, before the library's transaction begins.
  worker_->loads->async([worker = worker_, url, finish, done = std::move(done)]() mutable {
    // A load still waiting when the model ends is skipped without touching the network, and its
    // `done` is not called.
    if (worker->stopped) return;
    auto request = followRequestFromFeed(
        *url, [&](const std::shared_ptr<feed::FeedParser>& parser) { worker->followParser.store(parser); });
    // Cleared on success and failure alike, so that the model's end does not reach for a parser
    // that has finished and the parser can be freed.
    worker->followParser.store(nullptr);
    if (!request) {
      finish(request.error(), foundation::Result<std::vector<FollowedPodcast>>(request.error()),
             std::move(done));
      return;
    }
    // Checked again because the model may have ended during the load, which can be long; the
    // request then does not go on to the database queue.
    if (worker->stopped) return;
    worker->database->async(
        [worker, request = std::move(*request), finish, done = std::move(done)]() mutable {
          auto library = worker->openLibrary();
          foundation::Result<bool> isNew =
              library ? (*library)->follow(request) : foundation::Result<bool>(library.error());
          if (!isNew) NSLog("Could not follow a feed: %@", isNew.error()->localizedDescription());
          finish(std::move(isNew), readPodcasts(library), std::move(done));
        });
  });
}

void LibraryModel::unfollow(const FollowedPodcast& podcast, Completion done) {
  foundation::assertMainThread();
  // Made before queueing, since `podcast` may refer to a row of the snapshot that is replaced
  // before the block runs.
  auto url = foundation::URL::URLWithString(podcast.feedURL);
  if (!url) {
    if (done) done(foundation::Error::make(foundation::Error::kURLDomain, 0, "not a valid URL"));
    return;
  }
  worker_->database->async(
      [worker = worker_, weak = weakSelf<LibraryModel>(), url, done = std::move(done)]() mutable {
        auto library = worker->openLibrary();
        // Stays null on success, which is how `done` tells the two apart. It reports the open or
        // the unfollow; a failure of the read that follows shows in failure() instead.
        foundation::ErrorRef error;
        if (!library) {
          error = library.error();
        } else if (auto removed = (*library)->unfollow(*url); !removed) {
          error = removed.error();
          NSLog("Could not unfollow a podcast: %@", error->localizedDescription());
        }
        auto podcasts = readPodcasts(library);
        dispatch_async(dispatch_get_main_queue(),
                       [weak, error, podcasts = std::move(podcasts), done = std::move(done)]() mutable {
                         auto self = weak.lock();
                         if (!self) return;
                         self->applyPodcasts(std::move(podcasts));
                         if (done) done(error);
                       });
      });
}

void LibraryModel::refresh(std::int64_t identifier) {
  foundation::assertMainThread();
  if (!loaded_) {
    // Kept as asked, duplicates included: when they are replayed, the second finds the podcast
    // already refreshing and is ignored.
    pendingRefreshes_.push_back(identifier);
    return;
  }
  const FollowedPodcast* podcast = podcastWithIdentifier(identifier);
  // An identifier that is not in the snapshot, such as that of a podcast just unfollowed, is
  // ignored without notifying.
  if (!podcast || isRefreshing(identifier)) return;
  startRefresh({*podcast});
}

void LibraryModel::refreshAll() {
  refreshAllExcept({});
}

void LibraryModel::refreshAllExcept(const std::vector<foundation::URLRef>& except) {
  foundation::assertMainThread();
  if (!loaded_) {
    // A later call before the first read replaces the earlier list of exceptions; the two are not
    // merged.
    pendingRefreshAllExcept_ = except;
    return;
  }
  std::vector<std::string> skipped;
  for (const auto& url : except)
    if (url) skipped.push_back(Library::keyForFeedURL(*url));
  std::vector<FollowedPodcast> chosen;
  for (const auto& podcast : podcasts_) {
    if (isRefreshing(podcast.identifier)) continue;
    auto url = foundation::URL::URLWithString(podcast.feedURL);
    // A podcast whose stored URL does not parse has no key to compare and is still chosen, so its
    // refresh can report on it.
    if (url && std::find(skipped.begin(), skipped.end(), Library::keyForFeedURL(*url)) != skipped.end())
      continue;
    chosen.push_back(podcast);
  }
  startRefresh(std::move(chosen));
}

void LibraryModel::startRefresh(std::vector<FollowedPodcast> podcasts) {
  // With another refresh running, an empty request leaves that one's counts alone and just
  // notifies.
  if (podcasts.empty()) {
    // Nothing to load: a refresh of nothing has ended at once.
    if (!refresh_.running) {
      refresh_ = LibraryRefreshState{};
      refresh_.ended = true;
    }
    notify();
    return;
  }
  // Counts start afresh when nothing is running, else they add up. Ten podcasts, then one more
  // while those load, show a total of 11 with refreshRuns_ at 2, and `running` holds until both
  // runs have ended.
  if (!refresh_.running) refresh_ = LibraryRefreshState{};
  refresh_.running = true;
  refresh_.total += podcasts.size();
  for (const auto& podcast : podcasts)
    refresh_.refreshing.insert(podcast.identifier);
  ++refreshRuns_;
  // Told before the work is queued, so the rows show as refreshing at once, even if an earlier run
  // still holds the queue.
  notify();
  worker_->refreshes->async([worker = worker_, weak = weakSelf<LibraryModel>(),
                             podcasts = std::move(podcasts)] {
    // Each way out of the block goes through this once, to balance the ++refreshRuns_ above; a
    // path that missed it would leave `running` true for good.
    auto ended = [&](bool completed, std::optional<std::string> failure) {
      dispatch_async(dispatch_get_main_queue(), [weak, completed, failure] {
        if (auto self = weak.lock()) self->refreshEnded(completed, failure);
      });
    };
    if (worker->stopped) return ended(false, std::nullopt);
    // Opened by the first refresh and kept for later ones. A failed open ends this run and is
    // tried again by the next.
    if (!worker->refreshLibrary) {
      auto opened = Library::open();
      if (!opened) return ended(false, describe(opened.error()));
      worker->refreshLibrary = *opened;
    }
    Library& library = *worker->refreshLibrary;
    auto results = worker->refresh.run(library, podcasts, [&](const RefreshProgress& progress) {
      // The row shows what the library holds now (new count, latest episode, failure).
      auto fresh = library.podcastWithIdentifier(progress.result->identifier);
      // The result is copied into the post because the main thread reads it after this callback
      // has returned. If the row could not be read, `fresh` is nullopt and the progress still
      // counts.
      dispatch_async(dispatch_get_main_queue(), [weak, result = *progress.result,
                                                 fresh = fresh ? *fresh : std::optional<FollowedPodcast>()] {
        if (auto self = weak.lock()) self->podcastRefreshed(result, fresh);
      });
    });
    if (!results)
      NSLog("Could not record a refresh of the library: %@", results.error()->localizedDescription());
    // The failure given here is that of the run as a whole; a feed that would not load comes
    // through podcastRefreshed and does not make the refresh incomplete.
    ended(results && !worker->stopped,
          results ? std::nullopt : std::optional<std::string>(describe(results.error())));
  });
}

// `done` counts failures too: three podcasts with one failing end at done 3, failed 1, total 3.
void LibraryModel::podcastRefreshed(const RefreshResult& result,
                                    const std::optional<FollowedPodcast>& podcast) {
  refresh_.refreshing.erase(result.identifier);
  ++refresh_.done;
  if (result.failure) ++refresh_.failed;
  if (podcast) applyPodcast(*podcast);
  notify();
}

void LibraryModel::refreshEnded(bool completed, const std::optional<std::string>& failure) {
  if (failure) refresh_.failure = failure;
  // Sticky across overlapping runs: if one of two was cut short, the refresh as a whole finishes
  // with `stopped` true and `ended` false.
  if (!completed) refresh_.stopped = true;
  if (--refreshRuns_ > 0) {
    notify();
    return;
  }
  refresh_.running = false;
  refresh_.ended = !refresh_.stopped;
  // A run cut short leaves identifiers that no result erased. Left in the set, they would make
  // isRefreshing true and block further refreshes of those podcasts.
  refresh_.refreshing.clear();
  notify();
}

// Neither the library nor the snapshot changes, so observers of this model are not told.
void LibraryModel::makeCurrent(const FollowedPodcast& podcast) {
  foundation::assertMainThread();
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  // The very record the library keeps: its form is the one the search screen stores.
  defaults->setObject(podcast.record, kPodcastKey);
  defaults->synchronize();
}

void LibraryModel::readNewEpisodes(NewEpisodesPart part) {
  foundation::assertMainThread();
  // Enough rows for any screen; the rest, which may be many thousands, follow.
  static constexpr std::size_t kFirstPart = 500;
  // The callback may be called twice from separate posts, so both share one copy. No model
  // reference is held: `part` can still run after the model has gone and must guard what it
  // captures.
  auto shared = std::make_shared<NewEpisodesPart>(std::move(part));
  worker_->database->async([worker = worker_, shared] {
    auto post = [shared](foundation::Result<std::vector<NewEpisode>> episodes, bool last) {
      dispatch_async(dispatch_get_main_queue(), [shared, episodes = std::move(episodes), last]() mutable {
        (*shared)(std::move(episodes), last);
      });
    };
    auto library = worker->openLibrary();
    if (!library) return post(library.error(), true);
    auto first = (*library)->newEpisodes(nullptr, kFirstPart);
    // A short first part means there is nothing more: 499 rows go out in one call with `last`
    // true. With exactly 500 a second call follows, possibly with no rows, and carries `last`.
    if (!first || first->size() < kFirstPart) return post(std::move(first), true);
    // Copied before the rows are moved away; the second read continues from this episode.
    NewEpisode after = first->back();
    post(std::move(first), false);
    post((*library)->newEpisodes(&after), true);
  });
}

namespace {

// Marks on the library's queue what `mark` marks, then reads what is followed again when
// anything stopped being new.
void markSeen(const std::shared_ptr<LibraryModel>& model,
              std::function<foundation::Result<std::int64_t>(Library&)> mark) {
  // Written on the library's queue and read on the main thread afterwards. The completion is
  // posted once the work has returned, so the two do not overlap and a plain integer will do.
  auto marked = std::make_shared<std::int64_t>(0);
  model->performWithLibrary(
      [mark = std::move(mark), marked](Library* library) {
        if (!library) return;
        auto result = mark(*library);
        if (!result)
          NSLog("Could not record what was seen: %@", result.error()->localizedDescription());
        else
          *marked = *result;
      },
      [weak = std::weak_ptr<LibraryModel>(model), marked] {
        auto self = weak.lock();
        // A count of zero means nothing stopped being new, and the read and its notification are
        // spared.
        if (self && *marked > 0) self->reload();
      });
}

}  // namespace

void LibraryModel::markEpisodeSeen(const foundation::URL& mediaURL) {
  // The URL is copied into the closure, which runs after the caller's reference may have ended.
  markSeen(sharedSelf<LibraryModel>(),
           [url = mediaURL](Library& library) { return library.markEpisodeSeen(url); });
}

void LibraryModel::markPodcastSeen(const foundation::URL& feedURL) {
  markSeen(sharedSelf<LibraryModel>(),
           [url = feedURL](Library& library) { return library.markPodcastSeen(url); });
}

void LibraryModel::recordListLoad(const foundation::URL& feedURL, std::vector<feed::FeedItemRef> items,
                                  std::optional<std::string> failure) {
  foundation::assertMainThread();
  worker_->database->async([worker = worker_, weak = weakSelf<LibraryModel>(), url = feedURL,
                            items = std::move(items), failure = std::move(failure)]() mutable {
    auto library = worker->openLibrary();
    if (!library) return;
    // Looked up here, not in the snapshot: the follow of a podcast chosen a moment ago, and the
    // start's first read, are ahead of this on the queue.
    auto podcasts = (*library)->podcasts();
    if (!podcasts) {
      NSLog("Could not record the list's load: %@", podcasts.error()->localizedDescription());
      return;
    }
    const FollowedPodcast* podcast = followedPodcastForURL(*podcasts, url);
    // An unfollow queued earlier has taken effect by now, so a load that ends after it records
    // nothing.
    if (!podcast) return;
    std::int64_t identifier = podcast->identifier;
    // The index rows are made here from the list's items, which the list holds anyway, and the
    // items let go of as soon as they are made.
    std::vector<IndexedEpisode> episodes;
    if (!failure) {
      episodes.reserve(items.size());
      for (const auto& item : items)
        episodes.push_back(indexedEpisodeForItem(item));
    }
    items = {};
    // With a failure, `episodes` is empty here and the failure is what tells recordLoad that this
    // is not a feed without items.
    auto recorded = (*library)->recordLoad(identifier, episodes, failure);
    episodes = {};
    if (!recorded) {
      NSLog("Could not record the list's load: %@", recorded.error()->localizedDescription());
      return;
    }
    auto fresh = (*library)->podcastWithIdentifier(identifier);
    if (!fresh || !*fresh) return;
    dispatch_async(dispatch_get_main_queue(), [weak, podcast = std::move(**fresh)] {
      auto self = weak.lock();
      if (!self) return;
      self->applyPodcast(podcast);
      self->notify();
    });
  });
}

// `work` runs off the main thread, so it must not touch the model's members, and the pointer it
// gets is for use on that queue. `done` is posted even when the library could not be opened or the
// model has gone, so callers capture the model weakly, as markSeen does.
void LibraryModel::performWithLibrary(std::function<void(Library*)> work, std::function<void()> done) {
  foundation::assertMainThread();
  worker_->database->async([worker = worker_, work = std::move(work), done = std::move(done)]() mutable {
    auto library = worker->openLibrary();
    if (work) work(library ? *library : nullptr);
    if (done) dispatch_async(dispatch_get_main_queue(), std::move(done));
  });
}
