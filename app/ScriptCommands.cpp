#include "ScriptCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "AppShared.h"
#include "CommandOutput.h"
#include "EpisodeFileName.h"
#include "EpisodeText.h"
#include "KQSearchViewController.h"
#include "KQStatusText.h"
#include "KQViewController.h"
#include "Library.h"
#include "LibraryRefresh.h"
#include "Listening.h"
#include "MediaURLIndex.h"
#include "feed/FeedParser.h"
#include "foundation/Container.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionDelegate.h"
#include "net/URLSessionTask.h"

namespace {

using foundation::Record;
using foundation::Value;
using std::chrono::milliseconds;

// How long a command waits for the transfer service's task list (it may have to start first).
constexpr milliseconds kListingTimeout{30000};

const char* const kHelp[] = {
    // search
    "Usage: tidewell search TERM...\n"
    "\n"
    "Searches the podcast directory (https://$TIDEWELL_SEARCH_HOST/search, the request of the\n"
    "search screen) for the words given, joined by spaces, and prints one JSON object per result:\n"
    "  {\"name\": s|null, \"author\": s|null, \"feedUrl\": s|null, \"record\": {...the whole record}}\n"
    "Any non-empty term is sent (the screen waits for four characters only while you type).\n"
    "Exit status: 0 results printed (maybe none), 1 the search failed (transport error, HTTP status\n"
    "outside 2xx, an answer without results), 2 usage error (no term).\n",
    // episodes
    "Usage: tidewell episodes [--refresh] [--podcast URL]\n"
    "\n"
    "Prints the episodes of the podcast chosen in the application, or with --podcast of the\n"
    "followed podcast of that feed URL, from the kept copy of its feed (--refresh loads the feed\n"
    "first, which also renews the kept copy), one JSON object per item:\n"
    "  {\"title\": s|null, \"date\": s|null, \"url\": s|null, \"state\": STATE, \"played\": b,\n"
    "   \"position\": n, \"duration\": n|null, ...}\n"
    "played and position (seconds where a play resumes, 0 when not started) are the episode's\n"
    "listening state, shared by its stream and its download; duration is in seconds, the player's\n"
    "else the feed's. Both are null when the library cannot be read, which standard error says.\n"
    "STATE is \"stored\" (with \"path\"), \"downloading\" (with \"written\" and \"expected\", -1 when\n"
    "unknown, and \"paused\": true while it waits for room), \"failed\" (with \"error\" once the\n"
    "application has taken the failure; until the episode is downloaded again, the download is\n"
    "cancelled, or for 30 days) or null.\n"
    "Exit status: 0 listed, 1 no podcast chosen, a feed URL not followed, no kept copy or a failed\n"
    "load, 2 usage error (also a --podcast URL that is not a feed URL).\n",
    // download
    "Usage: tidewell download [--wait] URL...\n"
    "\n"
    "Hands the media URLs (http or https) to the transfer service under the application's\n"
    "background session, so that the application's next start stores them in Episodes, and\n"
    "prints {\"url\": s, \"state\": \"queued\", \"path\": s} for each. With --wait it waits until\n"
    "each has ended and stores the files itself: one updating progress line on a terminal, else\n"
    "one JSON line per file, {\"url\": s, \"state\": \"stored\", \"path\": s} or\n"
    "{\"url\": s, \"state\": \"failed\", \"error\": s}, or {\"url\": s, \"state\": \"paused\",\n"
    "\"error\": s} when Episodes cannot take the finished file: it stays with the service, and\n"
    "the same command once the folder can be written stores it without fetching it again.\n"
    "Exit status: 0 queued (or, with --wait, all stored), 1 a download failed or paused or the\n"
    "service could not be reached, 2 usage error (no URL, or one that is not http or https).\n",
    // downloads
    "Usage: tidewell downloads\n"
    "\n"
    "Lists the transfer service's downloads of the application's background session, one JSON\n"
    "object per task: {\"url\": s, \"state\": STATE, \"written\": n, \"expected\": n} (-1 unknown).\n"
    "STATE is \"queued\" (waiting for a transfer slot), \"running\", \"retrying\" (waiting to try\n"
    "again after a failed attempt, with \"retryIn\": seconds left and \"reason\": s, the last\n"
    "attempt's cause in the row's words), \"paused\", \"finished\" (the file waits for the\n"
    "application to store it) or \"failed\" (with \"error\", the reason, once the application has\n"
    "taken the failure; listed until the URL is downloaded again, the download is cancelled, or\n"
    "for 30 days). Listing takes nothing away.\n"
    "Exit status: 0 listed, 1 the service could not be reached, 2 usage error.\n",
    // cancel
    "Usage: tidewell cancel URL...\n"
    "\n"
    "Cancels the application's downloads of the media URLs, whichever process handed them to\n"
    "the transfer service: the service drops each and its partial file. Prints {\"url\": s,\n"
    "\"state\": \"cancelled\"} for each, or {\"url\": s, \"state\": null, \"error\": s} for a URL\n"
    "with no download.\n"
    "Exit status: 0 all cancelled, 1 a URL had no download or the service could not be reached,\n"
    "2 usage error (no URL, or one that is not http or https).\n",
    // pause
    "Usage: tidewell pause URL...\n"
    "\n"
    "Pauses the application's downloads of the media URLs, keeping their bytes: they stay\n"
    "paused, also across restarts, until resumed (tidewell resume, or P or Enter on the row).\n"
    "Prints {\"url\": s, \"state\": \"paused\"} for each, or {\"url\": s, \"state\": null,\n"
    "\"error\": s} for a URL with no download.\n"
    "Exit status: 0 all paused, 1 a URL had no download or the service could not be reached,\n"
    "2 usage error (no URL, or one that is not http or https).\n",
    // resume
    "Usage: tidewell resume URL...\n"
    "\n"
    "Resumes the application's paused downloads of the media URLs from the bytes they kept.\n"
    "Prints {\"url\": s, \"state\": \"resumed\"} for each, or {\"url\": s, \"state\": null,\n"
    "\"error\": s} for a URL with no download.\n"
    "Exit status: 0 all resumed, 1 a URL had no download or the service could not be reached,\n"
    "2 usage error (no URL, or one that is not http or https).\n",
};
const char* const kNames[] = {"search", "episodes", "download", "downloads", "cancel", "pause", "resume"};

using commandoutput::fail;
using commandoutput::optionalString;
using commandoutput::printLine;
using commandoutput::usageError;

// The command's arguments other than its options; nullopt after a usage error was printed.
struct Arguments {
  std::vector<std::string> operands;
  std::set<std::string> options;
  std::map<std::string, std::string> values;  // of the options in `withValue`, the last given
};
// `withValue` names the options that take a value, as the next argument or after `=`.
std::optional<Arguments> readArguments(std::string_view command, int argc, char** argv,
                                       const std::set<std::string>& known, int* status,
                                       const std::set<std::string>& withValue = {}) {
  Arguments arguments;
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] ? argv[i] : "";
    std::size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    if (!operandsOnly && argument.size() > 2 && argument.starts_with("--") && withValue.count(name)) {
      if (equals == std::string::npos && (i + 1 >= argc || !argv[i + 1])) {
        *status = usageError(command, name + " needs a value");
        return std::nullopt;
      }
      arguments.values[name] = equals == std::string::npos ? argv[++i] : argument.substr(equals + 1);
    } else if (!operandsOnly && argument == "--") {
      operandsOnly = true;
    } else if (!operandsOnly && argument.size() > 1 && argument[0] == '-') {
      if (!known.count(argument)) {
        *status = usageError(command, "unknown option " + argument);
        return std::nullopt;
      }
      arguments.options.insert(argument);
    } else {
      arguments.operands.push_back(argument);
    }
  }
  return arguments;
}

