/*
 * Launches a session's executable after its work has ended, and tracks the process until it ends
 * or overruns its limit. An ending puts the session into a pending map with a due time; the loop's
 * timer later moves due sessions into the woken set, launches them and collects processes that
 * have ended. A hello clears a session from both, which cancels a waiting launch and permits a
 * later one.
 */
#include "transfer/Waker.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "transfer/EventLoop.h"
#include "transfer/Journal.h"

namespace transfer {

using foundation::NSLog;

namespace {

// A woken process is polled for its end this often.
constexpr std::chrono::milliseconds kReapInterval{100};

}  // namespace

Waker::Waker(Journal& journal, std::chrono::milliseconds delay, std::chrono::seconds limit, EventLoop& loop,
             std::function<bool(const std::string&)> stillNeeded)
    : journal_(journal), delay_(delay), limit_(limit), stillNeeded_(std::move(stillNeeded)) {
  loop.addTimer([this] { return nextDeadline(); },
                [this] {
                  wakeDue();
                  reap();
                });
}

void Waker::clientArrived(const std::string& session) {
  woken_.erase(session);
  pending_.erase(session);
}

void Waker::workEnded(const std::string& session) {
  if (woken_.count(session)) return;
  // A second ending during the delay keeps the first due time, so a run of endings cannot put the
  // wake off.
  if (!pending_.count(session)) pending_[session] = Clock::now() + delay_;
}

void Waker::wakeDue() {
  auto now = Clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // Copied out, because erasing the entry destroys its key.
    std::string session = it->first;
    it = pending_.erase(it);
    if (woken_.count(session) || !stillNeeded_(session)) continue;
    auto executable = journal_.sessionExecutable(session);
    if (!executable || executable->empty()) continue;
    // Marked before the launch, so a launch that fails is not tried again until a client of the
    // session says hello.
    woken_.insert(session);
    launch(*executable, session);
  }
}

void Waker::launch(const std::string& executable, const std::string& session) {
  auto pid =
      foundation::spawnDetached({executable, "--background-events", session}, foundation::Detachment::child);
  if (!pid) {
    NSLog("transfer service: cannot launch %@ for background events: %@", executable, pid.error());
    return;
  }
  NSLog("transfer service: launched %@ --background-events %@ (pid %d)", executable, session,
        static_cast<int>(pid.value()));
  wakes_.push_back({pid.value(), session, Clock::now() + limit_});
}

void Waker::reap() {
  auto now = Clock::now();
  for (auto it = wakes_.begin(); it != wakes_.end();) {
    int status = 0;
    pid_t done = ::waitpid(it->pid, &status, WNOHANG);
    // ECHILD means there is no such child left to collect, so the entry goes as well.
    if (done == it->pid || (done < 0 && errno == ECHILD)) {
      it = wakes_.erase(it);
      continue;
    }
    // After SIGKILL the wait is made without WNOHANG, so the process is collected here and leaves
    // no zombie.
    if (now >= it->deadline) {
      NSLog("transfer service: the background-events process %d ran out of time", static_cast<int>(it->pid));
      ::kill(it->pid, SIGKILL);
      ::waitpid(it->pid, &status, 0);
      it = wakes_.erase(it);
      continue;
    }
    ++it;
  }
}

std::optional<Waker::Clock::time_point> Waker::nextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
  if (!wakes_.empty()) consider(Clock::now() + kReapInterval);
  for (const auto& [session, due] : pending_)
    consider(due);
  return next;
}

}  // namespace transfer
