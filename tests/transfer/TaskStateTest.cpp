#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceHarness.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Activity = net::DownloadTaskState::Activity;

// A service of its own container, started by the test with the test's environment.
class TaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning()) << server_.startError();
    pid_ = transfertest::startService();
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override { transfertest::killService(pid_); }

  testsupport::ScopedContainer container_;
  testsupport::ScopedEnv idle_{"TIDEWELL_TRANSFER_IDLE_MS", "3000"};
  // Far beyond every deadline below, so that only a report can end a wait for the count.
  testsupport::ScopedEnv stall_{"TIDEWELL_TRANSFER_STALL_SECONDS", "300"};
  testsupport::ScopedEnv retry_{"TIDEWELL_TRANSFER_RETRY_MS", "50"};
  testserver::TestServer server_;
  pid_t pid_ = 0;
};

// The messages a client hears until the task's failure, or nullopt when that never comes.
std::optional<std::vector<ipc::Message>> messagesUntilFailed(transfertest::RawClient& client) {
  std::vector<ipc::Message> messages;
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto message =
        client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!message) return std::nullopt;
    messages.push_back(*message);
    if (std::holds_alternative<ipc::Failed>(*message)) return messages;
  }
  return std::nullopt;
}

// A server that sends a burst and then nothing: the client hears the burst's whole count while
// the server still holds the line, not only the first piece of it.
TEST_F(TaskStateTest, TheLastBytesOfABurstAreReportedWhileTheServerStalls) {
  struct Case {
    const char* name;
    std::int64_t burst;
  };
  const Case cases[] = {{"less than a staged write", 200000}, {"past a flush step", 1500000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfertest::RawClient client;
    ASSERT_TRUE(client.sendMessage(ipc::Hello{"burst" + std::to_string(n)}));
    std::string key = "t" + std::to_string(n++);
    ASSERT_TRUE(client.sendMessage(ipc::Resume{
        key, server_.httpURL("/media/" + key + ".mp3?size=4000000&stallafter=" + std::to_string(c.burst))}));
    std::int64_t heard = 0;
    auto deadline = Clock::now() + 20s;
    while (heard < c.burst && Clock::now() < deadline) {
      auto message =
          client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!message) break;
      if (auto* progress = std::get_if<ipc::Progress>(&*message)) {
        EXPECT_EQ(progress->task, key);
        EXPECT_EQ(progress->expected, 4000000);
        heard = progress->written;
      }
    }
    EXPECT_EQ(heard, c.burst) << "the bytes after the last report were never reported";
    ASSERT_TRUE(client.sendMessage(ipc::Cancel{key}));
  }
}

// The wire carries any number: a reserve below nothing from a client's hello is no reserve.
TEST_F(TaskStateTest, AReserveBelowNothingInAHelloIsNoReserve) {
  transfertest::RawClient client;
  ipc::ClientSettings settings;
  settings.diskReserve = -5;
  ASSERT_TRUE(client.sendMessage(ipc::Hello{"negative", ipc::kProtocolRevision, settings}));
  auto welcome = client.receive();
  ASSERT_TRUE(welcome && std::holds_alternative<ipc::Welcome>(*welcome));
  auto said = [] { return testsupport::readFile(foundation::Log::filePath()); };
  EXPECT_TRUE(testsupport::eventually(
      [&] { return said().find("a client sets the disk reserve to 0 bytes") != std::string::npos; }, 10s,
      20ms))
      << said();
  EXPECT_EQ(said().find("disk reserve to -5"), std::string::npos);
}