// Runs everything queued on `queue` so far, and returns when it has run.
void drainQueue(foundation::DispatchQueue& queue) {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  queue.async([&ran] { ran.set_value(); });
  done.wait();
}

// A command's session, ended before the command returns. A delivery on the session's delegate
// queue holds the session while it runs (it stores a file and names it, through libcrypto): a
// process that exited under it would tear down the libraries and statics that thread still
// uses. Once the last delivery has let the session go, the session has closed its connection
// (no delivery is queued after that), and what was queued before runs out.
class CommandSession {
 public:
  explicit CommandSession(std::shared_ptr<net::URLSession> session) : session_(std::move(session)) {}
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;
  ~CommandSession() {
    foundation::DispatchQueueRef queue = session_->delegateQueue();
    std::weak_ptr<net::URLSession> held = session_;
    session_.reset();
    do
      drainQueue(*queue);
    while (!held.expired());
    drainQueue(*queue);
  }
  net::URLSession& operator*() const { return *session_; }
  net::URLSession* operator->() const { return session_.get(); }

 private:
  std::shared_ptr<net::URLSession> session_;
};

// The application's background session. Without a delegate it only lists and starts tasks: the
// ends the service holds stay there for the application (nothing is acknowledged).
CommandSession makeBackgroundSession(std::weak_ptr<net::URLSessionDelegate> delegate = {}) {
  auto configuration = net::URLSessionConfiguration::backgroundSessionConfiguration(
      KQViewController::kBackgroundSessionIdentifier);
  return CommandSession(
      net::URLSession::sessionWithConfiguration(configuration, std::move(delegate), nullptr));
}

