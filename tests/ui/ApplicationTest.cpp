/*
 * Drives the application entry and the life-cycle calls with a delegate that writes each callback
 * it gets into a list, then compares the list, the exit status and the log. The entry makes the
 * delegate itself from a class name, so a test holds no pointer to it and the two meet in the
 * file-level variables. The fixture points those at its own list before a test and detaches them
 * afterwards.
 */
#include "ui/Application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UITestSupport.h"
#include "foundation/Log.h"
#include "ui/InterfaceDefinition.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

// Null outside a running test; log() then drops the event instead of writing to a list that is
// gone.
std::vector<std::string>* gEvents = nullptr;
// When false, the delegate never calls the completion handler, which leaves a background launch to
// run into its time limit.
bool gCallHandler = true;
// Weak, so that watching the delegate does not keep it alive: expired() then shows whether the
// entry released it.
std::weak_ptr<ui::ApplicationDelegate> gLastDelegate;

class RecordingDelegate : public ui::Responder, public ui::ApplicationDelegate {
 public:
  static std::shared_ptr<RecordingDelegate> create() { return std::make_shared<RecordingDelegate>(); }
  void log(const std::string& e) {
    if (gEvents) gEvents->push_back(e);
  }
  bool applicationDidFinishLaunchingWithOptions(ui::Application& app,
                                                const foundation::Record& options) override {
    gLastDelegate = app.delegate();
    log("didFinishLaunching " + (options ? options->description() : std::string("null")));
    return true;
  }
  void applicationWillResignActive(ui::Application&) override { log("willResignActive"); }
  void applicationDidEnterBackground(ui::Application&) override { log("didEnterBackground"); }
  void applicationWillEnterForeground(ui::Application&) override { log("willEnterForeground"); }
  void applicationDidBecomeActive(ui::Application&) override { log("didBecomeActive"); }
  void applicationWillTerminate(ui::Application&) override { log("willTerminate"); }
  void applicationHandleEventsForBackgroundURLSession(ui::Application& app, const std::string& identifier,
                                                      std::function<void()> completionHandler) override {
    // The receiver must be the very object the application holds as its delegate; otherwise the
    // text differs and the expected list no longer matches.
    log((app.delegate().get() == this ? "handleEvents " : "handleEvents on another delegate ") + identifier);
    if (!gCallHandler) return;
    // The handler runs 20 ms after this callback has returned, so the launch passes only if the
    // main queue is still served while it waits.
    foundation::MainQueue::shared().asyncAfter(std::chrono::milliseconds(20),
                                               [completionHandler] { completionHandler(); });
  }
  void setWindow(std::shared_ptr<ui::Window> window) override {
    log("setWindow");
    window_ = std::move(window);
  }
  std::shared_ptr<ui::Window> window_;
};

class ApplicationTest : public UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    gEvents = &events;
    gCallHandler = true;
  }
  void TearDown() override {
    // The loader may capture the fixture, as the headless launch test's does, so it must go before
    // the fixture is destroyed.
    ui::InterfaceDefinition::registerLoader(nullptr);
    gEvents = nullptr;
    UIFixture::TearDown();
  }
  // Puts the program name in front, so one argument gives an argc of 2. The pointers lead into the
  // strings of args, which is a copy that outlives the call; the closing null is not counted in
  // argc.
  int runMain(std::vector<std::string> args) {
    args.insert(args.begin(), "tidewell");
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    return ui::UIApplicationMain(static_cast<int>(args.size()), argv.data(), nullptr,
                                 ui::NSStringFromClass<RecordingDelegate>());
  }
  std::vector<std::string> events;
};

TEST_F(ApplicationTest, DelegateClassIsMadeFromItsName) {
  std::string name = ui::NSStringFromClass<RecordingDelegate>();
  // Only a substring is compared, since the name may carry more than the bare class name.
  EXPECT_NE(name.find("RecordingDelegate"), std::string::npos);
  auto delegate = ui::detail::makeDelegate(name);
  ASSERT_TRUE(delegate);
  EXPECT_TRUE(std::dynamic_pointer_cast<RecordingDelegate>(delegate));
  EXPECT_EQ(ui::detail::makeDelegate("NoSuchClass"), nullptr);
}

