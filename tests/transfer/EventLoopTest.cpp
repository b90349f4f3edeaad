/*
 * Drives EventLoop over real pipes and checks the order of work within a turn and how long a wait
 * may last. Both tests give the loop a wait built on pollWait, which fills in the revents that
 * decide whose handler runs. Bytes are put in the pipes before run(), so the first wait finds them
 * at once, and run() returns because a callback calls stop().
 */
#include "transfer/EventLoop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using transfer::EventLoop;

// The loop's wait as plain poll(2), for tests without a download engine.
void pollWait(std::vector<transfer::WaitDescriptor>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> raw;
  for (const auto& fd : fds)
    raw.push_back({fd.fd, fd.events, 0});
  ::poll(raw.data(), raw.size(), static_cast<int>(timeout.count()));
  // raw was filled in the order of fds, so index i is the same descriptor in both.
  for (std::size_t i = 0; i < fds.size(); ++i)
    fds[i].revents = raw[i].revents;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int reader() const { return fds[0]; }
  void put(char c) const { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
  char take() const {
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    return c;
  }
};

TEST(EventLoopTest, ReadyDescriptorsRunInRegistrationOrderThenTimersThenTheTurnsEnd) {
  EventLoop loop(pollWait, 5s);
  Pipe a, b, idle;
  std::string log;
  auto reading = [] { return static_cast<short>(POLLIN); };
  loop.beforeEachWait([&] { log += "<"; });
  loop.watch(b.reader(), reading, [&](short) { log += b.take(); });
  loop.watch(idle.reader(), reading, [&](short) { log += "!"; });
  loop.watch(a.reader(), reading, [&](short) { log += a.take(); });
  loop.addTimer([] { return std::optional(EventLoop::Clock::now()); }, [&] { log += "t"; });
  loop.addTimer([] { return std::optional<EventLoop::Clock::time_point>(); }, [&] { log += "never"; });
  loop.afterEachTurn([&] {
    log += ">";
    loop.stop();
  });
  // The byte for a goes in first, yet "b" comes first in the log because b was watched first.
  // Nothing is written to idle, so its "!" must not appear.
  a.put('a');
  b.put('b');
  loop.run();
  // A timer that is always due "now" still fires: its time is taken before the wait.
  EXPECT_EQ(log, "<bat>");
}

TEST(EventLoopTest, TheWaitEndsAtTheNextTimerAndAHandlerMayUnwatchAnother) {
  std::vector<std::chrono::milliseconds> timeouts;
  EventLoop loop(
      [&](auto& fds, auto timeout) {
        timeouts.push_back(timeout);
        pollWait(fds, timeout);
      },
      5s);
  Pipe first, second;
  int secondRuns = 0;
  // The first handler captures this by reference, because the id exists only once the second watch
  // is registered after it.
  EventLoop::Id secondWatch = 0;
  auto reading = [] { return static_cast<short>(POLLIN); };
  loop.watch(first.reader(), reading, [&](short) {
    first.take();
    loop.unwatch(secondWatch);
  });
  secondWatch = loop.watch(second.reader(), reading, [&](short) { ++secondRuns; });
  auto due = EventLoop::Clock::now() + 50ms;
  bool fired = false;
  // After firing it reports no due time, so it cannot run again.
  loop.addTimer([&] { return fired ? std::nullopt : std::optional(due); },
                [&] {
                  fired = true;
                  loop.stop();
                });
  first.put('x');
  second.put('y');
  loop.run();
  EXPECT_TRUE(fired);
  EXPECT_EQ(secondRuns, 0);  // unwatched by the first handler in the same turn
  ASSERT_FALSE(timeouts.empty());
  // The 5s given to the loop is only a ceiling: with a timer 50ms ahead, a wait may not be longer
  // than that.
  for (auto timeout : timeouts)
    EXPECT_LE(timeout, 50ms);
  EXPECT_GE(EventLoop::Clock::now(), due);
}

}  // namespace