// The session's download tasks that have not ended, as the service announced them; nullopt when
// it did not answer in time.
std::optional<std::vector<std::shared_ptr<net::URLSessionDownloadTask>>> listTasks(net::URLSession& session) {
  auto listing = std::make_shared<std::optional<std::vector<std::shared_ptr<net::URLSessionDownloadTask>>>>();
  session.getTasksWithCompletionHandler([listing](auto, auto, auto downloadTasks) {
    foundation::dispatch_async(
        foundation::dispatch_get_main_queue(),
        [listing, downloadTasks = std::move(downloadTasks)] { *listing = downloadTasks; });
  });
  foundation::MainQueue::shared().runUntil([&] { return listing->has_value(); }, kListingTimeout);
  return *listing;
}

// Whether a transfer service may hold tasks of this container: its folder is made when one first
// starts. A command that only reads asks no service in a container without one, since asking would
// start it (and make its folder).
bool transferServiceMayHoldTasks() {
  struct stat folder {};
  return ::lstat(foundation::Container::unmadePath("Library/Transfer").c_str(), &folder) == 0 ||
         errno != ENOENT;
}

// The tasks a command that only reads lists: none without a service's folder, else the service's.
std::optional<std::vector<std::shared_ptr<net::URLSessionDownloadTask>>> listTasksIfAny() {
  if (!transferServiceMayHoldTasks()) return std::vector<std::shared_ptr<net::URLSessionDownloadTask>>();
  return listTasks(*makeBackgroundSession());
}

const char* taskStateName(const net::URLSessionTask& task) {
  switch (task.pendingEnd()) {
    case net::URLSessionTask::PendingEnd::failed:
      return "failed";
    case net::URLSessionTask::PendingEnd::finished:
      return "finished";
    case net::URLSessionTask::PendingEnd::none:
      break;
  }
  if (auto transfer = task.transferState()) {
    if (transfer->activity == net::DownloadTaskState::Activity::queued) return "queued";
    if (transfer->activity == net::DownloadTaskState::Activity::retrying) return "retrying";
  }
  return task.state() == net::URLSessionTask::State::suspended ? "paused" : "running";
}

// --- search ------------------------------------------------------------------------------------

int runSearch(const Arguments& arguments) {
  std::string term;
  for (const auto& word : arguments.operands)
    term += (term.empty() ? "" : " ") + word;
  if (term.empty()) return usageError("search", "a search term is needed");
  auto url = KQSearchViewController::urlForQuery(term);
  if (!url) return fail("search", "TIDEWELL_SEARCH_HOST does not make a URL");

  CommandSession session(KQSearchViewController::makeSearchSession());
  auto reply = std::make_shared<std::optional<KQSearchViewController::SearchAnswer>>();
  auto task = session->dataTaskWithURL(*url, [reply](auto data, auto response, auto error) {
    auto read = KQSearchViewController::readSearchAnswer(data, response, error);
    foundation::dispatch_async(foundation::dispatch_get_main_queue(),
                               [reply, read = std::move(read)] { *reply = read; });
  });
  task->resume();
  // The session's own limits end the request; this only guards against a lost handler.
  foundation::MainQueue::shared().runUntil([&] { return reply->has_value(); }, milliseconds(120000));
  const auto& answer = *reply;
  if (!answer) return fail("search", "no answer from the directory");
  if (answer->error) return fail("search", answer->error->localizedDescription());
  if (!answer->results) return fail("search", "the directory's answer holds no results");
  for (const auto& record : *answer->results)
    printLine(foundation::makeObject({{"name", optionalString(record->stringForKey("collectionName"))},
                                      {"author", optionalString(record->stringForKey("artistName"))},
                                      {"feedUrl", optionalString(record->stringForKey("feedUrl"))},
                                      {"record", record}}));
  return 0;
}

