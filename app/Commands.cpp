/*
 * Reads the first argument and either answers the command here or hands the rest of the command
 * line to the group that knows it. The result is an exit status, or nullopt when the full-screen
 * interface should start. Help and version are printed directly with status 0, while the other
 * commands' statuses pass through commandoutput::finishOutput, which turns a failed write into
 * status 1. A word that no group claims ends in a usage error with status 2. The settings text is
 * kept apart from the usage text so that other screens can show it too.
 */
#include "Commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "CommandOutput.h"
#include "LibraryCommands.h"
#include "ListeningCommands.h"
#include "ScriptCommands.h"
#include "feed/FeedCommand.h"
#include "foundation/Dispatch.h"
#include "foundation/Text.h"
#include "tidewell/Version.h"

namespace {

// The stream is the caller's choice, and the program name is repeated in each usage line so that
// the examples can be typed as shown.
void printUsage(std::FILE* out, const char* program) {
  // The format takes the program name once for each of its eleven usage lines, then the settings
  // text for the last conversion. A new usage line needs one more program argument before the
  // settings. The settings are an argument and not part of the format because they hold a bare
  // percent sign ("5 % of the file system"), which printf would read as a conversion.
  std::fprintf(out,
               "Usage: %s [--help] [--version]\n"
               "       %s parse-feed FILE|URL|-\n"
               "       %s search TERM...\n"
               "       %s episodes [--refresh] [--podcast URL]\n"
               "       %s download [--wait] URL...\n"
               "       %s downloads\n"
               "       %s cancel|pause|resume URL...\n"
               "       %s podcasts | follow URL... | unfollow URL... | import FILE | export\n"
               "       %s refresh [--download-new]\n"
               "       %s mark played|unplayed URL...\n"
               "       %s queue [list] | queue add URL... | queue remove URL...\n"
               "\n"
               "A podcast client for the terminal. Without arguments it starts the full-screen\n"
               "interface: / or s searches, Enter or a click chooses a podcast or downloads an\n"
               "episode, p plays it, Left or h shows the library of followed podcasts (there Enter,\n"
               "Right or l opens one, a follows a feed URL, D unfollows, r and R refresh one and all,\n"
               "Esc goes back), n shows the new episodes across them, ? or F1 lists every key, q\n"
               "quits.\n"
               "\n"
               "  --help                 show this help and exit\n"
               "  --version              show the version and exit\n"
               "  parse-feed FILE|URL|-  print the items of a feed (- reads standard input), one per line\n"
               "  search TERM...         print the directory's podcasts for the words, one per line\n"
               "  episodes [--refresh] [--podcast URL]  print the episodes of the chosen podcast (or\n"
               "                         of a followed one) and their state\n"
               "  download [--wait] URL...  hand media URLs to the transfer service\n"
               "  downloads              print the transfer service's downloads and their state\n"
               "  cancel|pause|resume URL...  cancel, pause (keeping the bytes) or resume downloads\n"
               "  podcasts               print the followed podcasts, one per line\n"
               "  follow URL...          follow the podcasts of feed URLs (each feed is loaded once)\n"
               "  unfollow URL...        stop following podcasts (their downloads are kept)\n"
               "  import FILE            follow every feed of an OPML file\n"
               "  export                 print the followed podcasts as OPML\n"
               "  refresh [--download-new]  load every followed podcast again, print what is new\n"
               "  mark played|unplayed URL...  mark episodes (by media URL) played or unplayed\n"
               "  queue [list|add URL...|remove URL...]  print or change the queue (Up next)\n"
               "  Each command prints JSON lines; COMMAND --help explains it. Exit status 0 success,\n"
               "  1 failure, 2 usage error.\n"
               "\n"
               "Environment:\n"
               "%s",
               program, program, program, program, program, program, program, program, program, program,
               program, tidewellSettingsText());
}

}  // namespace

// Gives a string literal, which lasts as long as the program and must not be freed.
const char* tidewellSettingsText() {
  // Each description starts after 25 characters, and continued lines are indented by as many
  // spaces. Each line ends with a newline, the last one too, so printUsage adds none.
  return "  TIDEWELL_HOME          where episodes, the log and the settings are kept\n"
         "                         (default $XDG_DATA_HOME/tidewell, else ~/.local/share/tidewell)\n"
         "  TIDEWELL_SEARCH_HOST   host[:port] of the podcast directory's search service\n"
         "  TIDEWELL_CA_FILE       a PEM bundle trusted in addition to the system's\n"
         "  TIDEWELL_PLAYER        the command that plays an episode (the file or URL is added as\n"
         "                         one argument, never through a shell); default the first of\n"
         "                         mpv, mplayer, vlc, ffplay on PATH, else xdg-open\n"
         "  TIDEWELL_DISK_RESERVE  bytes of free space a download never uses\n"
         "                         (default the larger of 1 GiB and 5 % of the file system)\n";
}

// The tests run from top to bottom and the first match wins, so a name claimed by two groups would
// go to the earlier one.
std::optional<int> runTidewellCommand(int argc, char* argv[]) {
  foundation::assertMainThread();
  // A process can be started with an empty argument list, so both the count and the pointer are
  // checked before the name is used.
  const char* program = argc > 0 && argv[0] ? argv[0] : "tidewell";
  // "/usr/local/bin/tidewell" becomes "tidewell"; a name without a slash stays whole.
  if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
  // The view points into argv and copies nothing. A missing argument and an empty one both give
  // "", which further down means that the interface starts.
  std::string_view command = argc > 1 && argv[1] ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    printUsage(stdout, program);
    return 0;
  }
  if (command == "--version") {
    std::printf("%s %s\n", program, TIDEWELL_VERSION);
    return 0;
  }
  // Each group gets the arguments moved by one, so its argv[0] is the command's own name and its
  // operands start at argv[1].
  if (command == "parse-feed")
    return commandoutput::finishOutput(command, feed::runParseFeedCommand(argc - 1, argv + 1));
  if (isScriptCommand(command))
    return commandoutput::finishOutput(command, runScriptCommand(argc - 1, argv + 1));
  if (isLibraryCommand(command))
    return commandoutput::finishOutput(command, runLibraryCommand(argc - 1, argv + 1));
  if (isListeningCommand(command))
    return commandoutput::finishOutput(command, runListeningCommand(argc - 1, argv + 1));
  // Nothing starts the interface; the toolkit's own launch argument is the toolkit's to read.
  if (command.empty() || command == "--background-events") return std::nullopt;
  // The word is whatever was typed and may hold control characters, so it is escaped before it
  // reaches the terminal.
  std::string shown = foundation::escapeForLog(command, 200);
  // "--foo" is called an option and "foo" a command; both get the same hint.
  std::fprintf(stderr, "%s: unknown %s '%s'\nTry '%s --help'.\n", program,
               command.starts_with('-') ? "option" : "command", shown.c_str(), program);
  // The usage status, as commandoutput::usageError gives it; nullopt here would start the
  // interface on a mistyped command.
  return 2;
}
