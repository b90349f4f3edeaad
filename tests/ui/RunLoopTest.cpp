/*
 * Drives the run loop with real pipes and millisecond timers, and checks which callbacks came and
 * in what order. Callbacks append to a vector, and uitest::turnRunLoopUntil turns the loop until a
 * condition on that vector holds. Something that must stay silent is paired with something that
 * must be heard, so the wait ends on a positive sign.
 */
#include "ui/RunLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "UITestSupport.h"
#include "foundation/Dispatch.h"

namespace {

using namespace std::chrono_literals;

// A non-blocking pipe, closed at the end.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  // O_NONBLOCK ends this loop: on an empty pipe read returns -1 instead of blocking. Bytes left
  // behind would keep the descriptor readable.
  void drain() const {
    char buffer[16];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
  }
};

}  // namespace

TEST(RunLoopTest, ANotifierHearsItsDescriptorOnlyWhileItIsEnabledAndAlive) {
  Pipe a, b;
  std::vector<std::string> heard;
  auto first = std::make_unique<ui::Notifier>(a.fds[0], ui::Notifier::readable, [&](short events) {
    EXPECT_TRUE(events & ui::Notifier::readable);
    a.drain();
    heard.push_back("a");
  });
  ui::Notifier second(b.fds[0], ui::Notifier::readable, [&](short) {
    b.drain();
    heard.push_back("b");
  });
  a.put();
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard.back(), "a");

  // Disabled, it is not polled: the byte waits, and is heard once enabled again.
  first->setEnabled(false);
  a.put();
  // Hearing "b" proves that the loop turned while a's byte was waiting unreported.
  b.put();
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard.back(), "b");
  first->setEnabled(true);
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard.back(), "a");

  // A callback may destroy a notifier that is ready in the same turn, polled after it: that one
  // is not called.
  first.reset();
  std::unique_ptr<ui::Notifier> victim;
  // The killer never drains b, so `second`, listening on the same pipe, still has to read the byte
  // and record it. The lambda holds `victim` by reference, which is why that pointer is declared
  // first.
  ui::Notifier killer(b.fds[0], ui::Notifier::readable, [&](short) { victim.reset(); });
  victim = std::make_unique<ui::Notifier>(a.fds[0], ui::Notifier::readable,
                                          [&](short) { heard.push_back("victim"); });
  std::size_t before = heard.size();
  a.put();
  b.put();
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return !victim; }));
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return heard.size() > before; }));  // `second` hears b
  for (std::size_t i = before; i < heard.size(); ++i)
    EXPECT_EQ(heard[i], "b");
}

TEST(RunLoopTest, ATimerRunsOnceUnlessItGoesFirstAndObserversSeeEachWait) {
  std::vector<std::string> ran;
  std::vector<ui::RunLoop::Activity> activities;
  auto token = ui::RunLoop::addObserver([&](ui::RunLoop::Activity a) { activities.push_back(a); });
  {
    ui::Timer cancelled(5ms, [&] { ran.push_back("cancelled"); });
  }
  ui::Timer cancelledByHand(5ms, [&] { ran.push_back("cancelled by hand"); });
  cancelledByHand.cancel();
  // At 30 ms this is due well after the 5 ms timers, so either of those, had it survived, would
  // already be in `ran`.
  ui::Timer later(30ms, [&] { ran.push_back("later"); });
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return !ran.empty(); }));
  EXPECT_EQ(ran, std::vector<std::string>{"later"});
  ASSERT_GE(activities.size(), 2u);
  for (std::size_t i = 0; i < activities.size(); ++i)
    EXPECT_EQ(activities[i],
              i % 2 == 0 ? ui::RunLoop::Activity::beforeWaiting : ui::RunLoop::Activity::afterWaiting);
  ui::RunLoop::removeObserver(token);
  // Counted after the removal: the tick shows that the loop kept running, while the count stays
  // the same.
  std::size_t seen = activities.size();
  ui::Timer tick(1ms, [&] { ran.push_back("tick"); });
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(activities.size(), seen);
  EXPECT_EQ(ran, (std::vector<std::string>{"later", "tick"}));
}