// --- episodes ----------------------------------------------------------------------------------

class ItemCollector : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    items.push_back(item);
  }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& failure) override {
    error = failure;
  }
  std::vector<feed::FeedItemRef> items;
  foundation::ErrorRef error;
};

// The feed URL of the followed podcast that `given` names (URLs equal as the library compares
// them), as it was followed, so that its kept copy is the one the refresh keeps; the exit status
// after a failure was printed otherwise.
std::variant<foundation::URLRef, int> followedFeedURL(const std::string& given) {
  auto url = foundation::URL::URLWithString(given);
  if (!url || !isUsableFeedURL(*url))
    return usageError("episodes", "--podcast takes a feed URL (http, https or feed:): " + given);
  std::string note;
  auto podcasts = Library::readFollowed(&note);
  if (!note.empty()) std::fprintf(stderr, "tidewell episodes: %s\n", note.c_str());
  if (!podcasts) return fail("episodes", podcasts.error()->localizedDescription());
  std::string key = Library::keyForFeedURL(*url);
  for (const auto& podcast : *podcasts) {
    auto followed = foundation::URL::URLWithString(podcast.feedURL);
    if (followed && Library::keyForFeedURL(*followed) == key) return followed;
  }
  return fail("episodes", "not a followed podcast: " + given + " (tidewell follow URL follows it)");
}

// The listening state of a list's items, read in one snapshot of the library (read-only: the
// command writes nothing). `identities` by the items' positions; `readable` false when the library
// could not be read, which standard error said.
struct EpisodeListening {
  std::vector<std::optional<listening::EpisodeIdentity>> identities;
  std::map<listening::EpisodeIdentity, listening::ListeningState> states;
  bool readable = true;
};

EpisodeListening readEpisodeListening(const foundation::URL& feedURL,
                                      const std::vector<feed::FeedItemRef>& items, KQViewController& store) {
  EpisodeListening listening;
  std::vector<listening::EpisodeIdentity> known;
  for (const auto& item : items) {
    auto mediaURL = store.urlForFeedItem(item);
    IndexedEpisode indexed = indexedEpisodeForItem(item);
    auto identity = listening::EpisodeIdentity::of(
        {feedURL.absoluteString(), indexed.guid,
         mediaURL ? std::optional<std::string>(mediaURL->absoluteString()) : std::nullopt});
    if (identity) known.push_back(*identity);
    listening.identities.push_back(std::move(identity));
  }
  auto library = Library::openForReading();
  auto states = library && *library ? (*library)->listeningStates(known)
                                    : foundation::Result<decltype(listening.states)>(listening.states);
  if (!library || !states) {
    const auto& error = library ? states.error() : library.error();
    commandoutput::note("episodes", "the listening state cannot be read: " + error->localizedDescription());
    listening.readable = false;
  } else {
    listening.states = std::move(*states);
  }
  return listening;
}

// "played", "position" (seconds, 0 when not started) and "duration" (the player's, else the
// feed's; null when neither says), all null when the library could not be read.
void addListeningMembers(foundation::Value::Members& line, const EpisodeListening& listening,
                         std::size_t index, const feed::FeedItemRef& item) {
  const auto& identity = listening.identities[index];
  auto state = identity ? listening.states.find(*identity) : listening.states.end();
  bool hasState = state != listening.states.end();
  std::optional<double> duration = hasState ? state->second.duration : std::nullopt;
  if (!duration && item->duration)
    if (auto seconds = durationSeconds(*item->duration)) duration = static_cast<double>(*seconds);
  if (!listening.readable) {
    line.emplace_back("played", Value::null());
    line.emplace_back("position", Value::null());
  } else {
    line.emplace_back("played", Value::boolean(hasState && state->second.played));
    line.emplace_back("position", Value::real(hasState ? state->second.position : 0));
  }
  line.emplace_back("duration", duration ? Value::real(*duration) : Value::null());
}

