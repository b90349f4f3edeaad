/*
 * Runs posted blocks on the main thread or on a serial queue's own thread. MainQueue stores blocks
 * and timers under a mutex and writes to an eventfd, which wakes the poll in runUntil; drain then
 * collects and runs what is due. SerialQueue's thread waits on a condition variable and takes one
 * block at a time. Both run blocks with the queue's mutex released, so a block may post more work.
 */
#include "foundation/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

namespace foundation {
namespace {

// Static initialisation runs on the process's first thread, which is the main thread.
const std::thread::id kMainThreadId = std::this_thread::get_id();

}  // namespace

bool isMainThread() {
  return std::this_thread::get_id() == kMainThreadId;
}

void assertMainThread() {
  if (!isMainThread()) {
    std::fputs("tidewell: a main-thread-only method was called on another thread\n", stderr);
    std::abort();
  }
}

struct MainQueue::State {
  std::mutex mutex;
  std::deque<Block> blocks;
  struct Timer {
    TimerId id;
    Block block;
  };
  // Ordered by due time, so begin() is the next to fire; timers due at the same instant can
  // coexist.
  std::multimap<Clock::time_point, Timer> timers;
  TimerId nextTimer = 1;
};

MainQueue::MainQueue() : state_(std::make_unique<State>()) {
  // Non-blocking, so that the read in drain returns at once when nothing was posted.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue();  // never destroyed: threads may post until exit
  return *queue;
}

void MainQueue::async(Block block) {
  {
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool MainQueue::isCurrent() const {
  return isMainThread();
}

MainQueue::TimerId MainQueue::asyncAfter(std::chrono::milliseconds delay, Block block) {
  TimerId id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextTimer++;
    state_->timers.emplace(Clock::now() + delay, State::Timer{id, std::move(block)});
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  return id;
}

void MainQueue::cancelTimer(TimerId id) {
  std::lock_guard lock(state_->mutex);
  // The map is ordered by time, hence the search by id. An id that has already fired, or that
  // drain has already collected, is not found and nothing happens.
  for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
    if (it->second.id == id) {
      state_->timers.erase(it);
      return;
    }
  }
}

std::optional<std::chrono::milliseconds> MainQueue::timeUntilNextTimer() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  auto wait = state_->timers.begin()->first - Clock::now();
  if (wait <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up: 0.4 ms left becomes 1, where 0 would make runUntil spin until the timer is due.
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

std::size_t MainQueue::drain() {
  assertMainThread();
  std::uint64_t count;
  // The wake-up is cleared before the blocks are taken. In the other order, a post between the two
  // steps would lose its wake-up and wait for the poll to time out.
  [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
  std::deque<Block> blocks;
  std::vector<Block> due;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the whole list means that blocks posted while these run wait for the next drain, so a
    // block that reposts itself cannot keep this one going.
    blocks.swap(state_->blocks);
    auto now = Clock::now();
    while (!state_->timers.empty() && state_->timers.begin()->first <= now) {
      due.push_back(std::move(state_->timers.begin()->second.block));
      state_->timers.erase(state_->timers.begin());
    }
  }
  for (auto& block : blocks)
    block();
  for (auto& block : due)
    block();
  return blocks.size() + due.size();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  assertMainThread();
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Pending work runs before the condition is tested, even with a timeout of zero.
    drain();
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto timer = timeUntilNextTimer(); timer && *timer < wait) wait = *timer;
    // The sleep is capped at 50 ms, so done() is asked again even when its answer changes without
    // a post.
    pollfd pfd{wakeFd_, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(wait.count(), 50)));
  }
}

DispatchQueue& dispatch_get_main_queue() {
  return MainQueue::shared();
}

// The queue's thread holds the state (not the queue), so the last handle to a queue may be
// dropped anywhere, even inside one of its own blocks.
struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Block> blocks;
  bool stopping = false;
  std::thread thread;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->thread = std::thread([state = state_] {
    for (;;) {
      Block block;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        // Empty after the wait means stopping, so blocks already queued still run before the
        // thread ends.
        if (state->blocks.empty()) return;
        block = std::move(state->blocks.front());
        state->blocks.pop_front();
      }
      block();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A thread cannot join itself. When a block drops the last handle, the detached thread finishes
  // the queue with its own share of the state; elsewhere the destructor waits for the queued
  // blocks.
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();
  else
    state_->thread.join();
}

void SerialQueue::async(Block block) {
  {
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
  }
  state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->thread.get_id();
}

// Waits behind everything queued earlier. It must not be called from this queue's own thread,
// which would wait for itself. The posted block refers to locals here, so returning early would
// leave it dangling references.
void SerialQueue::sync(const Block& block) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  async([&] {
    block();
    std::lock_guard lock(m);
    finished = true;
    // Notifying under the lock keeps the waiter from returning and destroying cv during the call.
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

}  // namespace foundation