// Two clients of one session, one of an earlier build (its hello names no revision): a task that
// fails its attempts is retrying for the newer one, and the older one, which would close its line
// at a message it does not know, hears the same failure without them.
TEST_F(TaskStateTest, OnlyAClientThatSaysItKnowsThemHearsActivities) {
  transfertest::RawClient older;
  transfertest::RawClient newer;
  ASSERT_TRUE(older.sendMessage(ipc::Hello{"s"}));
  ASSERT_TRUE(newer.sendMessage(ipc::Hello{"s", ipc::kProtocolRevision, ipc::ClientSettings{}}));
  for (auto* client : {&older, &newer}) {
    auto welcome = client->receive();
    ASSERT_TRUE(welcome && std::holds_alternative<ipc::Welcome>(*welcome));
    ASSERT_TRUE(client->receive());  // eventsDone
  }
  ASSERT_TRUE(older.sendMessage(ipc::Resume{"a", server_.httpURL("/status/503")}));
  auto heardByOlder = messagesUntilFailed(older);
  auto heardByNewer = messagesUntilFailed(newer);
  ASSERT_TRUE(heardByOlder && heardByNewer);
  std::vector<std::int64_t> delays;
  for (const auto& message : *heardByOlder)
    EXPECT_FALSE(std::holds_alternative<ipc::TaskActivity>(message)) << ipc::encodeFrame(message);
  for (const auto& message : *heardByNewer)
    if (auto* activity = std::get_if<ipc::TaskActivity>(&message);
        activity && activity->activity == ipc::Activity::retrying) {
      delays.push_back(activity->retryInMs);
      EXPECT_EQ(activity->errorCode, foundation::Error::badServerResponse);
      EXPECT_NE(activity->errorMessage.find("503"), std::string::npos) << activity->errorMessage;
    }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{50, 100, 200, 400}));
}

// Records what a background session tells its delegate of each task, in order.
class StateDelegate final : public net::URLSessionDownloadDelegate {
 public:
  struct Event {
    std::string kind;  // "queued", "running", "retrying", "write", "pause", "finish", "complete"
    std::shared_ptr<net::URLSessionTask> task;
    net::DownloadTaskState state{};  // queued, running, retrying
    foundation::ErrorRef error{};    // pause, complete
  };

  void URLSessionDownloadTaskDidChangeState(const std::shared_ptr<net::URLSession>&,
                                            const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                            const net::DownloadTaskState& state) override {
    static const char* const kNames[] = {"queued", "running", "retrying"};
    add({kNames[static_cast<int>(state.activity)], task, state});
  }
  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                          std::int64_t, std::int64_t, std::int64_t) override {
    add({"write", task});
  }
  void URLSessionDownloadTaskDidPauseWithReason(const std::shared_ptr<net::URLSession>&,
                                                const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                                const foundation::ErrorRef& reason) override {
    add({.kind = "pause", .task = task, .error = reason});
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& task,
      const foundation::URL&) override {
    add({"finish", task});
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override {
    add({.kind = "complete", .task = task, .error = error});
  }

  bool waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
               std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }
  // Waits until `count` events of the kind have come.
  bool waitForKind(const std::string& kind, std::size_t count = 1, std::chrono::milliseconds timeout = 60s) {
    return waitFor([&](const auto& events) { return countKind(events, kind) >= count; }, timeout);
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The kinds of the events of one task, in order, each write run counted once.
  std::vector<std::string> kindsOf(const std::shared_ptr<net::URLSessionTask>& task) const {
    std::vector<std::string> kinds;
    for (const auto& e : events())
      if (e.task == task && !(e.kind == "write" && !kinds.empty() && kinds.back() == "write"))
        kinds.push_back(e.kind);
    return kinds;
  }
  static std::size_t countKind(const std::vector<Event>& events, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events)
      n += e.kind == kind;
    return n;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    condition_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Event> events_;
};

// A port of 127.0.0.1 bound by a socket that does not listen: every connection to it is refused.
struct RefusingPort {
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  foundation::FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
};

// Background sessions of this process against the service they start.
class TaskStateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.isRunning()) << server_.startError(); }
  void TearDown() override {
    session_.reset();
    if (HasFailure())
      std::fprintf(stderr, "--- log\n%s---\n", testsupport::readFile(foundation::Log::filePath()).c_str());
    stopServices();
  }

  std::shared_ptr<net::URLSession> makeSession(const std::shared_ptr<StateDelegate>& delegate,
                                               const std::string& identifier = "org.example.test.TaskState") {
    return net::URLSession::sessionWithConfiguration(
        net::URLSessionConfiguration::backgroundSessionConfiguration(identifier), delegate, nullptr);
  }
  static void stopServices() {
    EXPECT_TRUE(testsupport::eventually(
        [] {
          pid_t pid = transfertest::servicePid();
          if (pid) ::kill(pid, SIGKILL);
          return pid == 0;
        },
        10s));
  }
  std::shared_ptr<net::URLSessionDownloadTask> download(const std::string& url) {
    auto task = session_->downloadTaskWithURL(*foundation::URL::URLWithString(url));
    task->resume();
    return task;
  }

  testsupport::ScopedContainer container_;
  testserver::TestServer server_;
  testsupport::ScopedEnv ca_{"TIDEWELL_CA_FILE", server_.caFile()};
  testsupport::ScopedEnv idle_{"TIDEWELL_TRANSFER_IDLE_MS", "3000"};
  std::shared_ptr<StateDelegate> delegate_ = std::make_shared<StateDelegate>();
  std::shared_ptr<net::URLSession> session_;
};

