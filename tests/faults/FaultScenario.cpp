// The scenario of the system-call torture and the escape check, as one process of the
// application would run it: choose a podcast (a user-defaults write), then download one episode
// through the background session (the transfer service) and move it into Episodes with the
// file manager, as the episode list does (a full or unwritable Episodes defers the finish). Under the fault
// shim (FaultShim.c) one system call of this process fails; the scenario must then end by itself, saying why,
// without a crash and without leaving a broken store behind.
//
//   fault_scenario choose-and-download MEDIA_URL   exit 0 when the choice was saved and the
//                                                  episode stored, 1 when a step failed (logged)
//   fault_scenario collect                         takes the finish of a transfer an earlier
//                                                  (killed) process started; exit 0 when the
//                                                  episode is in Episodes
//   fault_scenario read-search URL                 loads a directory answer and reads it as the
//                                                  search screen does; prints the record count
//   fault_scenario --background-events ID          the relaunch by the service: as collect
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Container.h"
#include "foundation/Error.h"
#include "foundation/FileManager.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/URL.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "net/SynchronousLoad.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionTask.h"

// The fault shim's controls, when it is loaded.
extern "C" void tidewell_fault_shim_arm(void) __attribute__((weak));
extern "C" void tidewell_fault_shim_report(void) __attribute__((weak));

namespace {

// The file manager's codes (Cocoa domain) of a write that failed for room or permission.
constexpr long kWriteNoPermission = 513;
constexpr long kWriteOutOfSpace = 640;

foundation::ErrorRef pauseReasonForMoveError(const foundation::ErrorRef& error) {
  using foundation::Error;
  if (!error || error->domain() != Error::kCocoaDomain) return nullptr;
  if (error->code() == kWriteOutOfSpace) return Error::make(Error::kPOSIXDomain, ENOSPC, "no space");
  if (error->code() == kWriteNoPermission)
    return Error::make(Error::kPOSIXDomain, EACCES, "permission denied");
  return nullptr;
}

class Delegate final : public net::URLSessionDownloadDelegate {
 public:
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& task,
      const foundation::URL& location) override {
    auto manager = foundation::FileManager::defaultManager();
    auto folder = foundation::URL::fileURLWithPath(foundation::Container::documentsPath() + "/Episodes");
    auto destination = folder ? folder->URLByAppendingPathComponent("episode.mp3") : nullptr;
    foundation::ErrorRef error;
    if (folder) manager->createDirectoryAtURL(*folder, true, nullptr, &error);
    if (error) foundation::NSLog("Unable to create the episodes directory. %@", error);
    error = nullptr;
    if (destination) manager->moveItemAtURL(location, *destination, &error);
    if (error) foundation::NSLog("Unable to move temporary file to destination. %@", error);
    // As the episode list does: a full or unwritable Episodes leaves the file with the session,
    // which offers it again; the download has not ended.
    if (auto reason = pauseReasonForMoveError(error)) {
      task->deferFinishWithReason(reason);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stored_ = !error && destination;
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override {
    if (error) foundation::NSLog("Download failed: %@", error);
    std::lock_guard<std::mutex> lock(mutex_);
    // The end of an earlier process's task, told again to this one, is not the awaited end.
    if (awaitsOwnTask_ && task != awaited_) return;
    ended_ = true;
    condition_.notify_all();
  }
  // From now on only the end of `task` (once it is given) ends the wait.
  void awaitOwnTask() {
    std::lock_guard<std::mutex> lock(mutex_);
    awaitsOwnTask_ = true;
  }
  void await(const std::shared_ptr<net::URLSessionTask>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = task;
  }
  bool hasEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  // Whether the episode was stored; false also when the download did not end in time.
  bool waitStored(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, limit, [this] { return ended_; })) {
      foundation::NSLog("Download did not end within %lld s", static_cast<long long>(limit.count()));
      return false;
    }
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool ended_ = false;
  bool stored_ = false;
  bool awaitsOwnTask_ = false;
  std::shared_ptr<net::URLSessionTask> awaited_;
};

std::shared_ptr<net::URLSession> scenarioSession(const std::shared_ptr<Delegate>& delegate) {
  return net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration("org.tidewell.faults.Scenario"), delegate,
      nullptr);
}

int chooseAndDownload(const std::string& mediaURL) {
  auto url = foundation::URL::URLWithString(mediaURL);
  if (!url) return 2;
  if (tidewell_fault_shim_arm) tidewell_fault_shim_arm();
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  defaults->setObject(foundation::makeObject({{"collectionName", foundation::Value::string("Fault Radio")},
                                              {"feedUrl", foundation::Value::string(mediaURL)}}),
                      "KQPodcast");
  bool saved = defaults->synchronize();
  if (!saved) foundation::NSLog("could not save choice");
  auto delegate = std::make_shared<Delegate>();
  delegate->awaitOwnTask();
  auto session = scenarioSession(delegate);
  auto task = session->downloadTaskWithURL(*url);
  delegate->await(task);
  task->resume();
  bool stored = delegate->waitStored(std::chrono::seconds(30));
  std::fflush(nullptr);
  if (tidewell_fault_shim_report) tidewell_fault_shim_report();
  // Leaves as a killed process would: the service keeps what it has.
  ::_exit(saved && stored ? 0 : 1);
}

bool episodeStored() {
  return ::access((foundation::Container::documentsPath() + "/Episodes/episode.mp3").c_str(), F_OK) == 0;
}

int collect() {
  auto delegate = std::make_shared<Delegate>();
  auto session = scenarioSession(delegate);
  // The session learns the earlier process's tasks from the service; wait until none is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::mutex mutex;
    std::condition_variable condition;
    bool answered = false;
    std::size_t left = 0;
    session->getTasksWithCompletionHandler([&](auto data, auto uploads, auto downloads) {
      std::lock_guard<std::mutex> lock(mutex);
      left = data.size() + uploads.size() + downloads.size();
      answered = true;
      condition.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      condition.wait_for(lock, std::chrono::seconds(5), [&] { return answered; });
    }
    if (answered && left == 0 && (delegate->hasEnded() || episodeStored())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fflush(nullptr);
  ::_exit(episodeStored() ? 0 : 1);
}

int readSearch(const std::string& address) {
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(address);
  if (!request.URL) return 2;
  auto loaded = net::loadSynchronously(request);
  if (loaded.error) {
    foundation::NSLog("search failed: %@", loaded.error);
    return 1;
  }
  // The search screen's reading: it keeps the first 200 elements of "results" and only checks
  // the rest (KQSearchViewController::kMaxSearchResults; this process does not link the app).
  constexpr std::size_t kKeptResults = 200;
  auto reading = foundation::JSONSerialization::JSONObjectWithData(loaded.body, {"results", kKeptResults});
  auto answer = reading.object;
  auto results = answer && answer->isObject() ? answer->objectForKey("results") : nullptr;
  std::printf("%zu\n", results && results->isArray() ? results->arrayValue()->size() : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--background-events") == 0) return collect();
  if (argc >= 3 && std::strcmp(argv[1], "choose-and-download") == 0) return chooseAndDownload(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "collect") == 0) return collect();
  if (argc >= 3 && std::strcmp(argv[1], "read-search") == 0) return readSearch(argv[2]);
  std::fprintf(stderr, "usage: %s choose-and-download MEDIA_URL\n", argv[0]);
  return 2;
}
