#pragma once
// Playing an episode: which program plays it and how it is started. The player is the command
// line in TIDEWELL_PLAYER (split into words as a shell would split plain words and quotes, but
// never run by a shell), else the first of mpv, mplayer, vlc and ffplay found on PATH, else
// xdg-open. The file or URL is appended as one more argument. A player that opens a window of its
// own (xdg-open, and vlc while a display is there) is started detached; any other runs in the
// terminal, which the interface gives it until it ends. Main thread (it may hold the terminal).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `line` split into words: white space separates them; single quotes keep everything up to the
// next single quote, double quotes everything up to the next unescaped double quote (a backslash
// there escapes `"` and `\`), and a backslash outside quotes keeps the next character. Nothing is
// expanded. nullopt for an unterminated quote.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line);

// The executable that `name` names: itself when it holds a slash, else the first executable
// regular file of that name in the folders of PATH; nullopt when there is none.
std::optional<std::string> findExecutable(const std::string& name);

struct PlayerCommand {
  // argv[0] is the executable's path.
  std::vector<std::string> argv;
  // Whether it opens a window of its own (started detached) or uses the terminal.
  bool ownWindow = false;
};

// The player for this environment, before the file or URL is appended; nullopt when none is
// found (TIDEWELL_PLAYER names nothing executable, or nothing of the list is on PATH).
std::optional<PlayerCommand> findPlayer();

// The last line of a program's output that shows any text, as a terminal shows it (control
// sequences dropped, the part after a carriage return), trimmed, its other control characters
// escaped (\x07, ...), cut to `maxBytes` with "…"; empty when no line has text.
std::string lastLineOfOutput(std::string_view output, std::size_t maxBytes);

// Plays `target` (a file's path or a media URL) and gives the words for the status line: nullopt
// when it played, else why not and what to do. A terminal player that ends with a status other
// than 0 is reported with the last line it wrote on standard error
// ("mpv ended with status 2: Failed to open x.mp3."), which the log gets too.
std::optional<std::string> playWithPlayer(const std::string& target);