// The tasks beyond a session's three slots hear that they are queued, then that they run once a
// slot frees; the first three only hear that they run.
TEST_F(TaskStateSessionTest, TasksBeyondTheSlotsAreQueuedAndThenRun) {
  session_ = makeSession(delegate_);
  std::vector<std::shared_ptr<net::URLSessionDownloadTask>> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(download(server_.url("/media/q" + std::to_string(i) + ".mp3?size=200000&rate=100000")));
  ASSERT_TRUE(delegate_->waitForKind("complete", 5));
  const std::vector<std::string> first = {"running", "write", "finish", "complete"};
  const std::vector<std::string> later = {"queued", "running", "write", "finish", "complete"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delegate_->kindsOf(tasks[i]), i < 3 ? first : later);
    EXPECT_EQ(tasks[i]->error(), nullptr);
  }
}

// A server that refuses every connection: between its attempts the task is retrying, with the
// doubling back-off and the reason of the failed attempt, and then it fails.
TEST_F(TaskStateSessionTest, ARefusedTaskIsRetryingWithItsDelayAndReasonBeforeItFails) {
  testsupport::ScopedEnv retry("TIDEWELL_TRANSFER_RETRY_MS", "100");
  RefusingPort refusing;
  ASSERT_GT(refusing.port, 0);
  session_ = makeSession(delegate_);
  auto started = Clock::now();
  auto task = download("http://127.0.0.1:" + std::to_string(refusing.port) + "/media/down.mp3");
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  auto kinds = delegate_->kindsOf(task);
  const std::vector<std::string> expected = {"running",  "retrying", "running",  "retrying", "running",
                                             "retrying", "running",  "retrying", "running",  "complete"};
  EXPECT_EQ(kinds, expected);
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& e : delegate_->events()) {
    if (e.kind != "retrying") continue;
    delays.push_back(e.state.retryIn);
    EXPECT_GT(e.state.nextAttempt, started);
    ASSERT_TRUE(e.state.lastError);
    EXPECT_EQ(e.state.lastError->code(), foundation::Error::cannotConnectToHost);
    EXPECT_NE(e.state.lastError->localizedDescription().find("127.0.0.1"), std::string::npos)
        << e.state.lastError->localizedDescription();
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms}));
  ASSERT_TRUE(task->error());
  EXPECT_EQ(task->error()->code(), foundation::Error::cannotConnectToHost);
}

// A process without a delegate (the command line's listing) reads what each task does from the
// task: waiting out a back-off with its reason, running, or queued behind the session's slots.
TEST_F(TaskStateSessionTest, AListingWithoutADelegateSeesQueuedRunningAndRetryingTasks) {
  testsupport::ScopedEnv retry("TIDEWELL_TRANSFER_RETRY_MS", "600000");
  RefusingPort refusing;
  ASSERT_GT(refusing.port, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port) + "/down.mp3";
  session_ = makeSession(delegate_);
  download(refused);
  ASSERT_TRUE(delegate_->waitForKind("retrying"));
  // Three transfers that never get an answer hold the session's slots.
  for (int i = 0; i < 3; ++i)
    download(server_.url("/stall?n=" + std::to_string(i)));
  const std::string queued = server_.url("/media/behind.mp3");
  download(queued);
  ASSERT_TRUE(delegate_->waitForKind("queued"));

  auto listing = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration("org.example.test.TaskState"));
  std::mutex mutex;
  std::condition_variable condition;
  std::optional<std::vector<std::shared_ptr<net::URLSessionDownloadTask>>> tasks;
  listing->getTasksWithCompletionHandler([&](auto, auto, auto downloads) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks = std::move(downloads);
    condition.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, 30s, [&] { return tasks.has_value(); }));
  }
  ASSERT_EQ(tasks->size(), 5u);
  for (const auto& task : *tasks) {
    std::string url = task->originalRequest().URL->absoluteString();
    SCOPED_TRACE(url);
    auto state = task->transferState();
    ASSERT_TRUE(state);
    if (url == refused) {
      EXPECT_EQ(state->activity, Activity::retrying);
      EXPECT_GT(state->retryIn, 0ms);
      EXPECT_LE(state->retryIn, 600000ms);
      ASSERT_TRUE(state->lastError);
      EXPECT_EQ(state->lastError->code(), foundation::Error::cannotConnectToHost);
    } else {
      EXPECT_EQ(state->activity, url == queued ? Activity::queued : Activity::running);
      EXPECT_EQ(state->lastError, nullptr);
    }
  }
  listing.reset();
}