int runEpisodes(const Arguments& arguments) {
  if (!arguments.operands.empty()) return usageError("episodes", "no operands are taken");
  foundation::URLRef feedURL;
  if (auto given = arguments.values.find("--podcast"); given != arguments.values.end()) {
    auto followed = followedFeedURL(given->second);
    if (const int* status = std::get_if<int>(&followed)) return *status;
    feedURL = std::get<foundation::URLRef>(followed);
  } else {
    Record podcast = foundation::UserDefaults::standardUserDefaults()->objectForKey(kPodcastKey);
    if (!podcast || !podcast->isObject())
      return fail("episodes", "no podcast chosen yet: choose one in the application (/ searches)");
    auto feedURLString = podcast->stringForKey("feedUrl");
    feedURL = feedURLString ? foundation::URL::URLWithString(*feedURLString) : nullptr;
    if (!feedURL || !isUsableFeedURL(*feedURL))
      return fail("episodes", "the chosen podcast has no usable feed URL");
  }

  auto collector = std::make_shared<ItemCollector>();
  auto parser = feed::FeedParser::create(*feedURL);
  parser->setFeedParseType(feed::FeedParseType::full);
  // Its lines print no description: a feed of many items would otherwise hold them all.
  parser->setItemFields(feed::FeedItemFields::withoutDescriptions);
  parser->setDelegate(collector);
  bool parsed = false;
  if (arguments.options.count("--refresh")) {
    parsed = parser->parse();
    // For the person at the terminal (not the JSON lines): the screen's date, in local time.
    if (parsed && parser->sourceOfLastParse() == feed::FeedSource::keptCopy && parser->keptCopyDate())
      std::fprintf(stderr, "tidewell episodes: offline: showing the copy of %s\n",
                   shortLocalDateText(*parser->keptCopyDate()).c_str());
  } else {
    // The copy the last load kept, under the address that load used.
    if (!parser->hasKeptCopy())
      return fail("episodes", "no kept copy of the feed yet: run 'tidewell episodes --refresh'");
    parsed = parser->parseKeptCopy();
  }
  parser->setDelegate({});
  if (!parsed) {
    std::string reason = collector->error ? collector->error->localizedDescription() : "unknown error";
    return fail("episodes", "could not load the feed: " + reason);
  }

  auto tasks = listTasksIfAny();
  if (!tasks) return fail("episodes", "the transfer service did not answer");
  std::map<std::string, std::shared_ptr<net::URLSessionDownloadTask>> tasksByURL;
  for (const auto& task : *tasks)
    if (const auto& url = task->originalRequest().URL)
      tasksByURL.emplace(MediaURLIndex::keyForURL(*url), task);

  auto store = KQViewController::create();
  EpisodeListening listening = readEpisodeListening(*feedURL, collector->items, *store);
  for (std::size_t index = 0; index < collector->items.size(); ++index) {
    const feed::FeedItemRef& item = collector->items[index];
    auto mediaURL = store->urlForFeedItem(item);
    foundation::Value::Members line{
        {"title", optionalString(item->title)},
        {"date", item->date ? Value::string(item->date->iso8601()) : Value::null()},
        {"url", mediaURL ? Value::string(mediaURL->absoluteString()) : Value::null()},
    };
    addListeningMembers(line, listening, index, item);
    Record state = Value::null();
    if (mediaURL) {
      auto file = store->storedEpisodeURLForURL(*mediaURL);
      auto task = tasksByURL.find(MediaURLIndex::keyForURL(*mediaURL));
      if (file) {
        state = Value::string("stored");
        line.emplace_back("path", Value::string(file->fileSystemPath()));
      } else if (task != tasksByURL.end() &&
                 task->second->pendingEnd() == net::URLSessionTask::PendingEnd::failed) {
        state = Value::string("failed");
        if (auto failure = task->second->takenFailure())
          line.emplace_back("error", Value::string(plainReasonForError(failure->error)));
      } else if (task != tasksByURL.end()) {
        state = Value::string("downloading");
        line.emplace_back("written", Value::integer(task->second->countOfBytesReceived()));
        line.emplace_back("expected", Value::integer(task->second->countOfBytesExpectedToReceive()));
        // Waiting for room or for Episodes, as the row's "paused: ..." says.
        if (task->second->state() == net::URLSessionTask::State::suspended)
          line.emplace_back("paused", Value::boolean(true));
      }
    }
    line.insert(line.begin() + 3, {"state", state});
    printLine(Value::object(std::move(line)));
  }
  return 0;
}

