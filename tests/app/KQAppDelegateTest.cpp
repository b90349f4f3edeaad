/*
 * Checks how KQAppDelegate keeps the completion handler of a background URL session. A hand-off
 * puts the handler in a single slot, and whoever finishes the downloads takes it out and calls it;
 * the delegate itself only stores it. The tests follow that slot through launch, repeated
 * hand-offs and the life-cycle calls.
 */
#include <gtest/gtest.h>

#include "KQAppDelegate.h"
#include "ui/Application.h"

namespace {

class KQAppDelegateTest : public ::testing::Test {
 protected:
  // The application is shared by the whole process, so it is reset on both sides of each test.
  // delegate_ is initialized before this body runs and destroyed after the destructor's body, so
  // it is alive during both resets.
  KQAppDelegateTest() { ui::Application::sharedApplication()->resetForTesting(); }
  ~KQAppDelegateTest() override { ui::Application::sharedApplication()->resetForTesting(); }
  ui::Application& application() { return *ui::Application::sharedApplication(); }
  std::shared_ptr<KQAppDelegate> delegate_ = KQAppDelegate::create();
};

}  // namespace

TEST_F(KQAppDelegateTest, ALaunchWithoutEventsLeavesTheSlotEmpty) {
  EXPECT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(application(), nullptr));
  EXPECT_TRUE(delegate_->applicationDidFinishLaunchingWithOptions(
      application(), foundation::makeObject({{"x", foundation::Value::integer(1)}})));
  EXPECT_FALSE(delegate_->backgroundSessionCompletionHandler());
}

TEST_F(KQAppDelegateTest, AHandOffIsStoredWhateverTheIdentifierAndNeverCalledByTheDelegate) {
  for (const std::string identifier : {"org.tidewell.Tidewell.BackgroundSession", "some.other.Session", ""}) {
    SCOPED_TRACE(identifier);
    // The stored closure refers to this pass's counter, so the next pass must hand over a new one
    // before the slot is called again.
    int calls = 0;
    delegate_->applicationHandleEventsForBackgroundURLSession(application(), identifier,
                                                              [&calls] { ++calls; });
    ASSERT_TRUE(delegate_->backgroundSessionCompletionHandler());
    EXPECT_EQ(calls, 0);
    delegate_->backgroundSessionCompletionHandler()();
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(KQAppDelegateTest, ASecondHandOffReplacesTheFirstUncalled) {
  int first = 0;
  int second = 0;
  delegate_->applicationHandleEventsForBackgroundURLSession(application(), "a", [&first] { ++first; });
  delegate_->applicationHandleEventsForBackgroundURLSession(application(), "b", [&second] { ++second; });
  // What the download code does: clear the slot, then call what it took.
  auto handler = delegate_->backgroundSessionCompletionHandler();
  // The copy taken above has to survive this: clearing the slot must not affect the handler
  // already taken.
  delegate_->setBackgroundSessionCompletionHandler(nullptr);
  handler();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(delegate_->backgroundSessionCompletionHandler());
}

TEST_F(KQAppDelegateTest, TheLifeCycleChangesNothing) {
  int calls = 0;
  delegate_->applicationHandleEventsForBackgroundURLSession(application(), "a", [&calls] { ++calls; });
  delegate_->applicationWillResignActive(application());
  delegate_->applicationDidEnterBackground(application());
  delegate_->applicationWillEnterForeground(application());
  delegate_->applicationDidBecomeActive(application());
  delegate_->applicationWillTerminate(application());
  EXPECT_TRUE(delegate_->backgroundSessionCompletionHandler());
  EXPECT_EQ(calls, 0);
  // Nothing in the launch or life-cycle calls of this test gives the delegate a window.
  EXPECT_FALSE(delegate_->window());
}
