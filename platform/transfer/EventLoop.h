#pragma once
// The service's loop. Whoever owns a descriptor or a timer registers it here: a descriptor with
// what it waits for and what runs when it is ready, a timer with when it is next due and what
// runs then. Each turn runs the before-wait work, waits (through the download engine's poll, so
// the transfers move in the same wait) until a descriptor is ready, a timer is due or the
// longest wait has passed, then runs the ready descriptors' handlers in the order they were
// registered, the due timers, and the end-of-turn work. Registering or removing from a handler
// is safe; a descriptor registered during a turn is first waited for in the next. The service's
// thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "transfer/DownloadEngine.h"

namespace transfer {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  using Wait = std::function<void(std::vector<WaitDescriptor>&, std::chrono::milliseconds)>;

  EventLoop(Wait wait, std::chrono::milliseconds longestWait)
      : wait_(std::move(wait)), longestWait_(longestWait) {}

  // Each turn waits for `interest()` (poll events) on fd; `ready(revents)` runs when any came.
  Id watch(int fd, std::function<short()> interest, std::function<void(short)> ready);
  void unwatch(Id id);
  // `due()` is asked before each wait, which does not sleep past it (nullopt: nothing due);
  // `fire()` runs after the wait once that time has come. A timer without `fire` only bounds the
  // wait, for work that the end-of-turn work does.
  Id addTimer(std::function<std::optional<Clock::time_point>()> due, std::function<void()> fire);
  void beforeEachWait(std::function<void()> work) { beforeWait_.push_back(std::move(work)); }
  void afterEachTurn(std::function<void()> work) { afterTurn_.push_back(std::move(work)); }

  // Turns until stop() is called; the turn that calls it is finished first.
  void run();
  void stop() { stopped_ = true; }

 private:
  struct Watch {
    int fd;
    std::function<short()> interest;
    std::function<void(short)> ready;
  };
  struct Timer {
    std::function<std::optional<Clock::time_point>()> due;
    std::function<void()> fire;
  };

  void turn();

  Wait wait_;
  std::chrono::milliseconds longestWait_;
  Id nextId_ = 1;
  std::map<Id, Watch> watches_;
  std::map<Id, Timer> timers_;
  std::vector<std::function<void()>> beforeWait_;
  std::vector<std::function<void()>> afterTurn_;
  bool stopped_ = false;
};

}  // namespace transfer
