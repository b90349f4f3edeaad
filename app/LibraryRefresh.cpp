#include "LibraryRefresh.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "EpisodeText.h"
#include "KQStatusText.h"
#include "foundation/URL.h"

namespace {

// What one load delivers, collected on the load's thread.
class RefreshCollector : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedInfo(feed::FeedParser&, const feed::FeedInfo& feedInfo) override {
    title = feedInfo.title;
    author = feedInfo.author;
  }
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    episodes.push_back(indexedEpisodeForItem(item));
  }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& failure) override {
    error = failure;
  }
  std::optional<std::string> title, author;
  std::vector<IndexedEpisode> episodes;
  foundation::ErrorRef error;
};

struct Load {
  std::size_t index = 0;  // into the podcasts
  std::string host;
  std::shared_ptr<feed::FeedParser> parser;
  std::vector<IndexedEpisode> episodes;
  std::optional<std::string> feedTitle, feedAuthor;
  std::optional<std::string> failure;
};

// Loads one feed on the calling thread.
void runLoad(Load& load) {
  auto collector = std::make_shared<RefreshCollector>();
  load.parser->setDelegate(collector);
  bool parsed = load.parser->parse();
  load.parser->setDelegate({});
  load.failure = failureOfLoad(*load.parser, parsed, collector->error);
  if (load.failure) return;
  load.episodes = std::move(collector->episodes);
  load.feedTitle = std::move(collector->title);
  load.feedAuthor = std::move(collector->author);
}

// The time before which every kept copy of the podcast's feed has been indexed: the last
// success, since each load that receives a copy records it after keeping it. A feed answered 304
// to such a copy then costs neither its parse nor a look at the index. None when the clock
// stands before that success (it was set back, and a copy kept since would look older than it
// is), or when the podcast's title comes from the feed, which only a read of the copy gives.
std::optional<foundation::Date> indexedUntil(const FollowedPodcast& podcast) {
  if (!podcast.lastSuccessAt || podcast.title().empty()) return std::nullopt;
  if (foundation::Date::now() < *podcast.lastSuccessAt) return std::nullopt;
  return podcast.lastSuccessAt;
}

std::string hostOf(const std::string& feedURL) {
  auto url = foundation::URL::URLWithString(feedURL);
  auto load = url ? feed::feedLoadURL(*url) : nullptr;
  return load ? load->host() : std::string();
}

}  // namespace

std::optional<std::string> failureOfLoad(const feed::FeedParser& parser, bool parsed,
                                         const foundation::ErrorRef& error) {
  if (!parsed) return error ? plainReasonForError(error) : std::string("unknown error");
  // The server was not reached and the kept copy was read instead: nothing new was learnt.
  if (parser.sourceOfLastParse() == feed::FeedSource::keptCopy) return offlineCopyText(parser.keptCopyDate());
  return std::nullopt;
}

IndexedEpisode indexedEpisodeForItem(const feed::FeedItemRef& item) {
  IndexedEpisode episode;
  if (!item) return episode;
  if (item->identifier) episode.guid = std::string(*item->identifier);
  if (item->title) episode.title = std::string(*item->title);
  episode.date = item->date;
  if (item->enclosures && !item->enclosures->empty())
    if (const auto& enclosure = item->enclosures->front()) {
      auto url = enclosure->objectForKey("url");
      if (const std::string* text = url ? url->stringValue() : nullptr)
        if (auto media = foundation::URL::URLWithString(*text)) episode.mediaURL = media->absoluteString();
      if (auto length = enclosure->objectForKey("length")) episode.length = length->integerValue();
    }
  if (item->duration) episode.duration = durationSeconds(*item->duration);
  return episode;
}

LibraryRefresh::LibraryRefresh(RefreshOptions options) : options_(std::move(options)) {
  if (options_.maxLoads == 0) options_.maxLoads = 1;
  if (options_.maxLoadsPerHost == 0) options_.maxLoadsPerHost = 1;
}

void LibraryRefresh::stop() {
  stopped_ = true;
}

