/*
 * Keeps watches and timers in maps under one growing id, so walking a map follows the order of
 * registration. A turn copies the ids and due times before the wait and looks each id up again
 * afterwards, so an entry removed meanwhile is skipped.
 */
#include "transfer/EventLoop.h"

#include <algorithm>
#include <utility>

namespace transfer {

EventLoop::Id EventLoop::watch(int fd, std::function<short()> interest, std::function<void(short)> ready) {
  Id id = nextId_++;
  watches_.emplace(id, Watch{fd, std::move(interest), std::move(ready)});
  return id;
}

void EventLoop::unwatch(Id id) {
  watches_.erase(id);
}

EventLoop::Id EventLoop::addTimer(std::function<std::optional<Clock::time_point>()> due,
                                  std::function<void()> fire) {
  Id id = nextId_++;
  timers_.emplace(id, Timer{std::move(due), std::move(fire)});
  return id;
}

void EventLoop::run() {
  while (!stopped_)
    turn();
}

void EventLoop::turn() {
  for (const auto& work : beforeWait_) {
    work();
    if (stopped_) return;
  }

  std::vector<Id> order;
  std::vector<WaitDescriptor> fds;
  // order and fds are filled in step: the revents at index i belong to the watch whose id is
  // order[i].
  for (const auto& [id, watch] : watches_) {
    order.push_back(id);
    fds.push_back({watch.fd, watch.interest(), 0});
  }
  // Each timer's due time as it stood before the wait, so that one that asks for "soon" on every
  // call still comes due.
  auto now = Clock::now();
  auto timeout = longestWait_;
  std::vector<std::pair<Id, Clock::time_point>> dues;
  for (const auto& [id, timer] : timers_) {
    auto due = timer.due();
    if (!due) continue;
    dues.emplace_back(id, *due);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
    // A due time already past gives a timeout of zero, not a negative one: 30 ms ahead waits at
    // most 30 ms, 5 ms late does not wait.
    timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
  }

  wait_(fds, timeout);

  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = watches_.find(order[i]);
    if (it != watches_.end() && fds[i].revents != 0) it->second.ready(fds[i].revents);
  }
  now = Clock::now();
  for (const auto& [id, due] : dues) {
    auto it = timers_.find(id);
    if (it != timers_.end() && due <= now && it->second.fire) it->second.fire();
  }
  for (const auto& work : afterTurn_)
    work();
}

}  // namespace transfer
