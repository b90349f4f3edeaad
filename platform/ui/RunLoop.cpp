/*
 * Waits in poll for the main queue's wake-up descriptor and the registered notifiers, then runs
 * what is ready. Notifiers enter the registry in their constructor and leave it in their
 * destructor, while timers live on the main queue. runOnce serves both, descriptor callbacks first
 * and queued blocks after; waitWhileHeld is the narrower wait for code that holds the main thread,
 * and leaves the queue alone.
 */
#include "ui/RunLoop.h"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace ui {

// The header writes these values out itself; the build stops on a platform where poll.h differs.
static_assert(Notifier::readable == POLLIN && Notifier::hangUp == POLLHUP && Notifier::error == POLLERR);

namespace {

struct Registry {
  std::vector<Notifier*> notifiers;  // back-pointers: each notifier removes itself when it goes
  std::vector<std::pair<std::uint64_t, RunLoop::Observer>> observers;
  std::uint64_t nextToken = 1;
};

// Never destroyed: a notifier held by a static (the application's) goes after the other statics.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

void tell(RunLoop::Activity activity) {
  // Copied: an observer may add or remove observers.
  auto observers = registry().observers;
  // An observer removed by an earlier one in this round is still told once more, and one added now
  // is first told at the next activity.
  for (const auto& [token, observer] : observers)
    observer(activity);
}

}  // namespace

Notifier::Notifier(int fd, short events, Callback callback)
    : fd_(fd), events_(events), callback_(std::move(callback)) {
  foundation::assertMainThread();
  registry().notifiers.push_back(this);
}

Notifier::~Notifier() {
  auto& notifiers = registry().notifiers;
  notifiers.erase(std::remove(notifiers.begin(), notifiers.end(), this), notifiers.end());
}

void Notifier::notify(short events) const {
  if (callback_) callback_(events);
}

void Notifier::notifyWhileHeld(short events) const {
  if (heldCallback_) heldCallback_(events);
}

Timer::Timer(std::chrono::milliseconds delay, foundation::Block block)
    : id_(foundation::MainQueue::shared().asyncAfter(delay, std::move(block))) {}

void Timer::cancel() {
  // Cancelling a timer that already ran does nothing.
  if (id_ != 0) foundation::MainQueue::shared().cancelTimer(id_);
  // Makes a second cancel, such as the destructor's, do nothing.
  id_ = 0;
}

namespace RunLoop {

std::uint64_t addObserver(Observer observer) {
  auto& r = registry();
  r.observers.emplace_back(r.nextToken, std::move(observer));
  return r.nextToken++;
}

void removeObserver(std::uint64_t token) {
  auto& observers = registry().observers;
  std::erase_if(observers, [token](const auto& entry) { return entry.first == token; });
}

void runOnce() {
  foundation::assertMainThread();
  auto& queue = foundation::MainQueue::shared();
  // Without a pending timer, poll waits with no limit.
  int timeout = -1;
  if (auto due = queue.timeUntilNextTimer()) timeout = static_cast<int>(due->count());
  // Slot 0 is the queue's wake-up descriptor, so polled[i] belongs to fds[i + 1].
  std::vector<pollfd> fds{pollfd{queue.wakeFd(), POLLIN, 0}};
  std::vector<Notifier*> polled;
  for (Notifier* notifier : registry().notifiers) {
    if (!notifier->isEnabled() || notifier->fd() < 0) continue;
    fds.push_back(pollfd{notifier->fd(), notifier->events(), 0});
    polled.push_back(notifier);
  }
  // The descriptors are already gathered, so a notifier that an observer adds or disables here is
  // affected only from the next turn.
  tell(Activity::beforeWaiting);
  int ready = ::poll(fds.data(), fds.size(), timeout);
  tell(Activity::afterWaiting);
  // Zero is a time-out and a negative result a failure, such as an interrupting signal; both skip
  // the callbacks but still drain the queue.
  if (ready > 0) {
    for (std::size_t i = 0; i < polled.size(); ++i) {
      short events = fds[i + 1].revents;
      if (events == 0) continue;
      // A callback may have destroyed a notifier polled this turn.
      const auto& live = registry().notifiers;
      // Looked up by address before it is used, since the pointer may dangle.
      if (std::find(live.begin(), live.end(), polled[i]) == live.end()) continue;
      polled[i]->notify(events);
    }
  }
  queue.drain();
}

// False does not mean that the time-out has passed: a ready notifier also ends the wait, so a
// caller with a deadline must measure the time itself.
bool waitWhileHeld(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  foundation::assertMainThread();
  std::vector<pollfd> polled;
  for (int fd : fds)
    polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<Notifier*> notifiers;
  for (Notifier* notifier : registry().notifiers) {
    if (!notifier->isEnabled() || notifier->fd() < 0 || !notifier->servesWhileHeld()) continue;
    polled.push_back(pollfd{notifier->fd(), notifier->events(), 0});
    notifiers.push_back(notifier);
  }
  int ready =
      ::poll(polled.data(), polled.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  for (std::size_t i = 0; i < notifiers.size(); ++i) {
    // The caller's descriptors take the first slots: with two of them, the first notifier is at
    // index 2.
    short events = polled[fds.size() + i].revents;
    if (events == 0) continue;
    const auto& live = registry().notifiers;
    if (std::find(live.begin(), live.end(), notifiers[i]) == live.end()) continue;
    notifiers[i]->notifyWhileHeld(events);
  }
  // Checked last, so notifiers are served even when one of the caller's descriptors is ready. A
  // hang-up or an error counts as ready too.
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (polled[i].revents != 0) return true;
  return false;
}

}  // namespace RunLoop

}  // namespace ui
