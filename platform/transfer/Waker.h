#pragma once
// Wakes the application for finished work: when a session's work ends while no client of it is
// connected, it waits the wake delay for a client to come back (one that lost its line to a
// restarted service reconnects within moments), then runs the executable the session registered
// with as `EXE --background-events IDENTIFIER`, in a new session with standard streams on
// /dev/null, and kills it once the wake limit has passed. Once per such ending: a session is woken
// again only after one of its clients has said hello. The service's thread only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace transfer {

class EventLoop;
class Journal;

class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes a session only if `stillNeeded(session)` holds once its delay has passed; registers its
  // timer with the loop.
  Waker(Journal& journal, std::chrono::milliseconds delay, std::chrono::seconds limit, EventLoop& loop,
        std::function<bool(const std::string&)> stillNeeded);

  // A client of the session said hello: it may be woken again for its next ending.
  void clientArrived(const std::string& session);
  // The session's work ended with no client connected: it is woken after the delay, unless it
  // was woken already.
  void workEnded(const std::string& session);
  // Nothing is pending and no woken process runs.
  bool isIdle() const { return wakes_.empty() && pending_.empty(); }

 private:
  struct Wake {
    pid_t pid = 0;
    std::string session;
    Clock::time_point deadline;
  };

  // Wakes each session whose delay has passed and that still needs it.
  void wakeDue();
  void launch(const std::string& executable, const std::string& session);
  // Collects the woken processes that ended and kills those that overran the limit.
  void reap();
  // When wakeDue or reap next has something to do.
  std::optional<Clock::time_point> nextDeadline() const;

  Journal& journal_;  // the service's, which outlives this
  std::chrono::milliseconds delay_;
  std::chrono::seconds limit_;
  std::function<bool(const std::string&)> stillNeeded_;
  std::vector<Wake> wakes_;
  std::set<std::string> woken_;
  std::map<std::string, Clock::time_point> pending_;
};

}  // namespace transfer