// --- downloads ---------------------------------------------------------------------------------

int runDownloads(const Arguments& arguments) {
  if (!arguments.operands.empty()) return usageError("downloads", "no operands are taken");
  auto tasks = listTasksIfAny();
  if (!tasks) return fail("downloads", "the transfer service did not answer");
  for (const auto& task : *tasks) {
    const auto& url = task->originalRequest().URL;
    const char* state = taskStateName(*task);
    foundation::Value::Members line{{"url", url ? Value::string(url->absoluteString()) : Value::null()},
                                    {"state", Value::string(state)},
                                    {"written", Value::integer(task->countOfBytesReceived())},
                                    {"expected", Value::integer(task->countOfBytesExpectedToReceive())}};
    // A retry says what the row says: the seconds left (rounded up) and the last failure's cause.
    if (auto transfer = task->transferState(); transfer && std::string_view(state) == "retrying") {
      auto left =
          std::chrono::ceil<std::chrono::seconds>(transfer->nextAttempt - std::chrono::steady_clock::now());
      line.emplace_back("retryIn", Value::integer(std::max<std::int64_t>(left.count(), 0)));
      line.emplace_back("reason", transfer->lastError
                                      ? Value::string(plainReasonForError(transfer->lastError))
                                      : Value::null());
    }
    if (auto failure = task->takenFailure())
      line.emplace_back("error", Value::string(plainReasonForError(failure->error)));
    printLine(Value::object(std::move(line)));
  }
  return 0;
}

// --- download ----------------------------------------------------------------------------------

// The delegate of `download --wait`: the episode list's own finish handling stores each file
// (status check, move under the file rule, a pause when Episodes cannot take it) and records what
// became of it in the list's episode states, which the command reads.
class WaitingDelegate : public net::URLSessionDownloadDelegate {
 public:
  explicit WaitingDelegate(std::shared_ptr<KQViewController> store) : store_(std::move(store)) {}

  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>& session,
                                          const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                          std::int64_t bytesWritten, std::int64_t written,
                                          std::int64_t expected) override {
    store_->URLSessionDownloadTaskDidWriteData(session, task, bytesWritten, written, expected);
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>& session,
      const std::shared_ptr<net::URLSessionDownloadTask>& task, const foundation::URL& location) override {
    store_->URLSessionDownloadTaskDidFinishDownloadingToURL(session, task, location);
  }
  void URLSessionDownloadTaskDidPauseWithReason(const std::shared_ptr<net::URLSession>& session,
                                                const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                                const foundation::ErrorRef& reason) override {
    store_->URLSessionDownloadTaskDidPauseWithReason(session, task, reason);
  }
  void URLSessionDownloadTaskDidChangeState(const std::shared_ptr<net::URLSession>& session,
                                            const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                            const net::DownloadTaskState& state) override {
    store_->URLSessionDownloadTaskDidChangeState(session, task, state);
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>& session,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override {
    store_->URLSessionTaskDidCompleteWithError(session, task, error);
  }

 private:
  std::shared_ptr<KQViewController> store_;
};

// One file of `download --wait`.
struct Transfer {
  foundation::URLRef url;
  std::string path;  // where the episode is stored
};

std::string megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

