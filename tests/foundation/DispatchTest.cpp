/*
 * Runs blocks through the main queue, its timers, serial queues and dispatch_once, and checks
 * order, thread and count. Main-queue tests post first and then turn the loop with
 * runMainLoopUntil, whose condition says when the expected blocks have run. Blocks capture test
 * locals by reference, so a test has to wait for them before it returns.
 */
#include "foundation/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"

namespace {

using foundation::MainQueue;

TEST(DispatchTest, MainQueueKeepsEachPostersOrderUnderConcurrentPosts) {
  constexpr int kThreads = 4, kPerThread = 500;
  // Needs no lock although four threads post, because the pushes themselves all happen on the main
  // thread.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        foundation::dispatch_async(foundation::dispatch_get_main_queue(), [&, t, i] {
          EXPECT_TRUE(foundation::isMainThread());
          seen[t].push_back(i);
          ++total;
        });
    });
  for (auto& thread : threads)
    thread.join();
  // The posters are joined by now, so all 4 * 500 = 2000 blocks are queued before the loop turns
  // here.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return total == kThreads * kPerThread; }));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(seen[t][i], i);
  }
}

TEST(DispatchTest, BlocksPostedWhileDrainingRunOnTheNextTurnAndTimersFire) {
  std::vector<std::string> order;
  auto& main = MainQueue::shared();
  // This block posts another while the queue drains; the new one has to wait behind "second",
  // which is already queued.
  main.async([&] {
    order.push_back("first");
    main.async([&] { order.push_back("posted inside"); });
  });
  main.async([&] { order.push_back("second"); });
  auto cancelled = main.asyncAfter(std::chrono::milliseconds(1), [&] { order.push_back("cancelled"); });
  // Cancelled before the loop turns. Were it to fire, "cancelled" would take the fourth place
  // ahead of the 20 ms timer and the comparison below would fail.
  main.cancelTimer(cancelled);
  main.asyncAfter(std::chrono::milliseconds(20), [&] { order.push_back("timer"); });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted inside", "timer"}));
}

TEST(DispatchTest, SerialQueueRunsOneBlockAtATimeInOrderOffTheMainThread) {
  auto queue = foundation::SerialQueue::create("test");
  std::atomic<int> running{0};
  std::vector<int> order;
  for (int i = 0; i < 100; ++i)
    queue->async([&, i] {
      // The count is 1 only if no other block is between its increment and its decrement.
      EXPECT_EQ(++running, 1);
      EXPECT_FALSE(foundation::isMainThread());
      order.push_back(i);
      --running;
    });
  // The empty block queues behind the other 100, so once sync returns they are done and order can
  // be read without a lock.
  queue->sync([] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[i], i);
}

TEST(DispatchTest, SerialQueueMayBeReleasedByItsOwnBlock) {
  std::atomic<bool> ran{false};
  {
    auto queue = foundation::SerialQueue::create("self-release");
    queue->async([queue, &ran]() mutable {
      // Once the outer scope has ended, this is the last reference held by the test, so the queue
      // may be destroyed from inside its own block.
      queue.reset();
      ran = true;
    });
  }
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran.load(); }));
}

TEST(DispatchTest, DispatchOnceRunsOnceAcrossThreads) {
  static foundation::dispatch_once_t token;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] { foundation::dispatch_once(token, [&] { ++calls; }); });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