// The service keeps running for later processes: one started under a reserve larger than any disk
// pauses its download for space, and the next client's hello, without that reserve (or with a small
// one), lets the paused download go on at once rather than at the next look, minutes later.
TEST_F(TaskStateSessionTest, TheNewestClientsReserveRulesAndAPausedDownloadGoesOnAtOnce) {
  testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", "600000");
  struct Case {
    const char* name;
    std::optional<std::string> reserve;  // the second client's
  };
  const Case cases[] = {{"without the variable", std::nullopt}, {"with a small reserve", "0"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string identifier = "org.example.test.Reserve" + std::to_string(n);
    std::string url = server_.url("/media/reserve" + std::to_string(n++) + ".mp3?size=100000&seed=3");
    auto first = std::make_shared<StateDelegate>();
    {
      testsupport::ScopedEnv huge("TIDEWELL_DISK_RESERVE", "1000000000000000000");
      session_ = makeSession(first, identifier);
      download(url);
      ASSERT_TRUE(first->waitForKind("pause"));
      session_.reset();
    }
    for (const auto& e : first->events())
      if (e.kind == "pause") {
        EXPECT_EQ(e.error->code(), ENOSPC);
      }
    testsupport::ScopedEnv second("TIDEWELL_DISK_RESERVE", c.reserve);
    if (!c.reserve) {
      // The default reserve must leave room for the body on this disk.
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(transfertest::serviceDirectory().c_str(), &vfs), 0);
      std::uint64_t reserve = std::max<std::uint64_t>(1ULL << 30, vfs.f_blocks * vfs.f_frsize / 20);
      if (vfs.f_bavail * vfs.f_frsize < reserve + (16 << 20)) {
        std::printf("skipped: the disk has no room beyond the default reserve\n");
        stopServices();
        continue;
      }
    }
    auto later = std::make_shared<StateDelegate>();
    session_ = makeSession(later, identifier);
    EXPECT_TRUE(later->waitForKind("complete", 1, 30s)) << "the download stayed paused";
    auto events = later->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().error, nullptr);
    EXPECT_EQ(StateDelegate::countKind(events, "finish"), 1u);
    session_.reset();
    stopServices();
  }
}

// A service started by a process that trusts no certificate authority of the test server's serves a
// later client that does: its HTTPS download is verified against that client's file.
TEST_F(TaskStateSessionTest, TheNewestClientsCertificateFileIsTrusted) {
  {
    testsupport::ScopedEnv elsewhere("TIDEWELL_CA_FILE", container_.path() + "/no-such-ca.pem");
    auto first = std::make_shared<StateDelegate>();
    session_ = makeSession(first, "org.example.test.Starter");
    auto task = download(server_.url("/media/first.mp3?size=1000"));
    ASSERT_TRUE(first->waitForKind("complete"));
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code(), foundation::Error::serverCertificateUntrusted);
    session_.reset();
  }
  session_ = makeSession(delegate_);
  auto task = download(server_.url("/media/later.mp3?size=1000"));
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(task->error(), nullptr);
  EXPECT_EQ(StateDelegate::countKind(delegate_->events(), "finish"), 1u);
}

}  // namespace
