#include "KQAppDelegate.h"

#include "foundation/Dispatch.h"

std::shared_ptr<KQAppDelegate> KQAppDelegate::create() {
  return std::make_shared<KQAppDelegate>();
}

void KQAppDelegate::setBackgroundSessionCompletionHandler(std::function<void()> handler) {
  foundation::assertMainThread();
  backgroundSessionCompletionHandler_ = std::move(handler);
}

bool KQAppDelegate::applicationDidFinishLaunchingWithOptions(ui::Application&, const foundation::Record&) {
  return true;
}

// Nothing is saved on deactivation, backgrounding or termination: the podcast choice is stored
// when it is made, and downloads go on in the transfer service.
void KQAppDelegate::applicationWillResignActive(ui::Application&) {}
void KQAppDelegate::applicationDidEnterBackground(ui::Application&) {}
void KQAppDelegate::applicationWillEnterForeground(ui::Application&) {}
void KQAppDelegate::applicationDidBecomeActive(ui::Application&) {}
void KQAppDelegate::applicationWillTerminate(ui::Application&) {}

// Stored whatever the identifier: the session is recreated by the episode list when its view
// loads, and that reconnects it to the earlier transfers.
void KQAppDelegate::applicationHandleEventsForBackgroundURLSession(ui::Application&, const std::string&,
                                                                   std::function<void()> completionHandler) {
  setBackgroundSessionCompletionHandler(std::move(completionHandler));
}
