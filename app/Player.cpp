/*
 * Finds a program that can play a file or URL, runs it and turns a failure into a message for the
 * user. playWithPlayer asks findPlayer for a command line, taken from the user's setting or from a
 * list of known players, and appends the target. A player with its own window is started and left
 * alone; another one gets the terminal until it ends, and the tail of its standard error goes
 * through lastLineOfOutput to explain a status other than 0.
 */
#include "Player.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "foundation/Text.h"
#include "ui/Application.h"

namespace {

constexpr const char* kPlayerVariable = "TIDEWELL_PLAYER";
constexpr const char* kHowToSetOne = "set TIDEWELL_PLAYER to a program that plays a file or URL";
// What is kept of a terminal player's standard error to find its last line in.
constexpr std::size_t kStandardErrorTailBytes = 4096;
constexpr std::size_t kReportedLineBytes = 200;

// `/usr/bin/vlc` gives `vlc`; a name without a slash is returned whole.
std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A variable that is set but empty counts as no display.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// xdg-open hands the file to the desktop's player; vlc opens its window when a display is there.
bool opensOwnWindow(const std::string& executable) {
  std::string name = baseName(executable);
  return name == "xdg-open" || (name == "vlc" && hasDisplay());
}

// `text` without the terminal's control sequences a player colours and places its text with: CSI
// (ESC [, parameters, a final byte), the strings (ESC ] and the like, up to BEL or ESC \\), and
// two-byte escapes.
std::string withoutEscapeSequences(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i >= text.size()) break;
    char kind = text[i++];
    if (kind == '[') {
      // Skips the parameters up to the final byte, and the increment after the loop skips that
      // byte: in ESC `[31mred` the loop stops at `m` and `red` is kept. In a sequence cut off by
      // the end of the text, `i` ends past the size, which the outer loop's `<` allows for.
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
        ++i;
      ++i;
    } else if (std::string_view("]P_^X").find(kind) != std::string_view::npos) {
      while (i < text.size() && text[i] != '\a' && text[i] != '\x1b')
        ++i;
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    }
  }
  return out;
}

}  // namespace

// Walks the lines from the last to the first and returns the first that still shows text once
// escapes and blanks are gone, so trailing empty lines or bare colour codes do not hide the
// message. Empty when no line shows any.
std::string lastLineOfOutput(std::string_view output, std::size_t maxBytes) {
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t start = rest.rfind('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    // A carriage return starts the line again (a status line redrawn in place): what shows is
    // the last part with text.
    std::string text = withoutEscapeSequences(line);
    std::string_view shown;
    // Goes back from one carriage return to the one before: in `10%\r20%\r` the part after the
    // last is empty, so `end` becomes 7 and `20%` is found. The test for 0 matters, as `end - 1`
    // would wrap round and rfind would find the same return again, without end.
    for (std::size_t end = text.size();;) {
      std::size_t cr = end == 0 ? std::string::npos : text.rfind('\r', end - 1);
      std::size_t from = cr == std::string::npos ? 0 : cr + 1;
      shown = foundation::trimASCIIWhitespace(std::string_view(text).substr(from, end - from));
      if (!shown.empty() || cr == std::string::npos) break;
      end = cr;
    }
    if (!shown.empty()) return foundation::escapeForLog(shown, maxBytes);
  }
  return {};
}

// Splits as a shell would for blanks, quotes and backslashes, but expands nothing. `inWord` is
// kept apart from the text so that `""` still makes an empty word. A quote left open gives
// nullopt.
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i < line.size()) word += line[i];
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      // Now at the closing quote; the loop's own increment steps over it.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        // Within double quotes a backslash escapes only a quote or another backslash; before other
        // characters it is kept as text.
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// A name with a slash is taken as a path and not looked up in PATH. Otherwise the folders are
// tried in order and the first hit wins; with PATH unset nothing is found.
std::optional<std::string> findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (foundation::isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty entry is no folder here: the current directory is never searched.
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + name;
    if (foundation::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// A setting that cannot be used gives nullopt instead of falling back to the known players, so the
// user learns that it does not work. Options in it are kept: `mpv --no-video` becomes the full
// path of mpv followed by `--no-video`.
std::optional<PlayerCommand> findPlayer() {
  const char* setting = std::getenv(kPlayerVariable);
  if (setting && *setting) {
    auto words = splitCommandLine(setting);
    if (!words || words->empty()) return std::nullopt;
    auto executable = findExecutable(words->front());
    if (!executable) return std::nullopt;
    words->front() = *executable;
    return PlayerCommand{std::move(*words), opensOwnWindow(*executable)};
  }
  // The order is the preference: xdg-open is taken only when none of the others is found.
  for (const char* name : {"mpv", "mplayer", "vlc", "ffplay", "xdg-open"})
    if (auto executable = findExecutable(name))
      return PlayerCommand{{*executable}, opensOwnWindow(*executable)};
  return std::nullopt;
}

// Returns nullopt on success, else the text to show.
std::optional<std::string> playWithPlayer(const std::string& target) {
  foundation::assertMainThread();
  auto player = findPlayer();
  if (!player) {
    const char* setting = std::getenv(kPlayerVariable);
    if (setting && *setting)
      return std::string("TIDEWELL_PLAYER names no program that can run: ") + kHowToSetOne;
    return std::string("No player found (mpv, mplayer, vlc, ffplay, xdg-open): ") + kHowToSetOne;
  }
  player->argv.push_back(target);
  std::string name = baseName(player->argv.front());
  foundation::ErrorRef error;
  int status = 0;
  std::string standardError;
  if (player->ownWindow) {
    // Only a failure to start is seen here. `status` stays 0, so how this player ends later is not
    // reported.
    auto started = foundation::spawnDetached(player->argv, foundation::Detachment::orphan);
    if (!started) error = started.error();
  } else {
    ui::Application::sharedApplication()->runWithTerminal([&] {
      // The player's last words on standard error say why it failed; it still writes them to the
      // terminal as it goes.
      auto ended = foundation::runInForeground(player->argv, &standardError, kStandardErrorTailBytes);
      if (ended)
        status = *ended;
      else
        error = ended.error();
    });
  }
  // Has to come before the status test: a player that did not start leaves `status` at 0, which
  // would read as success.
  if (error) {
    foundation::NSLog("Unable to start the player %@. %@", player->argv.front(), error);
    return "Could not start " + name + ": " + error->localizedDescription();
  }
  if (status == 0) return std::nullopt;
  std::string why = lastLineOfOutput(standardError, kReportedLineBytes);
  foundation::NSLog("The player %@ ended with status %d. %@", player->argv.front(), status, why);
  return name + " ended with status " + std::to_string(status) + (why.empty() ? "" : ": " + why);
}
