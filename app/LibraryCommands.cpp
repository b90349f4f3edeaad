/*
 * Runs the terminal commands that list, follow, unfollow, import, export and refresh podcasts. One
 * table holds the commands' names, help texts and argument shapes; runLibraryCommand parses the
 * arguments against it and calls the handler, whose return value is the exit status. Listing and
 * exporting go through the read-only path and write nothing, while the other handlers open the
 * library for writing. Handlers check their operands before opening it, so a usage error leaves
 * the disk untouched. A failure of one feed is remembered in the status while the loop goes on,
 * but a failure of the library ends the command.
 */
#include "LibraryCommands.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppShared.h"
#include "CommandOutput.h"
#include "EpisodeText.h"
#include "Library.h"
#include "LibraryModel.h"
#include "LibraryRefresh.h"
#include "ScriptCommands.h"
#include "feed/FeedParser.h"
#include "feed/OPML.h"
#include "foundation/Dispatch.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Posix.h"
#include "foundation/Value.h"

namespace {

using foundation::Record;
using foundation::Value;

// What the argument parser needs to know about a command. The trailing default lets table entries
// leave the option out.
struct Command {
  const char* name;
  const char* help;
  // When false, any operand is a usage error. How many operands are needed is checked by the
  // handler: at least one URL for follow and unfollow, exactly one file for import.
  bool takesOperands;
  // Null when there is none, so it must be tested before it is compared with a string.
  const char* option = nullptr;  // the one option it takes, if any
};

// Both isLibraryCommand and runLibraryCommand search this table. A name added here also needs its
// own branch at the end of runLibraryCommand, where a name not tested for runs import.
const Command kCommands[] = {
    {"podcasts",
     "Usage: tidewell podcasts\n"
     "\n"
     "Prints the followed podcasts in the order they were followed, one JSON object each:\n"
     "  {\"title\": s, \"author\": s|null, \"feedUrl\": s, \"new\": n, \"latestEpisode\": s|null,\n"
     "   \"lastFailure\": s|null}\n"
     "latestEpisode is the date of its newest episode (UTC, YYYY-MM-DDTHH:MM:SSZ); lastFailure what\n"
     "went wrong at its last load. Nothing is written; a library that cannot be read is listed from\n"
     "its OPML copy, which standard error says.\n"
     "Exit status: 0 listed (maybe none), 1 the library could not be read, 2 usage error.\n",
     false},
    {"follow",
     "Usage: tidewell follow URL...\n"
     "\n"
     "Follows the podcasts of the feed URLs (http, https or feed:): each feed is loaded once, and\n"
     "its title and author make the podcast's record. A feed already followed keeps its record and\n"
     "is not loaded. Prints {\"feedUrl\": s, \"title\": s|null, \"state\": \"followed\"|\"already "
     "followed\"}\n"
     "for each; a feed that cannot be loaded is not followed and says why on standard error.\n"
     "Exit status: 0 all followed, 1 a feed or the library failed, 2 usage error (no URL, or one\n"
     "that is not a feed URL).\n",
     true},
    {"unfollow",
     "Usage: tidewell unfollow URL...\n"
     "\n"
     "Stops following the podcasts of the feed URLs; their downloaded episodes are kept. Prints\n"
     "{\"feedUrl\": s, \"state\": \"unfollowed\"} for each; one that was not followed says so on\n"
     "standard error.\n"
     "Exit status: 0 all unfollowed, 1 one was not followed or the library failed, 2 usage error.\n",
     true},
    {"import",
     "Usage: tidewell import FILE\n"
     "\n"
     "Follows every feed an OPML file names (any outline with xmlUrl or url, at any depth), without\n"
     "loading them. Prints {\"feedUrl\": s, \"title\": s, \"state\": \"followed\"|\"already followed\"} for\n"
     "each. A file that is refused (not OPML, entities, over 16 MiB or 10,000 outlines, an address\n"
     "that is not http or https) follows nothing. The next refresh loads them; their feeds give the\n"
     "names an outline lacks (the title when it has none, the author).\n"
     "Exit status: 0 imported, 1 the file was refused or the library failed, 2 usage error.\n",
     true},
    {"export",
     "Usage: tidewell export\n"
     "\n"
     "Prints the followed podcasts as OPML 2.0, one <outline type=\"rss\"> each. Nothing is written.\n"
     "Exit status: 0 exported, 1 the library could not be read, 2 usage error.\n",
     false},
    {"refresh",
     "Usage: tidewell refresh [--download-new]\n"
     "\n"
     "Loads every followed podcast again (at most 8 at once, 2 per host; a feed that did not change\n"
     "answers 304 and its kept copy is read) and records its new episodes, latest episode date and\n"
     "failure. Prints, as each podcast ends,\n"
     "  {\"feedUrl\": s, \"title\": s, \"new\": n, \"failure\": s|null}\n"
     "where new counts the episodes this refresh found. With --download-new each new episode is\n"
     "then handed to the transfer service as `tidewell download URL...` does, which prints its own\n"
     "lines after. \"Refreshing 37/120\" goes to standard error when it is a terminal.\n"
     "Exit status: 0 all refreshed, 1 a load or the library failed, 2 usage error.\n",
     false, "--download-new"},
};

using commandoutput::fail;
using commandoutput::optionalString;
using commandoutput::printLine;
using commandoutput::usageError;

// --- podcasts, export --------------------------------------------------------------------------

foundation::Result<std::vector<FollowedPodcast>> readForCommand(std::string_view command) {
  // The note is printed before the result is looked at, so the user hears of an unreadable
  // database even when the OPML copy answers in its place and the command succeeds.
  std::string note;
  auto podcasts = Library::readFollowed(&note);
  if (!note.empty()) commandoutput::note(command, note);
  return podcasts;
}

// An empty library prints nothing and still exits with 0. Optional fields are printed as null, so
// each object has the same six keys.
int runPodcasts() {
  auto podcasts = readForCommand("podcasts");
  if (!podcasts) return fail("podcasts", podcasts.error()->localizedDescription());
  for (const auto& podcast : *podcasts) {
    printLine(foundation::makeObject(
        {{"title", Value::string(podcast.title())},
         {"author", optionalString(podcast.author())},
         {"feedUrl", Value::string(podcast.feedURL)},
         {"new", Value::integer(podcast.newCount)},
         {"latestEpisode",
          podcast.latestEpisodeDate ? Value::string(podcast.latestEpisodeDate->iso8601()) : Value::null()},
         {"lastFailure", optionalString(podcast.lastFailure)}}));
  }
  return 0;
}

// Builds the OPML from the podcasts just read. Library::exportOPML would need an open Library; the
// static function does not.
int runExport() {
  auto podcasts = readForCommand("export");
  if (!podcasts) return fail("export", podcasts.error()->localizedDescription());
  commandoutput::writeOutput(Library::opmlForPodcasts(*podcasts));
  return 0;
}

// --- follow ------------------------------------------------------------------------------------

std::vector<foundation::URLRef> feedURLsOf(std::string_view command, const std::vector<std::string>& operands,
                                           int* status) {
  // Answers either all the URLs with *status 0, or an empty list with the usage error's status.
  // Callers test the status first. Because one bad operand discards the whole list, `follow GOOD
  // BAD` follows neither.
  std::vector<foundation::URLRef> urls;
  if (operands.empty()) {
    *status = usageError(command, "no feed URL given");
    return {};
  }
  for (const auto& operand : operands) {
    auto url = foundation::URL::URLWithString(operand);
    if (!url || !isUsableFeedURL(*url)) {
      *status = usageError(command, "not a feed URL (http, https or feed:): " + operand);
      return {};
    }
    urls.push_back(url);
  }
  *status = 0;
  return urls;
}

int runFollow(const std::vector<std::string>& operands) {
  int status = 0;
  auto urls = feedURLsOf("follow", operands, &status);
  if (status) return status;
  auto library = Library::open();
  if (!library) return fail("follow", library.error()->localizedDescription());
  // Read once, before the loop, so that podcasts already followed are recognised without loading
  // their feeds.
  auto followed = (*library)->podcasts();
  if (!followed) return fail("follow", followed.error()->localizedDescription());
  for (const auto& url : urls) {
    if (const FollowedPodcast* known = followedPodcastForURL(*followed, *url)) {
      // Prints the URL as it was followed, which can be spelled differently from the operand, and
      // the title of the kept record.
      printLine(foundation::makeObject({{"feedUrl", Value::string(known->feedURL)},
                                        {"title", Value::string(known->title())},
                                        {"state", Value::string("already followed")}}));
      // The status is left alone: a failure of an earlier URL still decides the exit status.
      continue;
    }
    // The network is done with before the library's transaction begins.
    auto request = followRequestFromFeed(*url);
    if (!request) {
      // A feed that does not load costs only itself. The status stays at the failure through later
      // successes, so for three URLs of which the second fails, the first and third are followed
      // and the command still fails.
      status = fail("follow", url->absoluteString() +
                                  ": could not load the feed: " + request.error()->localizedDescription());
      continue;
    }
    // Each call is its own transaction, so podcasts followed earlier in the loop stay followed if
    // a later call fails. It can still answer false here, since the list above is older than the
    // loop: a URL given twice is new the first time and already followed the second.
    auto isNew = (*library)->follow(*request);
    if (!isNew) return fail("follow", isNew.error()->localizedDescription());
    printLine(
        foundation::makeObject({{"feedUrl", Value::string(url->absoluteString())},
                                {"title", optionalString(request->record->stringForKey("collectionName"))},
                                {"state", Value::string(*isNew ? "followed" : "already followed")}}));
  }
  return status;
}

// Removes one podcast per call. With `unfollow A A` the first A is removed and printed; the second
// is reported as not followed and makes the exit status a failure, though the removal stands.
int runUnfollow(const std::vector<std::string>& operands) {
  int status = 0;
  auto urls = feedURLsOf("unfollow", operands, &status);
  if (status) return status;
  auto library = Library::open();
  if (!library) return fail("unfollow", library.error()->localizedDescription());
  for (const auto& url : urls) {
    auto removed = (*library)->unfollow(*url);
    if (!removed) return fail("unfollow", removed.error()->localizedDescription());
    // False is not an error of the library, so the remaining URLs are still handled.
    if (!*removed) {
      status = fail("unfollow", "not followed: " + url->absoluteString());
      continue;
    }
    printLine(foundation::makeObject(
        {{"feedUrl", Value::string(url->absoluteString())}, {"state", Value::string("unfollowed")}}));
  }
  return status;
}

// --- import ------------------------------------------------------------------------------------

int runImport(const std::vector<std::string>& operands) {
  if (operands.size() != 1) return usageError("import", "one OPML file is taken");
  // One byte over the limit is read, so that readOPML refuses a file that is too large.
  auto bytes = foundation::readRegularFile(operands[0], feed::kMaxOPMLBytes + 1);
  if (!bytes)
    return fail("import", "cannot read " + operands[0] + ": " + bytes.error()->localizedDescription());
  // The whole file is parsed before the library is opened, so a refused file neither creates a
  // library nor changes one.
  auto outlines = feed::readOPML(*bytes);
  if (!outlines) return fail("import", operands[0] + ": " + outlines.error()->localizedDescription());
  std::vector<FollowRequest> requests;
  for (const auto& outline : *outlines)
    requests.push_back(Library::requestForOutline(outline));
  auto library = Library::open();
  if (!library) return fail("import", library.error()->localizedDescription());
  // One transaction for all outlines: on an error none of them is followed, and nothing has been
  // printed yet.
  auto added = (*library)->followAll(requests);
  if (!added) return fail("import", added.error()->localizedDescription());
  // The answers are in the order of the requests, which were made one per outline, so the same
  // index names the same feed in both lists.
  for (std::size_t i = 0; i < outlines->size(); ++i)
    printLine(
        foundation::makeObject({{"feedUrl", Value::string((*outlines)[i].feedURL)},
                                {"title", Value::string((*outlines)[i].title)},
                                {"state", Value::string((*added)[i] ? "followed" : "already followed")}}));
  return 0;
}

// --- refresh -----------------------------------------------------------------------------------

int runRefresh(bool downloadNew) {
  auto library = Library::open();
  if (!library) return fail("refresh", library.error()->localizedDescription());
  auto podcasts = (*library)->podcasts();
  if (!podcasts) return fail("refresh", podcasts.error()->localizedDescription());
  // The progress counter is for a person watching; with standard error sent to a file or pipe it
  // is left out.
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  bool failed = false;
  // Gathers copies of the media URLs across all podcasts, since the downloads start only after the
  // whole refresh.
  std::vector<std::string> newMedia;
  LibraryRefresh refresh;
  // The callback runs as each podcast ends, so lines appear in the order of finishing, not of
  // following. Its captured locals are read only after run has returned.
  auto results = refresh.run(**library, *podcasts, [&](const RefreshProgress& progress) {
    const RefreshResult& result = *progress.result;
    // A failed load does not stop the refresh or the later downloads; it only turns the exit
    // status into 1.
    if (result.failure) failed = true;
    for (const auto& episode : result.newEpisodes)
      if (episode.mediaURL) newMedia.push_back(*episode.mediaURL);
    // The count includes episodes without a media URL, which are not downloaded: 3 new episodes of
    // which one has no URL print as 3 and add 2 downloads.
    printLine(
        foundation::makeObject({{"feedUrl", Value::string(result.feedURL)},
                                {"title", Value::string(result.title)},
                                {"new", Value::integer(static_cast<std::int64_t>(result.newEpisodes.size()))},
                                {"failure", optionalString(result.failure)}}));
    // The carriage return goes back to the start of the line, so each count overwrites the last.
    if (terminal) std::fprintf(stderr, "\rRefreshing %zu/%zu", progress.done, progress.total);
  });
  // Ends the counter's line, which has no newline of its own. With no podcasts no counter was
  // written, so there is nothing to end.
  if (terminal && !podcasts->empty()) std::fputs("\n", stderr);
  // A failure of the run as a whole returns here, before any download is started.
  if (!results) return fail("refresh", results.error()->localizedDescription());
  if (downloadNew && !newMedia.empty()) {
    // The same way as `tidewell download URL...`: its queue lines follow the podcasts' lines.
    std::vector<char*> argv;
    // The argument array takes pointers to modifiable characters, so the name is a local string
    // instead of a literal. It and newMedia own the characters and must stay unchanged until the
    // call returns.
    std::string name = "download";
    argv.push_back(name.data());
    for (auto& url : newMedia)
      argv.push_back(url.data());
    // The closing null follows the argv convention and is not counted: two URLs make four entries
    // and an argument count of 3.
    argv.push_back(nullptr);
    if (runScriptCommand(static_cast<int>(argv.size() - 1), argv.data()) != 0) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace

// Compares contents, with exact case. Lets a caller decide whether a word belongs to
// runLibraryCommand, which answers an unknown one with a usage error.
bool isLibraryCommand(std::string_view command) {
  for (const auto& known : kCommands)
    if (command == known.name) return true;
  return false;
}

// argv[0] is the command's own name, not the program's, so its arguments start at index 1.
int runLibraryCommand(int argc, char** argv) {
  foundation::assertMainThread();
  // A missing name becomes the empty string, which matches no entry and ends in the usage error
  // below.
  std::string_view name = argc > 0 && argv[0] ? argv[0] : "";
  const Command* command = nullptr;
  for (const auto& known : kCommands)
    if (name == known.name) command = &known;
  if (!command) return usageError(name, "unknown command");
  std::vector<std::string> operands;
  bool operandsOnly = false, optionGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] ? argv[i] : "";
    // Only the first `--` is swallowed. After it everything is an operand, so a file named
    // `-list.opml` can be imported with `import -- -list.opml`.
    if (!operandsOnly && argument == "--") {
      operandsOnly = true;
    } else if (!operandsOnly && (argument == "--help" || argument == "-h")) {
      // Help wins over whatever follows it and over operands before it, but an unknown option
      // further left has already ended the parse.
      std::fputs(command->help, stdout);
      return 0;
    } else if (!operandsOnly && command->option && argument == command->option) {
      // Giving the option twice is the same as giving it once.
      optionGiven = true;
    } else if (!operandsOnly && argument.size() > 1 && argument[0] == '-') {
      // The length test lets a lone `-` and an empty argument through as operands.
      return usageError(name, "unknown option " + argument);
    } else {
      operands.push_back(argument);
    }
  }
  // Checked after the loop, so `podcasts extra --help` still prints the help.
  if (!command->takesOperands && !operands.empty()) return usageError(name, "no operands are taken");
  if (name == "podcasts") return runPodcasts();
  if (name == "export") return runExport();
  if (name == "follow") return runFollow(operands);
  if (name == "unfollow") return runUnfollow(operands);
  if (name == "refresh") return runRefresh(optionGiven);
  // The name was found in the table and the five others are handled above, so only import is left.
  return runImport(operands);
}
