#pragma once
// Reading what mpv writes on its IPC socket: newline-ended JSON lines, cut out of the stream with
// a bound on their length, and the few messages a playback session needs read out of them. A
// line that is no JSON object, or a member the session reads that is of the wrong kind, is an
// error: the session ends its IPC on it rather than guess. Pure values; one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace player::detail {

struct MPVMessage {
  enum class Kind {
    timePosition,  // property-change of time-pos
    duration,      // property-change of duration
    pause,         // property-change of pause
    endFile,       // the end-file event
    other,         // a reply, another event or property: nothing the session reads
  };
  Kind kind = Kind::other;
  // time-pos or duration; nullopt while mpv has none (before the file is loaded).
  std::optional<double> seconds;
  // pause; nullopt while mpv has none.
  std::optional<bool> paused;
  // end-file: its reason ("eof", "stop", "quit", "error", ...) and, for an error, what failed.
  std::string reason;
  std::string fileError;
};

// One line (without its newline). Errors are in the POSIX domain (EPROTO) and say what was wrong
// with the line, its start escaped for a log.
foundation::Result<MPVMessage> readMPVMessage(std::string_view line);

// Cuts a byte stream into lines. It holds at most maxLineBytes of a line that has not ended; a
// longer one is an error for good.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}
  enum class Status { needMore, line, tooLong };
  void append(std::string_view bytes);
  // The next whole line (without its newline) when the status says `line`.
  Status next(std::string& line);

 private:
  std::size_t maxLineBytes_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool tooLong_ = false;
};

}  // namespace player::detail
