#pragma once
// Plays one file or URL with mpv and reports what it plays, read from mpv's JSON IPC: the
// position (time-pos) at least every kReportIntervalSeconds of playing and at each pause or
// resume, the duration once mpv knows it, and at the end why it ended and where. mpv gets a
// private IPC socket (detail/SocketFolder.h) and one end of a socket pair as a second IPC client
// that it quits at the closing of: when this process ends, killed too, the kernel closes our end
// and mpv quits instead of keeping the terminal. A player that never opens its socket, a socket
// held by another process, or a line that is no message or longer than kMaxLineBytes ends the IPC
// with a reason (nothing more is reported); the player itself plays on and is waited for.
//
// Threads: run() blocks the calling thread until the player has ended; it runs the player in
// the foreground of our terminal, so the caller hands the terminal over around it. The delegate
// is called on the session's own reader thread, in order, and never after run() returned.
// quit() and pid() may be called from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Object.h"
#include "foundation/Posix.h"

namespace player {

// How often, in seconds of position, a playing session reports where it is: a process that is
// killed while the player plays has lost at most this much of it.
constexpr double kReportIntervalSeconds = 5.0;
// The longest line read from mpv; its messages are a few hundred bytes.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Whether `executable` (a path or a name) is mpv, the one player that is driven over IPC.
bool isMPV(const std::string& executable);

enum class TerminalUse {
  automatic,  // mpv reads its keys from the terminal when our standard input is one
  none,       // mpv never reads the terminal (--input-terminal=no): tests, or no terminal to give
};

struct PlayRequest {
  // The player's words: argv[0] is mpv's path, the rest its options (TIDEWELL_PLAYER's words).
  std::vector<std::string> command;
  // A file's path or a media URL; always passed after "--", so that it is never read as an option.
  std::string target;
  // Where to start (--start); nothing, zero or less starts at the beginning.
  std::optional<double> startSeconds;
  TerminalUse terminal = TerminalUse::automatic;
  // How long mpv has to open its IPC socket after it started.
  std::chrono::milliseconds connectTimeout{5000};
};

enum class EndReason {
  eof,      // played to its end
  stop,     // stopped (a stop command)
  quit,     // quit by the user (q) or by a quit command
  error,    // the file could not be played (fileError says why)
  unknown,  // no end was read: the player was killed, its IPC failed first, or another reason
};

struct PlaybackEnd {
  EndReason reason = EndReason::unknown;
  std::string fileError;           // mpv's file_error for EndReason::error
  std::optional<double> position;  // the last time-pos read
  std::optional<double> duration;  // the last duration read
  int exitStatus = 0;              // 128 + the signal when a signal ended it
  std::string standardErrorTail;   // the last bytes of its standard error
  foundation::ErrorRef ipcError;   // why the IPC ended before the player did; nullptr when it held
};

class PlaybackDelegate {
 public:
  virtual ~PlaybackDelegate() = default;
  // The player runs (its exec succeeded) with this pid.
  virtual void playbackDidStart(pid_t /*pid*/) {}
  // Where it is, at least every kReportIntervalSeconds of position and when pause changes.
  virtual void playbackDidReportPosition(double /*seconds*/, bool /*paused*/) {}
  // The duration, when mpv first knows it and whenever it changes.
  virtual void playbackDidLearnDuration(double /*seconds*/) {}
  // The IPC ended with this reason; the player plays on without positions.
  virtual void playbackIPCDidFail(const foundation::ErrorRef& /*error*/) {}
};

class MPVSession : public foundation::Object {
 public:
  static std::shared_ptr<MPVSession> create(PlayRequest request, std::weak_ptr<PlaybackDelegate> delegate);
  ~MPVSession() override;

  // Starts mpv and waits for it to end. An error when it could not be started (mpv missing or
  // not executable); every other end, an IPC that failed included, is a PlaybackEnd. Once per
  // session.
  foundation::Result<PlaybackEnd> run();

  // Asks mpv over its IPC to quit, as its q key does; false when the IPC is not connected.
  bool quit();
  // The player's pid while it runs, else 0.
  pid_t pid() const { return pid_.load(); }

  MPVSession(PlayRequest request, std::weak_ptr<PlaybackDelegate> delegate);

 private:
  struct Reader;

  std::vector<std::string> playerArguments(const std::string& socketPath, int lifeline) const;
  bool send(const std::string& line);

  PlayRequest request_;
  std::weak_ptr<PlaybackDelegate> delegate_;
  std::atomic<pid_t> pid_{0};
  bool ran_ = false;
  // The connected IPC socket, written by quit() from any thread and closed by the reader.
  std::mutex socketMutex_;
  int socket_ = -1;
};

}  // namespace player