// Both command lines end with status 2, the second because no identifier follows the option. The
// empty event list shows that no delegate callback ran before the refusal.
TEST_F(ApplicationTest, PlatformArgumentsAreHandledBeforeTheLoop) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(runMain({"--frobnicate"}), 2);
  EXPECT_EQ(runMain({"--background-events"}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown argument '--frobnicate'"), std::string::npos);
  EXPECT_NE(err.find("needs a session identifier"), std::string::npos);
  EXPECT_TRUE(events.empty());
}

// The order matters: the delegate exists before the loader runs, and gets the window before the
// session's events. No callback about becoming active appears in the list, as this launch has no
// interface.
TEST_F(ApplicationTest, BackgroundEventsLaunchRunsHeadlessUntilTheHandlerIsCalled) {
  ui::InterfaceDefinition::registerLoader([this](ui::Application& app) {
    events.push_back(std::string("load ") + (app.delegate() ? "with delegate" : "without delegate"));
    auto window = ui::Window::create();
    window->setRootViewController(ui::ViewController::create());
    return window;
  });
  EXPECT_EQ(runMain({"--background-events", "org.tidewell.test.BackgroundSession"}), 0);
  std::vector<std::string> expected = {
      R"(didFinishLaunching {"UIApplicationLaunchOptionsURLSessionKey":"org.tidewell.test.BackgroundSession"})",
      "load with delegate",
      "setWindow",
      "handleEvents org.tidewell.test.BackgroundSession",
      "willTerminate",
  };
  EXPECT_EQ(events, expected);
  // Before it returns, the entry lets go of the window and the delegate.
  EXPECT_TRUE(gLastDelegate.expired());
  EXPECT_FALSE(ui::Application::sharedApplication()->keyWindow());
}

// With the handler never called, the 100 ms limit ends the launch: the status is 1 instead of 0,
// yet the delegate still hears willTerminate last.
TEST_F(ApplicationTest, BackgroundEventsLaunchEndsAfterItsTimeLimit) {
  testsupport::ScopedEnv limit("TIDEWELL_BACKGROUND_EVENTS_TIMEOUT_MS", "100");
  gCallHandler = false;
  foundation::LogCapture log;
  EXPECT_EQ(runMain({"--background-events", "other"}), 1);
  EXPECT_TRUE(log.contains("were not handled in time"));
  EXPECT_EQ(events.back(), "willTerminate");
}

// Six calls leave five events: entering the background gives two, entering the foreground two and
// terminating one, while the repeated calls add none. The delegate is set directly here, so
// didFinishLaunching is absent.
TEST_F(ApplicationTest, LifeCycleCallbacksComeInPairsAndTerminateOnce) {
  auto app = ui::Application::sharedApplication();
  app->setDelegate(RecordingDelegate::create());
  app->enterBackground();
  app->enterBackground();
  EXPECT_EQ(app->applicationState(), ui::ApplicationState::background);
  app->enterForeground();
  EXPECT_EQ(app->applicationState(), ui::ApplicationState::active);
  app->terminate();
  app->terminate();
  std::vector<std::string> expected = {"willResignActive", "didEnterBackground", "willEnterForeground",
                                       "didBecomeActive", "willTerminate"};
  EXPECT_EQ(events, expected);
}

TEST_F(ApplicationTest, WithoutATerminalTheInterfaceRefusesToStart) {
  // Test runs have no terminal on standard input.
  if (isatty(0) && isatty(1)) GTEST_SKIP() << "standard input and output are a terminal here";
  // Captured after the skip above, because on a real terminal the entry would start the interface
  // and not return by itself.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runMain({}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("needs a terminal"), std::string::npos);
}

}  // namespace
