#pragma once
// Queues: the main queue, drained in posting order by whoever runs the main loop (the UI's run
// loop, or a test through runUntil); serial queues that run blocks one at a time on a thread of
// their own; and dispatch_once. Posting is thread-safe and wakes the main loop through an eventfd.
// Blocks run outside every lock, so a block may post more blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace foundation {

using Block = std::function<void()>;

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(Block block) = 0;
  // True on the thread that runs this queue's blocks.
  virtual bool isCurrent() const = 0;
};
using DispatchQueueRef = std::shared_ptr<DispatchQueue>;

class MainQueue final : public DispatchQueue {
 public:
  using TimerId = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  static MainQueue& shared();

  void async(Block block) override;
  bool isCurrent() const override;
  // Runs `block` on the main queue once `delay` has passed; cancelTimer stops one not yet run.
  TimerId asyncAfter(std::chrono::milliseconds delay, Block block);
  void cancelTimer(TimerId id);

  // The descriptor that becomes readable when a block is posted; poll it in the main loop.
  int wakeFd() const { return wakeFd_; }
  // Time until the earliest timer is due (zero when one is due, nullopt when none is set).
  std::optional<std::chrono::milliseconds> timeUntilNextTimer() const;
  // Runs the blocks posted before the call and the timers that are due, in order; returns how
  // many ran. Main thread only.
  std::size_t drain();
  // Drains until `done` holds or `timeout` passes, sleeping on the wake descriptor in between;
  // returns whether `done` held. Main thread only (tests and simple tools use it as the loop).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  MainQueue();
  struct State;
  std::unique_ptr<State> state_;
  int wakeFd_ = -1;
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue() override;  // runs what is queued, then ends the thread

  void async(Block block) override;
  bool isCurrent() const override;
  // Runs `block` on the queue and waits for it (never call it from the queue itself).
  void sync(const Block& block);
  const std::string& label() const;

 private:
  explicit SerialQueue(std::string label);
  struct State;
  std::shared_ptr<State> state_;
};

DispatchQueue& dispatch_get_main_queue();
inline void dispatch_async(DispatchQueue& queue, Block block) {
  queue.async(std::move(block));
}
inline void dispatch_async(const DispatchQueueRef& queue, Block block) {
  queue->async(std::move(block));
}

using dispatch_once_t = std::once_flag;
template <class F>
void dispatch_once(dispatch_once_t& token, F&& block) {
  std::call_once(token, std::forward<F>(block));
}

bool isMainThread();
// Aborts with a message when called off the main thread: guards main-only methods.
void assertMainThread();

}  // namespace foundation