// "2/3 stored  38 %  1.2/3.1 MB" for the files still under way, on one line.
std::string progressLine(const std::vector<Transfer>& transfers, const EpisodeStateModel& states) {
  std::size_t ended = 0;
  std::int64_t written = 0, expected = 0;
  bool sizeKnown = true;
  std::optional<std::string> pause;
  for (const auto& transfer : transfers) {
    auto state = states.transfer(*transfer.url);
    if (state && state->ended) {
      ++ended;
      continue;
    }
    written += state ? state->written : 0;
    if (state && state->expected > 0)
      expected += state->expected;
    else
      sizeKnown = false;
    if (state && state->pauseReason) pause = state->pauseReason;
  }
  std::string line = std::to_string(ended) + "/" + std::to_string(transfers.size()) + " done  ";
  if (sizeKnown && expected > 0)
    line += std::to_string(written * 100 / expected) + " %  " + megabytes(written) + "/" +
            megabytes(expected) + " MB";
  else
    line += megabytes(written) + " MB";
  if (pause) line += "  paused: " + *pause;
  return line;
}

// The operands as media URLs; nullopt after a usage error (none, or one that is not http or https).
std::optional<std::vector<foundation::URLRef>> readMediaURLs(std::string_view command,
                                                             const Arguments& arguments) {
  return commandoutput::mediaURLs(command, arguments.operands);
}

// --- cancel, pause, resume ---------------------------------------------------------------------

// Cancels, pauses or resumes the session's downloads of the URLs, whichever process started
// them: {"url": s, "state": "cancelled" | "paused" | "resumed"}, or {"url": s, "state": null,
// "error": "no download of this URL"} (exit 1).
int runTaskCommand(std::string_view command, const Arguments& arguments) {
  auto urls = readMediaURLs(command, arguments);
  if (!urls) return 2;
  auto session = makeBackgroundSession();
  auto tasks = listTasks(*session);
  if (!tasks) return fail(command, "the transfer service did not answer");
  int status = 0;
  for (const auto& url : *urls) {
    const char* done = command == "cancel" ? "cancelled" : command == "pause" ? "paused" : "resumed";
    bool found = false;
    for (const auto& task : *tasks) {
      const auto& taskURL = task->originalRequest().URL;
      // A held end (a finished file or a failure) is the application's to take, not to change.
      if (!taskURL || !taskURL->isEqual(*url) || task->pendingEnd() != net::URLSessionTask::PendingEnd::none)
        continue;
      found = true;
      if (command == "cancel")
        task->cancel();
      else if (command == "pause")
        task->suspend();
      else
        task->resume();
    }
    if (found) {
      printLine(foundation::makeObject(
          {{"url", Value::string(url->absoluteString())}, {"state", Value::string(done)}}));
    } else {
      status = 1;
      printLine(foundation::makeObject({{"url", Value::string(url->absoluteString())},
                                        {"state", Value::null()},
                                        {"error", Value::string("no download of this URL")}}));
    }
  }
  // A second listing comes after the messages above went out on the same line.
  if (!listTasks(*session)) return fail(command, "the transfer service did not answer");
  return status;
}

// --- download ----------------------------------------------------------------------------------

