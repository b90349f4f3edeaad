/*
 * Runs the `mark` and `queue` commands. runListeningCommand sorts the arguments into options and
 * operands, then runMark and runQueue check the operands and parse the URLs before a library is
 * opened, so a usage error ends without one. The writing commands work in two passes: the first
 * matches each URL to followed episodes or queue entries and reports those without a match, and
 * the second changes the library only when the first matched them all. The passes are joined by
 * position: entry i of the matches belongs to URL i. The run functions return the command's exit
 * status.
 */
#include "ListeningCommands.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "Library.h"
#include "Listening.h"
#include "MediaURLIndex.h"
#include "foundation/Dispatch.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace {

using commandoutput::fail;
using commandoutput::optionalString;
using commandoutput::printLine;
using commandoutput::usageError;
using foundation::Value;

constexpr const char* kMarkHelp =
    "Usage: tidewell mark played|unplayed URL...\n"
    "\n"
    "Marks the episodes of the media URLs (as `tidewell episodes` prints them) played or unplayed,\n"
    "in every followed podcast that holds them; either way the next play starts at the beginning.\n"
    "Prints {\"url\": s, \"podcast\": s, \"played\": b} for each episode marked. The change is kept\n"
    "for sync as an episode action (a play to the end when the duration is known, else none;\n"
    "\"new\" for unplayed). A URL that no followed podcast holds is named on standard error and\n"
    "nothing is marked.\n"
    "Exit status: 0 all marked, 1 an unknown URL or the library failed, 2 usage error.\n";

// The keys and state words promised here are written out again in runQueueList, runQueueAdd and
// runQueueRemove, so a change on one side has to be made on the other.
constexpr const char* kQueueHelp =
    "Usage: tidewell queue [list]\n"
    "       tidewell queue add URL...\n"
    "       tidewell queue remove URL...\n"
    "\n"
    "The queue (Up next), kept in the library: list prints its entries in order, one JSON object\n"
    "each, {\"url\": s, \"title\": s|null, \"podcast\": s}, and writes nothing. add puts the episodes\n"
    "of the media URLs (of followed podcasts, as `tidewell episodes` prints them) at its end,\n"
    "printing {\"url\": s, \"podcast\": s, \"state\": \"queued\"|\"already queued\"} (one already\n"
    "queued keeps its place); remove takes them out, printing {\"url\": s, \"state\": \"removed\"}.\n"
    "A URL that is unknown (add) or not queued (remove) is named on standard error and nothing\n"
    "changes.\n"
    "Exit status: 0 done, 1 an unknown or unqueued URL or the library failed, 2 usage error.\n";

// The indexed episodes of each URL, by position; nullopt after a failure was printed (an unknown
// URL, each named, or the library's error) with its status in `status`.
std::optional<std::vector<std::vector<KnownEpisode>>> knownEpisodes(
    std::string_view command, Library& library, const std::vector<foundation::URLRef>& urls, int* status) {
  std::vector<std::vector<KnownEpisode>> known;
  bool unknown = false;
  for (const auto& url : urls) {
    auto episodes = library.episodesWithMediaURL(*url);
    if (!episodes) {
      *status = fail(command, episodes.error()->localizedDescription());
      return std::nullopt;
    }
    // An unknown URL does not stop the loop, so one run names them all: of three URLs with two
    // unknown, two are named and then "nothing was changed" follows. A library error, above, ends
    // the loop at once.
    if (episodes->empty()) {
      fail(command, "not an episode of a followed podcast: " + url->absoluteString() +
                        " (tidewell episodes --podcast FEED lists them)");
      unknown = true;
    }
    // An empty list is pushed too, which keeps the positions in step with `urls`. It never reaches
    // a caller, since `unknown` is set by then, and so a caller may take front() of each list.
    known.push_back(std::move(*episodes));
  }
  if (unknown) {
    *status = fail(command, "nothing was changed");
    return std::nullopt;
  }
  return known;
}

// Hands the episodes of all the URLs to the library in one call and prints only after that call
// succeeded. The test for no operands has to come first, because operands[0] needs one.
int runMark(const std::vector<std::string>& operands) {
  if (operands.empty() || (operands[0] != "played" && operands[0] != "unplayed"))
    return usageError("mark", "say 'played' or 'unplayed' first");
  bool played = operands[0] == "played";
  auto urls =
      commandoutput::mediaURLs("mark", std::vector<std::string>(operands.begin() + 1, operands.end()));
  if (!urls) return 2;
  auto library = Library::open();
  if (!library) return fail("mark", library.error()->localizedDescription());
  int status = 0;
  auto known = knownEpisodes("mark", **library, *urls, &status);
  if (!known) return status;
  // The nested lists become two flat ones of equal length, as markPlayed pairs durations with
  // episodes by position. If the first URL matched two episodes and the second one, there are
  // three refs and three durations; an unknown duration is pushed as nullopt, because leaving it
  // out would shift those after it.
  std::vector<listening::EpisodeRef> refs;
  std::vector<std::optional<double>> durations;
  for (const auto& episodes : *known)
    for (const auto& episode : episodes) {
      refs.push_back(episode.ref());
      durations.push_back(episode.episode.duration ? std::optional<double>(*episode.episode.duration)
                                                   : std::nullopt);
    }
  if (auto error = played ? (*library)->markPlayed(refs, durations) : (*library)->markUnplayed(refs))
    return fail("mark", error->localizedDescription());
  // One line for each episode, not for each URL: a URL that matched two episodes gives two lines.
  for (std::size_t i = 0; i < urls->size(); ++i)
    for (const auto& episode : (*known)[i])
      printLine(foundation::makeObject({{"url", Value::string((*urls)[i]->absoluteString())},
                                        {"podcast", Value::string(episode.feedURL)},
                                        {"played", Value::boolean(played)}}));
  return 0;
}

