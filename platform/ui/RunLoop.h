#pragma once
// The main thread's run loop. Whoever owns a descriptor registers it with the loop as a Notifier
// (descriptor, events, callback) for as long as the notifier lives; one-shot timers are Timer
// objects on the main queue, cancelled when they go. Each turn polls the main queue's wake-up
// descriptor and every enabled notifier, with the time to the next main-queue timer as the
// time-out, runs the callbacks of the ready descriptors in registration order and drains the main
// queue. Observers hear when the loop goes to wait and when it wakes (the terminal's signal
// handling needs to know when the thread is held). Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Dispatch.h"

namespace ui {

class Notifier {
 public:
  // poll(2)'s event bits, so that this header needs no <poll.h>.
  static constexpr short readable = 0x001;  // POLLIN
  static constexpr short hangUp = 0x010;    // POLLHUP, always reported
  static constexpr short error = 0x008;     // POLLERR, always reported

  // Called on the main thread with the events that came (revents).
  using Callback = std::function<void(short events)>;
  // Registers `fd` with the main loop until this notifier is destroyed.
  Notifier(int fd, short events, Callback callback);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  int fd() const { return fd_; }
  short events() const { return events_; }
  bool isEnabled() const { return enabled_; }
  // A disabled notifier stays registered but is not polled.
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void notify(short events) const;
  // What to do when the descriptor is ready while the main thread is held (RunLoop::waitWhileHeld);
  // a notifier without one is not polled then.
  void setCallbackWhileHeld(Callback callback) { heldCallback_ = std::move(callback); }
  bool servesWhileHeld() const { return static_cast<bool>(heldCallback_); }
  void notifyWhileHeld(short events) const;

 private:
  int fd_;
  short events_;
  bool enabled_ = true;
  Callback callback_;
  Callback heldCallback_;
};

// Runs `block` once on the main queue after `delay`, unless the timer is destroyed or cancelled
// first.
class Timer {
 public:
  Timer(std::chrono::milliseconds delay, foundation::Block block);
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void cancel();

 private:
  foundation::MainQueue::TimerId id_ = 0;
};

namespace RunLoop {

enum class Activity { beforeWaiting, afterWaiting };
using Observer = std::function<void(Activity)>;
// Observers are kept until removeObserver with the returned token.
std::uint64_t addObserver(Observer observer);
void removeObserver(std::uint64_t token);

// One turn: wait for a notifier, the wake-up descriptor or the next timer, run what is ready,
// drain the main queue.
void runOnce();

// One wait while code on the main thread holds it: polls `fds` and the notifiers that serve
// while held, for at most `timeout` (negative: no limit), and runs the held callbacks of those
// that are ready. Neither the main queue nor the other notifiers run. True when one of `fds` is
// ready.
bool waitWhileHeld(const std::vector<int>& fds, std::chrono::milliseconds timeout);

}  // namespace RunLoop

}  // namespace ui