foundation::Result<std::vector<RefreshResult>> LibraryRefresh::run(
    Library& library, const std::vector<FollowedPodcast>& podcasts,
    const std::function<void(const RefreshProgress&)>& progress) {
  // The loads' threads hand each ended load back here; this thread alone starts loads and
  // writes the library.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Load>> ended;
  std::vector<std::shared_ptr<feed::FeedParser>> running;  // guarded by mutex, for stop()
  std::vector<std::thread> threads;

  std::deque<std::size_t> waiting;
  std::vector<std::string> hosts(podcasts.size());
  for (std::size_t i = 0; i < podcasts.size(); ++i) {
    hosts[i] = hostOf(podcasts[i].feedURL);
    waiting.push_back(i);
  }
  std::map<std::string, std::size_t> perHost;
  std::size_t inFlight = 0;

  std::vector<RefreshResult> results;
  foundation::ErrorRef writeError;

  auto startLoads = [&] {
    if (stopped_ || writeError) return;
    for (auto it = waiting.begin(); it != waiting.end() && inFlight < options_.maxLoads;) {
      const std::string& host = hosts[*it];
      if (perHost[host] >= options_.maxLoadsPerHost) {
        ++it;
        continue;
      }
      auto load = std::make_unique<Load>();
      load->index = *it;
      load->host = host;
      auto url = foundation::URL::URLWithString(podcasts[*it].feedURL);
      it = waiting.erase(it);
      ++perHost[host];
      ++inFlight;
      if (!url) {
        load->failure = "not a valid URL";
        std::lock_guard lock(mutex);
        ended.push_back(std::move(load));
        continue;
      }
      load->parser = feed::FeedParser::create(*url);
      load->parser->setFeedParseType(feed::FeedParseType::full);
      // The index takes nothing of the items' descriptions and contents.
      load->parser->setItemFields(feed::FeedItemFields::withoutDescriptions);
      load->parser->setLoadLimits(options_.limits);
      load->parser->setCopiesReadBefore(indexedUntil(podcasts[load->index]));
      {
        std::lock_guard lock(mutex);
        running.push_back(load->parser);
      }
      threads.emplace_back([&, load = std::move(load)]() mutable {
        runLoad(*load);
        std::lock_guard lock(mutex);
        std::erase(running, load->parser);
        ended.push_back(std::move(load));
        changed.notify_all();
      });
    }
  };

  startLoads();
  bool stopSent = false;
  while (inFlight > 0) {
    std::unique_ptr<Load> load;
    {
      std::unique_lock lock(mutex);
      // A stop wakes the wait once; after that it is sent again every 200 ms (a parser that had not
      // begun when it was sent clears it as it begins) rather than at every turn of the loop.
      changed.wait_for(lock, std::chrono::milliseconds(200),
                       [&] { return !ended.empty() || ((stopped_ || writeError) && !stopSent); });
      if (stopped_ || writeError) {
        for (const auto& parser : running)
          parser->stopParsing();
        stopSent = true;
      }
      if (ended.empty()) continue;
      load = std::move(ended.front());
      ended.pop_front();
    }
    --inFlight;
    --perHost[load->host];
    // A load the stop may have cut short found nothing to trust: recorded, a podcast never loaded
    // would count as loaded, and its next refresh would call each of its episodes new.
    if (stopped_) continue;
    const FollowedPodcast& podcast = podcasts[load->index];
    RefreshResult result;
    result.identifier = podcast.identifier;
    result.feedURL = podcast.feedURL;
    result.title = podcast.title().empty() ? load->feedTitle.value_or("") : podcast.title();
    result.failure = load->failure;
    if (!writeError) {
      auto recorded = library.recordLoad(podcast.identifier, load->episodes, load->failure,
                                         {load->feedTitle, load->feedAuthor});
      if (recorded) {
        result.newEpisodes = std::move(*recorded);
      } else {
        writeError = recorded.error();
      }
    }
    if (!writeError) {
      results.push_back(std::move(result));
      if (progress) progress({results.size(), podcasts.size(), &results.back()});
    }
    startLoads();
  }
  for (auto& thread : threads)
    thread.join();
  if (writeError) return writeError;
  return results;
}