int runQueueList() {
  auto library = Library::openForReading();
  if (!library) return fail("queue", library.error()->localizedDescription());
  // Opening for reading can succeed and still give no library. The queue then counts as empty:
  // nothing is printed and the status is 0.
  if (!*library) return 0;
  auto entries = (*library)->queue();
  if (!entries) return fail("queue", entries.error()->localizedDescription());
  for (const auto& entry : *entries)
    printLine(foundation::makeObject({{"url", Value::string(entry.mediaURL)},
                                      {"title", optionalString(entry.title)},
                                      {"podcast", Value::string(entry.feedURL)}}));
  return 0;
}

// Enqueues one URL after another, so new entries stand in the order of the operands. A URL given
// twice prints "queued" the first time and "already queued" the second.
int runQueueAdd(const std::vector<foundation::URLRef>& urls) {
  auto library = Library::open();
  if (!library) return fail("queue", library.error()->localizedDescription());
  int status = 0;
  auto known = knownEpisodes("queue", **library, urls, &status);
  if (!known) return status;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // An episode that more than one followed podcast holds is queued once, as the first one's.
    const KnownEpisode& episode = (*known)[i].front();
    auto added = (*library)->enqueue(episode.ref(), episode.episode.title);
    if (!added) return fail("queue", added.error()->localizedDescription());
    printLine(foundation::makeObject({{"url", Value::string(urls[i]->absoluteString())},
                                      {"podcast", Value::string(episode.feedURL)},
                                      {"state", Value::string(*added ? "queued" : "already queued")}}));
  }
  return 0;
}

// Looks the URLs up in the queue itself and not among the followed podcasts, so an entry need not
// belong to a followed podcast to be taken out.
int runQueueRemove(const std::vector<foundation::URLRef>& urls) {
  auto library = Library::open();
  if (!library) return fail("queue", library.error()->localizedDescription());
  auto entries = (*library)->queue();
  if (!entries) return fail("queue", entries.error()->localizedDescription());
  // Every URL is found first, so that one not queued changes nothing.
  std::vector<std::vector<listening::EpisodeIdentity>> found;
  bool missing = false;
  for (const auto& url : urls) {
    std::string key = MediaURLIndex::keyForURL(*url);
    std::vector<listening::EpisodeIdentity> identities;
    for (const auto& entry : *entries) {
      // A queued text that does not parse as a URL matches nothing. The scan goes on after a
      // match, since the queue tells episodes apart by feed and episode key, so one media URL can
      // stand in it more than once.
      auto queued = foundation::URL::URLWithString(entry.mediaURL);
      if (queued && MediaURLIndex::keyForURL(*queued) == key) identities.push_back(entry.identity);
    }
    if (identities.empty()) {
      fail("queue", "not in the queue: " + url->absoluteString());
      missing = true;
    }
    found.push_back(std::move(identities));
  }
  if (missing) return fail("queue", "nothing was changed");
  // `!removed` tests for a failed call, not for the answer false. A URL given twice is therefore
  // printed as removed twice, though its entry is already gone at the second dequeue.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    for (const auto& identity : found[i])
      if (auto removed = (*library)->dequeue(identity); !removed)
        return fail("queue", removed.error()->localizedDescription());
    printLine(foundation::makeObject(
        {{"url", Value::string(urls[i]->absoluteString())}, {"state", Value::string("removed")}}));
  }
  return 0;
}

int runQueue(const std::vector<std::string>& operands) {
  std::string action = operands.empty() ? "list" : operands[0];
  // Without operands the range runs from end to end, since begin() + 1 would lie past the end of
  // an empty vector.
  std::vector<std::string> rest(operands.empty() ? operands.end() : operands.begin() + 1, operands.end());
  if (action == "list") {
    if (!rest.empty()) return usageError("queue", "list takes no operands");
    return runQueueList();
  }
  // Checked before the URLs are parsed, so a misspelt action is reported as such whatever follows
  // it.
  if (action != "add" && action != "remove") return usageError("queue", "unknown action " + action);
  auto urls = commandoutput::mediaURLs("queue", rest);
  if (!urls) return 2;
  return action == "add" ? runQueueAdd(*urls) : runQueueRemove(*urls);
}

}  // namespace

bool isListeningCommand(std::string_view command) {
  return command == "mark" || command == "queue";
}

// Reads the arguments from left to right, and the first one that settles the outcome ends the run:
// `mark --help --x` prints the help, while `mark --x --help` is a usage error. Options may stand
// after operands.
int runListeningCommand(int argc, char** argv) {
  foundation::assertMainThread();
  std::string_view name = argc > 0 && argv[0] ? argv[0] : "";
  if (!isListeningCommand(name)) return usageError(name, "unknown command");
  std::vector<std::string> operands;
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] ? argv[i] : "";
    // Only the first `--` is dropped; after it everything is an operand, a second `--` included. A
    // lone `-` is an operand as well, through the length test below.
    if (!operandsOnly && argument == "--") {
      operandsOnly = true;
    } else if (!operandsOnly && (argument == "--help" || argument == "-h")) {
      std::fputs(name == "mark" ? kMarkHelp : kQueueHelp, stdout);
      return 0;
    } else if (!operandsOnly && argument.size() > 1 && argument[0] == '-') {
      return usageError(name, "unknown option " + argument);
    } else {
      operands.push_back(argument);
    }
  }
  return name == "mark" ? runMark(operands) : runQueue(operands);
}