int runDownload(const Arguments& arguments) {
  auto read = readMediaURLs("download", arguments);
  if (!read) return 2;
  const std::vector<foundation::URLRef>& urls = *read;
  auto store = KQViewController::create();
  bool wait = arguments.options.count("--wait") > 0;
  auto delegate = wait ? std::make_shared<WaitingDelegate>(store) : nullptr;
  auto session = makeBackgroundSession(delegate);
  EpisodeStateModel& states = store->episodeStates();

  // A finished file that the service kept (Episodes could not take it) is offered again at the
  // connection, before the task list: stored now, it is not fetched again. (A task the service
  // still holds takes a second request of its URL over.)
  if (wait && !listTasks(*session)) return fail("download", "the transfer service did not answer");
  std::vector<Transfer> transfers;
  std::vector<std::shared_ptr<net::URLSessionDownloadTask>> tasks;
  for (const auto& url : urls) {
    auto file = store->URLForEpisodeWithName(episodeFileNameForURL(*url));
    transfers.push_back({url, file ? file->fileSystemPath() : ""});
    auto known = states.transfer(*url);
    if (known && known->ended == EpisodeStateModel::Outcome::stored) continue;
    // A paused one stays paused until it moves; an older failure is tried again.
    if (!known || known->ended) states.apply(*url, EpisodeStateModel::Change::started());
    auto task = session->downloadTaskWithURL(*url);
    if (!task) return fail("download", "the session made no task for " + url->absoluteString());
    tasks.push_back(task);
  }
  for (const auto& task : tasks)
    task->resume();
  // The task list comes after the service's welcome: the line is open and the tasks are sent.
  if (!listTasks(*session)) return fail("download", "the transfer service did not answer");
  if (!wait) {
    for (const auto& transfer : transfers)
      printLine(foundation::makeObject({{"url", Value::string(transfer.url->absoluteString())},
                                        {"state", Value::string("queued")},
                                        {"path", Value::string(transfer.path)}}));
    return 0;
  }

  bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::vector<bool> reported(transfers.size(), false);
  std::size_t reportedCount = 0;
  bool failed = false;
  auto report = [&] {
    for (std::size_t index = 0; index < transfers.size(); ++index) {
      const Transfer& transfer = transfers[index];
      auto state = states.transfer(*transfer.url);
      // A file that Episodes cannot take waits for someone to mend the folder, and one the user
      // paused for a resume: the wait ends.
      bool paused = state && !state->ended && (state->cannotStore || state->suspended);
      if (reported[index] || !state || !(state->ended || paused)) continue;
      reported[index] = true;
      ++reportedCount;
      bool stored = !paused && *state->ended == EpisodeStateModel::Outcome::stored;
      const char* outcome = stored ? "stored" : paused ? "paused" : "failed";
      const std::string error = !paused            ? state->failure
                                : state->suspended ? std::string("paused by the user")
                                                   : *state->pauseReason;
      failed = failed || !stored;
      const std::string& url = transfer.url->absoluteString();
      if (terminal) {
        std::printf("\r\033[K%s %s%s%s\n", outcome, url.c_str(), stored ? " -> " : ": ",
                    stored ? transfer.path.c_str() : error.c_str());
      } else {
        foundation::Value::Members line{{"url", Value::string(url)}, {"state", Value::string(outcome)}};
        if (stored)
          line.emplace_back("path", Value::string(transfer.path));
        else
          line.emplace_back("error", Value::string(error));
        printLine(Value::object(std::move(line)));
      }
    }
    if (terminal && reportedCount < transfers.size())
      std::printf("\r\033[K%s", progressLine(transfers, states).c_str());
    std::fflush(stdout);
    return reportedCount == transfers.size();
  };
  // The service retries and pauses as long as it must; the wait ends with the last file.
  while (!foundation::MainQueue::shared().runUntil(report, milliseconds(250))) {
  }
  return failed ? 1 : 0;
}

}  // namespace

bool isScriptCommand(std::string_view command) {
  for (const char* name : kNames)
    if (command == name) return true;
  return false;
}

int runScriptCommand(int argc, char** argv) {
  std::string_view command = argc > 0 && argv[0] ? argv[0] : "";
  std::size_t index = 0;
  while (index < std::size(kNames) && command != kNames[index])
    ++index;
  if (index == std::size(kNames)) return usageError(command, "unknown command");
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i] ? argv[i] : "";
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kHelp[index], stdout);
      return 0;
    }
  }
  std::set<std::string> known;
  std::set<std::string> withValue;
  if (command == "episodes") known = {"--refresh"};
  if (command == "episodes") withValue = {"--podcast"};
  if (command == "download") known = {"--wait"};
  int status = 2;
  auto arguments = readArguments(command, argc, argv, known, &status, withValue);
  if (!arguments) return status;
  // A download says what became of each file in its own plain lines; the service's and the
  // finish handling's log lines, with their domains and codes, go to the log file only.
  if (command == "download") foundation::Log::setMirrorToStandardError(false);
  if (command == "search") return runSearch(*arguments);
  if (command == "episodes") return runEpisodes(*arguments);
  if (command == "download") return runDownload(*arguments);
  if (command == "downloads") return runDownloads(*arguments);
  return runTaskCommand(command, *arguments);
}
