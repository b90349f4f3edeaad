#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "ServiceHarness.h"
#include "TestApplication.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Log.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"
#include "net/detail/BackgroundConnection.h"
#include "transfer/Journal.h"

// Handed to posix_spawn so that a child process inherits TIDEWELL_HOME and the other variables set
// by the guards.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every callback of a download session; each callback runs on the delegate queue.
class RecordingDelegate final : public net::URLSessionDownloadDelegate {
 public:
  struct Event {
    std::string kind;  // "write", "resume", "finish", "complete", "pause"
    std::string url;
    // write: bytes written now, written in all, expected; resume: offset, expected.
    std::int64_t a = 0, b = 0, c = 0;
    std::string body{};  // finish: the file's bytes
    bool fileInsideContainer = false;
    foundation::ErrorRef error{};
    std::shared_ptr<net::URLSessionTask> task{};
  };

  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                          std::int64_t bytesWritten, std::int64_t written,
                                          std::int64_t expected) override {
    add({.kind = "write", .url = urlOf(task), .a = bytesWritten, .b = written, .c = expected, .task = task});
  }
  void URLSessionDownloadTaskDidResumeAtOffset(const std::shared_ptr<net::URLSession>&,
                                               const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                               std::int64_t offset, std::int64_t expected) override {
    add({.kind = "resume", .url = urlOf(task), .a = offset, .b = expected, .task = task});
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& task,
      const foundation::URL& location) override {
    std::string path = location.fileSystemPath();
    if (deferFinishes > 0) {
      --deferFinishes;
      task->deferFinishWithReason(foundation::Error::posix(EACCES, "permission denied"));
      add({.kind = "deferred", .url = urlOf(task), .body = testsupport::readFile(path), .task = task});
      return;
    }
    Event e{.kind = "finish",
            .url = urlOf(task),
            .body = testsupport::readFile(path),
            .fileInsideContainer = path.rfind(foundation::Container::homePath() + "/", 0) == 0,
            .task = task};
    lastLocation = path;
    add(std::move(e));
  }
  void URLSessionDownloadTaskDidPauseWithReason(const std::shared_ptr<net::URLSession>&,
                                                const std::shared_ptr<net::URLSessionDownloadTask>& task,
                                                const foundation::ErrorRef& reason) override {
    add({.kind = "pause", .url = urlOf(task), .error = reason, .task = task});
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override {
    add({.kind = "complete", .url = urlOf(task), .error = error, .task = task});
  }

  bool waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
               std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }
  bool waitForKind(const std::string& kind, std::chrono::milliseconds timeout = 60s) {
    return waitFor(
        [&](const auto& events) {
          for (const auto& e : events)
            if (e.kind == kind) return true;
          return false;
        },
        timeout);
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string lastLocation;
  // How many finishes to leave in place, as a delegate whose store cannot be written does.
  std::atomic<int> deferFinishes{0};

 private:
  static std::string urlOf(const std::shared_ptr<net::URLSessionTask>& task) {
    return task->originalRequest().URL->absoluteString();
  }
  void add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    condition_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Event> events_;
};

// With the error code passed in, a missing folder gives an empty list instead of an exception, so
// "no leftovers" also holds when the folder was never created.
std::vector<std::string> temporaryFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(transfertest::serviceDirectory() + "/tmp", ec))
    names.push_back(entry.path().filename().string());
  return names;
}

// The session's tasks, counted on its delegate queue; nullopt (and a failure) when it does not answer.
std::optional<std::size_t> taskCount(const std::shared_ptr<net::URLSession>& session) {
  std::mutex mutex;
  std::condition_variable condition;
  std::optional<std::size_t> count;
  session->getTasksWithCompletionHandler([&](auto data, auto uploads, auto downloads) {
    EXPECT_TRUE(session->delegateQueue()->isCurrent());
    std::lock_guard<std::mutex> lock(mutex);
    count = data.size() + uploads.size() + downloads.size();
    condition.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!condition.wait_for(lock, 30s, [&] { return count.has_value(); }))
    ADD_FAILURE() << "getTasksWithCompletionHandler did not answer within 30 s";
  return count;
}

// The tasks the service lists in the welcome of a new client of `session`; empty when it says none.
std::vector<ipc::TaskInfo> welcomedTasks(const std::string& session) {
  transfertest::RawClient client;
  std::vector<ipc::TaskInfo> tasks;
  if (!client.sendMessage(ipc::Hello{session})) return tasks;
  while (auto message = client.receive()) {
    if (auto* part = std::get_if<ipc::WelcomePart>(&*message))
      tasks.insert(tasks.end(), part->tasks.begin(), part->tasks.end());
    if (auto* welcome = std::get_if<ipc::Welcome>(&*message)) {
      tasks.insert(tasks.end(), welcome->tasks.begin(), welcome->tasks.end());
      break;
    }
  }
  return tasks;
}

class BackgroundSessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body; TearDown still runs.
  void SetUp() override { ASSERT_TRUE(server_.isRunning()) << server_.startError(); }

  // The session goes first, because a live one would start a new service in place of the one
  // killed below. The log is printed while the container still exists. The full-disk test calls
  // this early and gtest then calls it again, so it must stand running twice.
  void TearDown() override {
    session_.reset();
    if (HasFailure())
      std::fprintf(stderr, "--- log\n%s---\n", testsupport::readFile(foundation::Log::filePath()).c_str());
    stopServices();
  }

  // Stops every service this container had (the sessions start them detached).
  static void stopServices() {
    bool stopped = testsupport::eventually(
        [] {
          pid_t pid = transfertest::servicePid();
          if (pid) ::kill(pid, SIGKILL);
          return pid == 0;
        },
        10s);
    EXPECT_TRUE(stopped) << "a transfer service still answers after 10 s of SIGKILL";
  }

  // The session reports to whatever delegate_ holds at this moment. A test that wants a clean
  // record must replace delegate_ before calling this.
  std::shared_ptr<net::URLSession> makeSession(
      const std::string& identifier = "org.example.test.BackgroundSession") {
    return net::URLSession::sessionWithConfiguration(
        net::URLSessionConfiguration::backgroundSessionConfiguration(identifier), delegate_, nullptr);
  }

  // Needs session_ to be set. The returned task is already resumed, and it is the same object that
  // the events carry, so tests can match events against it.
  std::shared_ptr<net::URLSessionDownloadTask> download(const std::string& url) {
    auto parsed = foundation::URL::URLWithString(url);
    EXPECT_TRUE(parsed) << url;
    auto task = session_->downloadTaskWithURL(*parsed);
    task->resume();
    return task;
  }

  // Starts this executable as a separate application process that begins a download and exits.
  void runStartingProcess(const std::string& identifier, const std::string& url) {
    int status = runApplicationProcess("--start-download", identifier, url);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  // Runs this executable in one of its application modes; gives its wait status.
  static int runApplicationProcess(std::string mode, const std::string& identifier, const std::string& url) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), mode.data(), const_cast<char*>(identifier.c_str()),
                    const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
      ADD_FAILURE() << "cannot start " << self << " " << mode;
      return -1;
    }
    int status = -1;
    if (!transfertest::waitForExit(pid, 60s, &status)) {
      ADD_FAILURE() << "the application process (" << mode << ") did not end within 60 s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return status;
  }

  // How a pause ends in a test: by itself at the next look, or at a resume long before one.
  struct PauseEnd {
    const char* name;
    const char* recheckMs;
    bool resume;
  };
  static constexpr PauseEnd kPauseEnds[] = {{"by itself", "200", false}, {"when resumed", "600000", true}};

  // A new service with the case's recheck interval, a new delegate that leaves `deferred`
  // finishes in place, and a session of `identifier`.
  void startAgain(const PauseEnd& end, std::optional<testsupport::ScopedEnv>& recheck,
                  const std::string& identifier, int deferred = 0) {
    stopServices();
    recheck.emplace("TIDEWELL_TRANSFER_PAUSE_MS", end.recheckMs);
    delegate_ = std::make_shared<RecordingDelegate>();
    delegate_->deferFinishes = deferred;
    session_ = makeSession(identifier);
  }

  // The order of these members matters. The container comes first so that TIDEWELL_HOME is set
  // before anything else starts, and server_ precedes ca_, which asks it for the certificate file.
  // Destruction runs backwards, so the container's directory goes last.
  testsupport::ScopedContainer container_;
  testserver::TestServer server_;
  // Processes started later inherit these variables; one already running keeps the environment it
  // began with. They therefore have to be set before the first session or service.
  testsupport::ScopedEnv ca_{"TIDEWELL_CA_FILE", server_.caFile()};
  testsupport::ScopedEnv idle_{"TIDEWELL_TRANSFER_IDLE_MS", "3000"};
  testsupport::ScopedEnv retry_{"TIDEWELL_TRANSFER_RETRY_MS", "50"};
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<net::URLSession> session_;
};

// The basic contract: some writes, then one finish, then one complete. At 3000000 bytes a second
// the 1500000 bytes take about half a second, long enough for several progress reports.
TEST_F(BackgroundSessionTest, DownloadReportsProgressInOrderAndFinishesWithATemporaryFile) {
  session_ = makeSession();
  EXPECT_EQ(taskCount(session_), 0u);
  const std::uint64_t size = 1500000;
  std::string url = server_.url("/media/a.mp3?size=1500000&seed=7&rate=3000000");
  auto started = Clock::now();
  auto task = download(url);
  EXPECT_EQ(taskCount(session_), 1u);
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  auto elapsed = Clock::now() - started;

  auto events = delegate_->events();
  // Totals must grow strictly, and each increment must equal the step from the previous total:
  // 300000 followed by 700000 must report 400000.
  std::int64_t last = 0;
  std::size_t writes = 0;
  std::size_t i = 0;
  // Stops at the first event that is not a write, so i is then the index of the finish. The later
  // check for i + 2 events rules out a resume, a late write or a second finish.
  for (; i < events.size() && events[i].kind == "write"; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].task, task);
    EXPECT_GT(events[i].b, last);
    EXPECT_EQ(events[i].a, events[i].b - last);
    EXPECT_EQ(events[i].c, static_cast<std::int64_t>(size));
    last = events[i].b;
    ++writes;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(size));
  // At most about ten reports a second, plus the one at the end.
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  // The 2 allows for the final report and for the division rounding down: 670 ms gives 6 tenths,
  // so at most 8 writes.
  EXPECT_LE(writes, static_cast<std::size_t>(tenths + 2));
  ASSERT_EQ(events.size(), i + 2);
  EXPECT_EQ(events[i].kind, "finish");
  EXPECT_TRUE(events[i].fileInsideContainer);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, here 1.5
  // MB each.
  EXPECT_TRUE(events[i].body == testserver::TestServer::mediaBytes(7, 0, size));
  EXPECT_EQ(events[i + 1].kind, "complete");
  EXPECT_EQ(events[i + 1].error, nullptr);
  EXPECT_EQ(task->state(), net::URLSessionTask::State::completed);
  // The delegate read the file but did not move it, so it is gone after the callback. A delegate
  // that wants to keep a download must take it during the callback.
  EXPECT_FALSE(std::filesystem::exists(delegate_->lastLocation));
  EXPECT_EQ(taskCount(session_), 0u);
  auto requests = server_.requestsForPath("/media/a.mp3");
  ASSERT_EQ(requests.size(), 1u);
  // Without this header the client does not ask for a compressed body, so byte counts and range
  // offsets refer to the file itself.
  EXPECT_FALSE(requests[0].header("Accept-Encoding").has_value());
}

// All cases share one session, so each also shows that the failures before it left the session
// usable.
TEST_F(BackgroundSessionTest, FailuresEndTheTaskWithAnErrorAndStoreNothing) {
  struct Case {
    const char* name;
    std::string url;
  };
  // Three sorts of failure: answers that are final, faults that are retried until the service
  // gives up, and file: URLs, which must be refused both when asked for directly and when reached
  // by a redirect.
  const Case cases[] = {
      {"not found", server_.url("/media/x.mp3?status=404")},
      {"gone over plain HTTP", server_.httpURL("/status/410")},
      {"connection always dropped", server_.url("/media/d.mp3?size=400000&drop=0")},
      {"server errors every time", server_.url("/media/e.mp3?status=503&retryafter=0")},
      {"redirect to file:", server_.url("/redirect/1?to=file:///etc/passwd")},
      {"file: itself", "file:///etc/passwd"},
  };
  session_ = makeSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = download(c.url);
    // Waits for this task's own complete event; those of earlier cases are still in the list.
    ASSERT_TRUE(delegate_->waitFor([&](const auto& events) {
      for (const auto& e : events)
        if (e.kind == "complete" && e.task == task) return true;
      return false;
    }));
    for (const auto& e : delegate_->events()) {
      if (e.task != task) continue;
      // A finish here would hand over an error page or a local file as if it were the download.
      EXPECT_NE(e.kind, "finish");
      if (e.kind == "complete") {
        ASSERT_NE(e.error, nullptr);
      }
    }
    EXPECT_NE(task->error(), nullptr);
  }
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_EQ(taskCount(session_), 0u);
  // Dropped connections and 503s are retried a bounded number of times, not given up at once.
  EXPECT_GT(server_.requestCount("/media/d.mp3"), 1u);
  // A 404 is final, so a single request must have been made.
  EXPECT_EQ(server_.requestCount("/media/x.mp3"), 1u);
}

// The server answers 503 twice and then sends the file, which makes three requests. The two
// failures must leave no error on the task.
TEST_F(BackgroundSessionTest, RetriesTransientFailuresAndThenSucceeds) {
  session_ = makeSession();
  auto task = download(server_.url("/media/r.mp3?size=300000&seed=3&status=503&times=2&retryafter=0"));
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(task->error(), nullptr);
  EXPECT_EQ(server_.requestCount("/media/r.mp3"), 3u);
  auto events = delegate_->events();
  // Stays false both when no finish arrives and when its bytes differ, so the one check at the end
  // covers both.
  bool finished = false;
  for (const auto& e : events)
    if (e.kind == "finish") finished = e.body == testserver::TestServer::mediaBytes(3, 0, 300000);
  EXPECT_TRUE(finished);
}

// Every answer of this server sends 50,000 bytes and then nothing: the first is given up after the
// stall time (libcurl judges the speed over the last few seconds, so some 7 s) and the retry asks
// for the rest with Range, which makes the whole file.
TEST_F(BackgroundSessionTest, AStalledBodyIsGivenUpAfterTheStallTimeAndContinuedWithRange) {
  testsupport::ScopedEnv stall("TIDEWELL_TRANSFER_STALL_SECONDS", "1");
  session_ = makeSession();
  auto task = download(server_.url("/media/s.mp3?size=100000&seed=4&stallafter=50000"));
  ASSERT_TRUE(delegate_->waitForKind("complete", 60s));
  EXPECT_EQ(task->error(), nullptr);
  std::vector<std::string> ranges;
  for (const auto& request : server_.requestsForPath("/media/s.mp3"))
    ranges.push_back(request.header("Range").value_or("-"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"-", "bytes=50000-"}));
  bool whole = false;
  for (const auto& e : delegate_->events())
    if (e.kind == "finish") whole = e.body == testserver::TestServer::mediaBytes(4, 0, 100000);
  EXPECT_TRUE(whole);
}

TEST_F(BackgroundSessionTest, ADownloadWithNoDeclaredSizeReportsMinusOne) {
  session_ = makeSession();
  download(server_.httpURL("/media/c.mp3?size=250000&seed=5&chunked=1"));
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  auto events = delegate_->events();
  std::size_t writes = 0, finishes = 0;
  for (const auto& e : events) {
    if (e.kind == "write") {
      ++writes;
      EXPECT_EQ(e.c, -1);
    }
    if (e.kind == "finish") {
      ++finishes;
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(5, 0, 250000));
    }
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_GT(writes, 0u);
  EXPECT_EQ(finishes, 1u);
}

TEST_F(BackgroundSessionTest, ServiceKilledMidTransferResumesWithRangeToTheSameBytes) {
  session_ = makeSession();
  const std::uint64_t size = 3000000;
  auto task = download(server_.url("/media/k.mp3?size=3000000&seed=11&rate=1500000"));
  // Wait until the journal holds a checkpoint of flushed bytes, then kill the service outright.
  std::string journalPath = transfertest::serviceDirectory() + "/journal.sqlite";
  bool checkpointed = testsupport::eventually(
      [&] {
        if (auto journal = transfer::Journal::open(journalPath)) {
          for (const auto& t : journal.value()->pendingTasks())
            if (t.written >= 300000) return true;
        }
        return false;
      },
      30s, 20ms);
  ASSERT_TRUE(checkpointed);
  pid_t first = transfertest::servicePid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);

  // The session notices, starts a new service, and the transfer continues from the partial file.
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_NE(transfertest::servicePid(), first);
  auto events = delegate_->events();
  std::optional<std::int64_t> resumedAt;
  std::int64_t lastWritten = 0;
  bool monotonic = true;
  std::size_t finishes = 0;
  for (const auto& e : events) {
    if (e.kind == "resume") {
      resumedAt = e.a;
      EXPECT_EQ(e.b, static_cast<std::int64_t>(size));
    }
    if (e.kind == "write") {
      if (e.b < lastWritten && !resumedAt) monotonic = false;
      lastWritten = e.b;
    }
    if (e.kind == "finish") {
      ++finishes;
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(11, 0, size));
    }
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(finishes, 1u);
  ASSERT_TRUE(resumedAt.has_value());
  EXPECT_GE(*resumedAt, 300000);
  auto requests = server_.requestsForPath("/media/k.mp3");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().header("Range").value_or(""), "bytes=" + std::to_string(*resumedAt) + "-");
  EXPECT_EQ(requests.back().header("If-Range").value_or(""), testserver::TestServer::mediaETag(size, 11));
  EXPECT_EQ(task->state(), net::URLSessionTask::State::completed);
}

// Past several megabytes a kill re-fetches no more than the last megabyte: at this rate the
// half-second checkpoint bound governs, so the journal lags the reported bytes by well under
// 1 MiB. And the delegate never hears a smaller count after the restart than before it.
TEST_F(BackgroundSessionTest, AKilledServiceRefetchesAtMostAMegabyteAndProgressNeverGoesBack) {
  session_ = makeSession();
  // At 8 MB/s half a second is 4 MB: only a checkpoint after each megabyte received keeps the
  // refetch within one.
  const std::int64_t size = 16 << 20;
  const std::int64_t killAt = 9 * (1 << 20) + (1 << 19);
  const std::string path = "/media/lag.mp3";
  auto task = download(server_.url(path + "?size=" + std::to_string(size) + "&seed=5&rate=8000000"));
  auto lastReported = [](const std::vector<RecordingDelegate::Event>& events) {
    std::int64_t written = 0;
    for (const auto& e : events)
      if (e.kind == "write") written = std::max(written, e.b);
    return written;
  };
  ASSERT_TRUE(delegate_->waitFor([&](const auto& events) { return lastReported(events) >= killAt; }, 60s));
  pid_t first = transfertest::servicePid();
  ASSERT_GT(first, 0);
  std::int64_t reported = lastReported(delegate_->events());
  std::size_t eventsBeforeKill = delegate_->events().size();
  ::kill(first, SIGKILL);

  ASSERT_TRUE(delegate_->waitForKind("complete"));
  auto requests = server_.requestsForPath(path);
  ASSERT_EQ(requests.size(), 2u);
  std::string range = requests[1].header("Range").value_or("");
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  std::int64_t resumedFrom = std::stoll(range.substr(6));
  EXPECT_GE(resumedFrom, reported - (1 << 20)) << "re-fetched " << reported - resumedFrom << " bytes";
  EXPECT_LE(resumedFrom, size);

  auto events = delegate_->events();
  std::int64_t highest = 0;
  std::size_t finishes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind == "write") {
      EXPECT_GE(e.b, highest) << "progress went back at event " << i << " (kill after event "
                              << eventsBeforeKill << ")";
      highest = std::max(highest, e.b);
    }
    if (e.kind == "finish") {
      ++finishes;
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(5, 0, static_cast<std::size_t>(size)));
    }
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_EQ(highest, size);
  EXPECT_EQ(finishes, 1u);
  EXPECT_EQ(task->state(), net::URLSessionTask::State::completed);
}

// At 400000 bytes a second the file takes three seconds. That should outlast the starting process,
// so the new session still finds the task listed as running.
TEST_F(BackgroundSessionTest, ANewSessionReceivesTheFinishOfATransferAnEarlierProcessStarted) {
  const std::string identifier = "org.example.test.Handover";
  std::string url = server_.url("/media/h.mp3?size=1200000&seed=21&rate=400000");
  runStartingProcess(identifier, url);
  // The starting process is gone; the service goes on. A new session of that identifier gets
  // the task as its own: it is listed, then it finishes, once.
  session_ = makeSession(identifier);
  EXPECT_EQ(taskCount(session_), 1u);
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  auto events = delegate_->events();
  std::size_t finishes = 0;
  for (const auto& e : events) {
    // The task was created in another process, so there is no pointer to compare and events are
    // matched by URL.
    EXPECT_EQ(e.url, url);
    if (e.kind == "finish") {
      ++finishes;
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(21, 0, 1200000));
    }
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_EQ(finishes, 1u);
  EXPECT_EQ(taskCount(session_), 0u);

  // Acknowledged: a later session of the identifier hears nothing more of it.
  session_.reset();
  // A fresh delegate starts with an empty record, so whatever shows up in it was delivered to the
  // later session.
  delegate_ = std::make_shared<RecordingDelegate>();
  session_ = makeSession(identifier);
  // taskCount waits for an answer, so the empty event list below is not checked at the very moment
  // the session is made.
  EXPECT_EQ(taskCount(session_), 0u);
  EXPECT_TRUE(delegate_->events().empty());
}

TEST_F(BackgroundSessionTest, WorkEndedWithNoClientRelaunchesTheRecordedApplication) {
  const std::string identifier = "org.example.test.Relaunch";
  std::string url = server_.url("/media/w.mp3?size=600000&seed=31&rate=600000");
  runStartingProcess(identifier, url);
  // No client of the identifier is connected when the transfer ends, so the service runs the
  // recorded executable (this test binary) with --background-events; it takes the events.
  std::string log;
  testsupport::eventually(
      [&] {
        log = testsupport::readFile(transfertest::backgroundEventsLogPath());
        return log.find("done\n") != std::string::npos;
      },
      60s, 50ms);
  EXPECT_NE(log.find("launched " + identifier + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("complete " + url + " nil\n"), std::string::npos) << log;
  ASSERT_NE(log.find("done\n"), std::string::npos) << log;
  std::size_t at = log.find("finish " + url + " ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string moved = log.substr(at + 8 + url.size(), log.find('\n', at) - at - 8 - url.size());
  EXPECT_TRUE(testsupport::readFile(moved) == testserver::TestServer::mediaBytes(31, 0, 600000));
  EXPECT_TRUE(temporaryFiles().empty());
}

// The first answer to each download is cut after 200000 bytes. What the second request asks for,
// and how the server answers it, decides whether those bytes are kept or thrown away.
TEST_F(BackgroundSessionTest, ACutTransferContinuesOnlyWhenTheServerContinuesTheSameFile) {
  struct Case {
    const char* name;
    const char* query;
    bool resumes;        // a 206 continues the partial file
    bool asksForRange;   // the second request carries Range (there was a validator)
    std::uint64_t seed;  // the seed of the bytes the file must end with
  };
  // The third and fourth cases send Range but get the whole file back, so the partial file must be
  // dropped. In the fourth the new content has seed 42: keeping the first 200000 bytes of seed 41
  // would spoil the comparison.
  const Case cases[] = {
      {"same file, ranges honoured", "validators=both", true, true, 41},
      {"only Last-Modified", "validators=lastmodified", true, true, 41},
      {"server ignores Range", "validators=both&range=ignore", false, true, 41},
      {"file changed meanwhile", "validators=etag&etag=changing", false, true, 42},
      {"no validator at all", "validators=none", false, false, 41},
  };
  session_ = makeSession();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case keeps the server's request list apart, so exactly two
    // requests can be expected below.
    std::string path = "/media/cut" + std::to_string(n++) + ".mp3";
    std::string url = server_.url(path + "?size=600000&seed=41&dropfirst=200000&" + c.query);
    auto task = download(url);
    ASSERT_TRUE(delegate_->waitFor([&](const auto& events) {
      for (const auto& e : events)
        if (e.kind == "complete" && e.task == task) return true;
      return false;
    }));
    bool resumed = false, finished = false;
    for (const auto& e : delegate_->events()) {
      if (e.task != task) continue;
      if (e.kind == "resume") {
        resumed = true;
        EXPECT_EQ(e.a, 200000);
        EXPECT_EQ(e.b, 600000);
      }
      // The seed is the case's own, because a changed file must end with the new bytes throughout.
      if (e.kind == "finish") finished = e.body == testserver::TestServer::mediaBytes(c.seed, 0, 600000);
      if (e.kind == "complete") {
        EXPECT_EQ(e.error, nullptr);
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(resumed, c.resumes);
    auto requests = server_.requestsForPath(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range").has_value());
    // Without an ETag or Last-Modified the client could not tell whether the file is still the
    // same, so it must start over with a plain request.
    EXPECT_EQ(requests[1].header("Range").has_value(), c.asksForRange);
    if (c.asksForRange) {
      EXPECT_EQ(*requests[1].header("Range"), "bytes=200000-");
      EXPECT_TRUE(requests[1].header("If-Range").has_value());
    }
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

// A cache that answers a range without looking at If-Range: the 206 is of another version, and
// its bytes must never be put after the first version's.
TEST_F(BackgroundSessionTest, APartialAnswerOfAnotherVersionRestartsFromTheFirstByte) {
  session_ = makeSession();
  const std::string path = "/media/spliced.mp3";
  auto task =
      download(server_.url(path + "?size=600000&seed=41&dropfirst=200000&etag=changing&ifrange=ignore"));
  ASSERT_TRUE(delegate_->waitFor([&](const auto& events) {
    for (const auto& e : events)
      if (e.kind == "complete" && e.task == task) return true;
    return false;
  }));
  std::string body;
  for (const auto& e : delegate_->events()) {
    EXPECT_NE(e.kind, "resume");
    if (e.kind == "finish") body = e.body;
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  ASSERT_EQ(body.size(), 600000u);
  EXPECT_TRUE(body != testserver::TestServer::mediaBytes(41, 0, 200000) +
                          testserver::TestServer::mediaBytes(42, 200000, 400000));
  // The third answer (a whole new version) is the file.
  EXPECT_TRUE(body == testserver::TestServer::mediaBytes(43, 0, 600000));
  auto requests = server_.requestsForPath(path);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=200000-");
  EXPECT_FALSE(requests[2].header("Range").has_value());
  EXPECT_NE(testsupport::readFile(foundation::Log::filePath()).find("another version of the file"),
            std::string::npos);
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(BackgroundSessionTest, CredentialsAndQueryTokensNeverReachTheLog) {
  session_ = makeSession();
  // A permanent failure, a retried one and a restart each log the task's URL.
  const char* queries[] = {"status=404", "status=503&times=1", "dropfirst=1000&etag=changing&ifrange=ignore"};
  std::vector<std::shared_ptr<net::URLSessionDownloadTask>> tasks;
  int n = 0;
  for (const char* query : queries) {
    std::string url = server_.url("/media/secret" + std::to_string(n++) + ".mp3?size=5000&" + query +
                                  "&tok=SECRETTOKEN#frag");
    url.insert(url.find("://") + 3, "u:secretpw@");
    tasks.push_back(download(url));
  }
  // And one the client refuses itself.
  tasks.push_back(download("ftp://u:secretpw@127.0.0.1/e.mp3?tok=SECRETTOKEN"));
  ASSERT_TRUE(delegate_->waitFor([&](const auto& events) {
    std::size_t ended = 0;
    for (const auto& e : events)
      if (e.kind == "complete") ++ended;
    return ended == tasks.size();
  }));
  std::string log = testsupport::readFile(foundation::Log::filePath());
  EXPECT_NE(log.find("/media/secret0.mp3"), std::string::npos) << log;
  EXPECT_NE(log.find("/media/secret1.mp3"), std::string::npos) << log;
  EXPECT_NE(log.find("/media/secret2.mp3"), std::string::npos) << log;
  EXPECT_EQ(log.find("secretpw"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETTOKEN"), std::string::npos) << log;
  EXPECT_EQ(log.find("frag"), std::string::npos) << log;
}

TEST_F(BackgroundSessionTest, AMediaURLOverTheLimitEndsAtOnceWithAClearError) {
  session_ = makeSession();
  std::string url = server_.url("/media/long.mp3?pad=" + std::string(17 << 10, 'x'));
  auto task = download(url);
  ASSERT_TRUE(delegate_->waitForKind("complete", 10s));
  auto events = delegate_->events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].error);
  EXPECT_EQ(events[0].error->code(), foundation::Error::badURL);
  EXPECT_NE(events[0].error->localizedDescription().find("longer than 16384 bytes"), std::string::npos);
  EXPECT_NE(testsupport::readFile(foundation::Log::filePath()).find("the URL is longer than 16384 bytes"),
            std::string::npos);
  EXPECT_EQ(server_.requestCount("/media/long.mp3"), 0u);
}

// Two instances of the application on one container tap the same episode at once.
TEST_F(BackgroundSessionTest, TwoProcessesAskingForOneURLShareOneTransfer) {
  const std::string identifier = "org.example.test.Shared";
  const std::string path = "/media/shared.mp3";
  const std::string url = server_.url(path + "?size=600000&seed=61&rate=400000");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string mode = "--download-until-done";
  char* argv[] = {self.data(), mode.data(), const_cast<char*>(identifier.c_str()),
                  const_cast<char*>(url.c_str()), nullptr};
  pid_t pids[2] = {0, 0};
  for (auto& pid : pids)
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  for (pid_t pid : pids) {
    int status = -1;
    ASSERT_TRUE(transfertest::waitForExit(pid, 60s, &status)) << "an application process did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(server_.requestCount(path), 1u);
  std::string events = testsupport::readFile(transfertest::backgroundEventsLogPath());
  std::size_t moved = 0, completions = 0;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("finish ", 0) == 0 && line.substr(line.size() - 2) != " -") {
      ++moved;
      std::string destination = line.substr(line.rfind(' ') + 1);
      EXPECT_TRUE(testsupport::readFile(destination) == testserver::TestServer::mediaBytes(61, 0, 600000));
    }
    if (line.rfind("complete ", 0) == 0) {
      ++completions;
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), "nil") << line;
    }
  }
  EXPECT_EQ(moved, 1u) << events;
  EXPECT_GE(completions, 2u) << events;
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(BackgroundSessionTest, AMediaRedirectFromHttpsToPlainHttpIsFollowedAndLogged) {
  session_ = makeSession();
  std::string target = server_.httpURL("/media/plain.mp3?size=3000&seed=7");
  std::string encoded;
  for (char c : target) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  auto task = download(server_.url("/redirect/1?to=" + encoded));
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  std::string body;
  for (const auto& e : delegate_->events()) {
    if (e.kind == "finish") body = e.body;
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_TRUE(body == testserver::TestServer::mediaBytes(7, 0, 3000));
  std::string log = testsupport::readFile(foundation::Log::filePath());
  EXPECT_NE(
      log.find("Redirected from https to plain http: https://127.0.0.1:" + std::to_string(server_.port()) +
               "/redirect/1 -> http://127.0.0.1:" + std::to_string(server_.httpPort()) + "/media/plain.mp3"),
      std::string::npos)
      << log;
}

TEST_F(BackgroundSessionTest, AStoppedServiceIsReportedOnceAndNeverBlocksTheCaller) {
  pid_t service = transfertest::startService();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  foundation::LogCapture capture;
  // None of these may wait for the stopped service: a blocking call would hang here for ever.
  session_ = makeSession();
  auto task = download(server_.url("/media/s.mp3?size=100000&seed=2"));
  session_->getTasksWithCompletionHandler([](auto, auto, auto) {});
  testsupport::eventually([&] { return capture.contains("transfer service not responding"); }, 30s, 20ms);
  EXPECT_EQ(capture.count("transfer service not responding"), 1u);
  ::kill(service, SIGCONT);
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(task->error(), nullptr);
  EXPECT_EQ(capture.count("transfer service not responding"), 1u);
  transfertest::killService(service);
}

// The session keeps its connection before the service can say anything: events replayed at once
// to a new process (an end an earlier one never acknowledged) are acknowledged on that connection.
TEST_F(BackgroundSessionTest, AConnectionsListenerHearsNothingUntilItIsStarted) {
  struct Listener final : net::detail::BackgroundConnection::Listener {
    std::atomic<int> heard{0};
    void connectionDidOpen() override { ++heard; }
    void connectionDidReceive(const ipc::Message& message) override {
      ++heard;
      failed += ipc::typeOf(message) == ipc::MessageType::failed;
    }
    std::atomic<int> failed{0};
  };
  pid_t service = transfertest::startService();
  ASSERT_GT(service, 0);
  auto listener = std::make_shared<Listener>();
  auto connection = net::detail::BackgroundConnection::create("org.example.test.NotStarted", listener);
  // A line made after it and started at once goes through a whole round trip with the service
  // (open, welcome, a refused request's answer): a line that went ahead without its start would
  // have been heard from meanwhile.
  auto probe = std::make_shared<Listener>();
  auto started = net::detail::BackgroundConnection::create("org.example.test.NotStarted.Probe", probe);
  started->start();
  ASSERT_TRUE(testsupport::eventually([&] { return probe->heard >= 2; }, 10s)) << probe->heard;
  started->send(ipc::Resume{"probe", "file:///probe"});
  ASSERT_TRUE(testsupport::eventually([&] { return probe->failed > 0; }, 10s)) << "no answer to the probe";
  started->close();
  EXPECT_EQ(listener->heard, 0);
  connection->start();
  connection->start();  // a second start changes nothing
  EXPECT_TRUE(testsupport::eventually([&] { return listener->heard >= 2; }, 10s))  // open, welcome
      << listener->heard;
  connection->close();
  transfertest::killService(service);
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// The size of the only partial file in the service's temporary folder; -1 when there is not one.
std::int64_t partialFileSize() {
  auto names = temporaryFiles();
  return names.size() == 1 ? fileSize(transfertest::serviceDirectory() + "/tmp/" + names[0]) : -1;
}

std::size_t countKind(const std::vector<RecordingDelegate::Event>& events, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& e : events)
    n += e.kind == kind;
  return n;
}

// Fills the file system of `path` to the last byte with the file `path`.
void fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string block(64 << 10, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// A full service folder pauses the task with its bytes, and one that cannot be written pauses it
// before a byte: nothing fails, nothing is deleted, the delegate hears why, and once the folder
// takes bytes again the task goes on by itself to the whole file.
TEST_F(BackgroundSessionTest, AFullOrUnwritableDiskPausesTheTaskAndItGoesOnWhenItCan) {
  testsupport::SmallFileSystem disk(transfertest::serviceDirectory() + "/tmp", "256k");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "0");
  testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", "200");
  struct Case {
    const char* name;
    const char* size;
    bool readOnly;
    long code;
    const char* reason;
    std::int64_t minKept;  // -1: no file at all
  };
  const Case cases[] = {
      {"full", "256k", false, ENOSPC, "no space", 100000},
      {"read-only", "8m", true, EACCES, "permission denied", -1},
  };
  std::uint64_t seed = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(disk.remount(c.size, c.readOnly)) << std::strerror(errno);
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = makeSession(std::string("org.example.test.Disk.") + c.name);
    // No declared size: the write itself meets the full disk.
    auto task = download(server_.url("/media/full.mp3?size=2000000&chunked=1&seed=" + std::to_string(seed)));
    ASSERT_TRUE(delegate_->waitForKind("pause"));
    // The service's log line names the file, never its query.
    std::string log = testsupport::readFile(foundation::Log::filePath());
    EXPECT_NE(log.find("/media/full.mp3 paused"), std::string::npos) << log;
    EXPECT_EQ(log.find("full.mp3?size"), std::string::npos) << log;
    auto events = delegate_->events();
    EXPECT_EQ(countKind(events, "complete"), 0u);
    for (const auto& e : events) {
      if (e.kind != "pause") continue;
      ASSERT_NE(e.error, nullptr);
      EXPECT_EQ(e.error->code(), c.code);
      EXPECT_EQ(e.error->localizedDescription(), c.reason);
    }
    EXPECT_EQ(task->state(), net::URLSessionTask::State::suspended);
    if (c.minKept < 0)
      EXPECT_TRUE(temporaryFiles().empty());
    else
      EXPECT_GT(partialFileSize(), c.minKept) << "the bytes written before the disk filled are kept";
    EXPECT_EQ(task->error(), nullptr);

    ASSERT_TRUE(disk.remount("8m")) << std::strerror(errno);
    ASSERT_TRUE(delegate_->waitForKind("complete"));
    EXPECT_EQ(task->error(), nullptr);
    events = delegate_->events();
    ASSERT_EQ(countKind(events, "finish"), 1u);
    for (const auto& e : events)
      if (e.kind == "finish") {
        EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(seed, 0, 2000000));
      }
    EXPECT_TRUE(testsupport::eventually([] { return temporaryFiles().empty(); }));
    session_.reset();
    ++seed;
  }
  TearDown();  // stop the service before the file system goes
}

// The reserve is never used: a body of unknown size stops where only the reserve is left, and a
// declared size larger than the room pauses the task before a byte of it is stored.
TEST_F(BackgroundSessionTest, TheReserveStopsAnEndlessBodyAndAnOversizedOneAtOnce) {
  testsupport::SmallFileSystem disk(transfertest::serviceDirectory() + "/tmp", "16m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  constexpr std::int64_t kReserve = 10 << 20;
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", std::to_string(kReserve));
  session_ = makeSession();
  struct Case {
    const char* path;
    std::int64_t minOnDisk, maxOnDisk;
  };
  const Case cases[] = {
      {"/media/endless.mp3?size=100000000&seed=5&chunked=1", 5 << 20, 6 << 20},
      {"/media/large.mp3?size=12000000&seed=6", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    delegate_ = std::make_shared<RecordingDelegate>();
    session_ = makeSession("org.example.test.Reserve" + std::to_string(c.maxOnDisk));
    std::string url = server_.url(c.path);
    auto task = download(url);
    ASSERT_TRUE(delegate_->waitForKind("pause"));
    EXPECT_EQ(countKind(delegate_->events(), "complete"), 0u);
    EXPECT_GE(disk.freeBytes(), kReserve - 4096);  // the file's last page at most
    EXPECT_LE(partialFileSize(), c.maxOnDisk);
    EXPECT_GE(partialFileSize(), c.minOnDisk);
    // Only the reserve stopped it: the task stays, paused.
    EXPECT_EQ(task->state(), net::URLSessionTask::State::suspended);
    task->cancel();
    ASSERT_TRUE(delegate_->waitForKind("complete"));
    ASSERT_TRUE(testsupport::eventually([] { return temporaryFiles().empty(); }));
  }
  session_.reset();
  TearDown();
}

// The service's whole folder full, its journal included: a new download cannot even be recorded.
// It pauses instead of failing, and is recorded and fetched by itself once there is room.
TEST_F(BackgroundSessionTest, AFullJournalPausesANewDownloadUntilThereIsRoom) {
  testsupport::SmallFileSystem disk(transfertest::serviceDirectory(), "2m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "0");
  testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", "200");
  session_ = makeSession();
  EXPECT_EQ(taskCount(session_), 0u);  // the service runs, its journal made
  std::string filler = transfertest::serviceDirectory() + "/filler";
  ASSERT_NO_FATAL_FAILURE(fillDisk(filler));
  auto task = download(server_.url("/media/journal.mp3?size=300000&seed=2"));
  ASSERT_TRUE(delegate_->waitForKind("pause"));
  EXPECT_EQ(countKind(delegate_->events(), "complete"), 0u);
  EXPECT_EQ(task->state(), net::URLSessionTask::State::suspended);
  ::unlink(filler.c_str());
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(task->error(), nullptr);
  for (const auto& e : delegate_->events())
    if (e.kind == "finish") {
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(2, 0, 300000));
    }
  EXPECT_NE(testsupport::readFile(foundation::Log::filePath()).find("cannot journal a new task"),
            std::string::npos)
      << "the journal itself had no room";
  session_.reset();
  TearDown();
}

// Space freed while a download is paused: it continues from its bytes with Range and If-Range,
// by itself at the next look or at once when the task is resumed, and the stored body equals the
// server's.
TEST_F(BackgroundSessionTest, APausedDownloadContinuesWithRangeWhenSpaceIsFreed) {
  testsupport::SmallFileSystem disk(transfertest::serviceDirectory() + "/tmp", "16m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", std::to_string(10 << 20));
  const std::size_t size = 5000000;
  int n = 0;
  for (const auto& c : kPauseEnds) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::ScopedEnv> recheck;
    startAgain(c, recheck, "org.example.test.Spill" + std::to_string(n));
    std::string path = "/media/spill" + std::to_string(n++) + ".mp3";
    auto task = download(server_.url(path + "?size=5000000&seed=9&rate=3000000"));
    ASSERT_TRUE(delegate_->waitForKind("write"));
    // Another file takes 3 MiB meanwhile: the room left is less than the rest of the body.
    std::string filler = transfertest::serviceDirectory() + "/tmp/filler";
    testsupport::writeFile(filler, std::string(3 << 20, 'f'));
    ASSERT_TRUE(delegate_->waitForKind("pause"));
    std::int64_t kept = -1;
    for (const auto& name : temporaryFiles())
      if (name != "filler") kept = fileSize(transfertest::serviceDirectory() + "/tmp/" + name);
    EXPECT_GT(kept, 0);
    ::unlink(filler.c_str());
    if (c.resume) task->resume();
    ASSERT_TRUE(delegate_->waitForKind("complete"));
    EXPECT_EQ(task->error(), nullptr);
    auto events = delegate_->events();
    ASSERT_EQ(countKind(events, "finish"), 1u);
    for (const auto& e : events)
      if (e.kind == "finish") {
        EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(9, 0, size));
      }
    auto requests = server_.requestsForPath(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].header("If-Range"), testserver::TestServer::mediaETag(size, 9));
    session_.reset();
  }
  TearDown();
}

// A pause ends once bytes flow again: when the disk fills a second time, the delegate hears of
// the second pause too (the task is suspended again, not shown as running), and the download
// still ends with the server's bytes.
TEST_F(BackgroundSessionTest, TheDiskFillingASecondTimePausesTheTaskAgain) {
  testsupport::SmallFileSystem disk(transfertest::serviceDirectory() + "/tmp", "8m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "0");
  testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", "200");
  session_ = makeSession();
  const std::size_t size = 6000000;
  // No declared size, so the room is looked at as the writes go; slow enough to fill meanwhile.
  auto task = download(server_.url("/media/twice.mp3?size=6000000&seed=12&chunked=1&rate=1500000"));
  std::string filler = transfertest::serviceDirectory() + "/tmp/filler";
  std::size_t seen = 0;  // events looked at so far
  // The index of the first event of `kind` from `from` on, once it came.
  auto waitForKindFrom = [&](const std::string& kind, std::size_t from) -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    delegate_->waitFor([&](const auto& events) {
      for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].kind == kind) {
          at = i;
          return true;
        }
      return false;
    });
    return at;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("disk full, time " + std::to_string(round));
    auto write = waitForKindFrom("write", seen);
    ASSERT_TRUE(write) << "no bytes flowed";
    ASSERT_NO_FATAL_FAILURE(fillDisk(filler));
    auto pause = waitForKindFrom("pause", *write + 1);
    ASSERT_TRUE(pause) << "the delegate never heard of the pause";
    auto events = delegate_->events();
    ASSERT_NE(events[*pause].error, nullptr);
    EXPECT_EQ(events[*pause].error->code(), ENOSPC);
    EXPECT_EQ(countKind(events, "complete"), 0u);
    EXPECT_EQ(task->state(), net::URLSessionTask::State::suspended);
    seen = *pause + 1;
    ::unlink(filler.c_str());
  }
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(task->error(), nullptr);
  auto events = delegate_->events();
  EXPECT_EQ(countKind(events, "pause"), 2u);
  ASSERT_EQ(countKind(events, "finish"), 1u);
  for (const auto& e : events)
    if (e.kind == "finish") {
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(12, 0, size));
    }
  session_.reset();
  TearDown();
}

// A delegate that cannot store the finished file (its folder cannot be written) leaves it: the file
// stays in the service, the task pauses with the reason, and the finish comes again, by itself
// after the recheck interval, and at once when the task is resumed.
TEST_F(BackgroundSessionTest, AFinishTheDelegateCannotStoreStaysAndIsDeliveredAgain) {
  int n = 0;
  for (const auto& c : kPauseEnds) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::ScopedEnv> recheck;
    startAgain(c, recheck, "org.example.test.Deferred" + std::to_string(n), 1);
    std::string path = "/media/kept" + std::to_string(n++) + ".mp3";
    auto task = download(server_.url(path + "?size=300000&seed=3"));
    ASSERT_TRUE(delegate_->waitForKind("pause"));
    for (const auto& e : delegate_->events())
      if (e.kind == "pause") {
        EXPECT_EQ(e.error->code(), EACCES);
      }
    EXPECT_EQ(task->state(), net::URLSessionTask::State::suspended);
    EXPECT_FALSE(temporaryFiles().empty()) << "the finished file stays in the service";
    if (c.resume) task->resume();
    ASSERT_TRUE(delegate_->waitForKind("complete", 30s));
    EXPECT_EQ(task->error(), nullptr);
    auto events = delegate_->events();
    ASSERT_EQ(countKind(events, "deferred"), 1u);
    ASSERT_EQ(countKind(events, "finish"), 1u);
    for (const auto& e : events)
      if (e.kind == "finish" || e.kind == "deferred") {
        EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(3, 0, 300000)) << e.kind;
      }
    EXPECT_EQ(server_.requestCount(path), 1u) << "the body is fetched once";
    EXPECT_TRUE(testsupport::eventually([] { return temporaryFiles().empty(); }));
    session_.reset();
  }
}

TEST_F(BackgroundSessionTest, TheServiceKilledAtEachSyncPointDeliversTheFileOnce) {
  int n = 0;
  for (const char* point : {"after_data_before_fsync", "after_fsync_before_journal"}) {
    SCOPED_TRACE(point);
    stopServices();  // the next one starts with the crash point set
    delegate_ = std::make_shared<RecordingDelegate>();
    std::string url = server_.url("/media/crash" + std::to_string(n++) + ".mp3?size=400000&seed=8");
    {
      testsupport::ScopedEnv crash("TIDEWELL_TEST_CRASHPOINT", point);
      session_ = makeSession("org.example.test.Crash" + std::to_string(n));
      download(url);
      // The service kills itself at the point; its successor is started without the setting.
      pid_t first = 0;
      testsupport::eventually([&] { return (first = transfertest::servicePid()) != 0; }, 30s, 5ms);
      ASSERT_GT(first, 0);
      testsupport::eventually([&] { return transfertest::servicePid() != first; }, 30s, 5ms);
      ASSERT_NE(transfertest::servicePid(), first) << "the service did not stop at the point";
    }
    ASSERT_TRUE(delegate_->waitForKind("complete"));
    std::size_t finishes = 0;
    for (const auto& e : delegate_->events()) {
      if (e.kind == "finish") {
        ++finishes;
        EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(8, 0, 400000));
      }
      if (e.kind == "complete") {
        EXPECT_EQ(e.error, nullptr);
      }
    }
    EXPECT_EQ(finishes, 1u);
    EXPECT_TRUE(temporaryFiles().empty());
    session_.reset();
  }
}

TEST_F(BackgroundSessionTest, ASessionRunsAFewTransfersAtOnceAndTheRestWait) {
  session_ = makeSession();
  std::vector<std::shared_ptr<net::URLSessionDownloadTask>> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(download(server_.url("/media/q" + std::to_string(i) + ".mp3?size=300000&rate=100000")));
  auto started = [&] {
    std::size_t count = 0;
    for (int i = 0; i < 5; ++i)
      count += server_.requestCount("/media/q" + std::to_string(i) + ".mp3");
    return count;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return started() >= 3; }, 30s, 5ms)) << started() << " started";
  // Each transfer takes about three seconds; until one ends, no fourth one starts. What the
  // service itself says of the tasks, once a scheduling that knew all five has passed, shows it: a
  // welcome lists the five, and the welcome of a client that connects after it is read in a later
  // turn of the service, after the scheduling that precedes each wait.
  std::vector<ipc::TaskInfo> listed;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        listed = welcomedTasks("org.example.test.BackgroundSession");
        return listed.size() == 5;
      },
      30s, 5ms))
      << listed.size() << " tasks listed";
  listed = welcomedTasks("org.example.test.BackgroundSession");
  ASSERT_FALSE(delegate_->waitForKind("complete", 0ms)) << "a transfer ended before the limit could be seen";
  std::size_t running = 0, waiting = 0;
  for (const auto& info : listed) {
    running += info.state == ipc::TaskState::running;
    waiting += info.state == ipc::TaskState::waiting;
  }
  EXPECT_EQ(running, 3u);
  EXPECT_EQ(waiting, 2u);
  EXPECT_EQ(started(), 3u);
  ASSERT_TRUE(delegate_->waitFor([](const auto& events) {
    std::size_t completes = 0;
    for (const auto& e : events)
      completes += e.kind == "complete";
    return completes == 5;
  }));
  EXPECT_EQ(started(), 5u);
  for (const auto& task : tasks)
    EXPECT_EQ(task->error(), nullptr);
}

// Writes the journal and partial files by hand, then lets a session start a service on them. The
// service must continue, accept or discard each partial file according to the server's answer.
TEST_F(BackgroundSessionTest, AJournalLeftByAnEarlierServiceIsTakenUpAndItsPartialFilesChecked) {
  // As after a reboot: no service runs, the journal and the partial files are all there is.
  struct Case {
    const char* name;
    std::int64_t onDisk;    // bytes of the partial file (the served file's prefix, then junk)
    std::int64_t expected;  // the size the journal believes in
    bool resumes;
    std::size_t requests;  // 1: the first answer settled it; 2: it started over from zero
  };
  const std::int64_t size = 500000;
  // The served file has 500000 bytes. From 200000 the server can continue. "bytes=500000-" starts
  // past the last byte and gets a 416, whose total equals the bytes on disk, so the file is
  // complete. "bytes=505000-" also gets a 416, but the total 500000 does not match, so the file is
  // fetched again whole.
  const Case cases[] = {
      {"interrupted halfway", 200000, size, true, 1},
      {"complete but not yet marked (the server answers 416)", size, size, false, 1},
      {"the file shrank on the server (416 with another total)", size + 5000, size + 5000, false, 2},
  };
  const std::string identifier = "org.example.test.Reboot";
  std::string directory = transfertest::serviceDirectory();
  ASSERT_TRUE(foundation::makeDirectories(directory + "/tmp"));
  std::vector<std::string> urls;
  {
    // Opened in an inner scope so that this handle is closed before the session below starts a
    // service on the same journal.
    auto journal = transfer::Journal::open(directory + "/journal.sqlite");
    ASSERT_TRUE(journal.ok());
    int n = 0;
    for (const auto& c : cases) {
      std::string url = server_.url("/media/boot" + std::to_string(n) + ".mp3?size=500000&seed=51");
      urls.push_back(url);
      // The row is inserted first because the partial file is named after the row's id; the
      // remaining fields are then filled in and stored with updateTask.
      auto task = journal.value()->findOrInsertTask(identifier, "earlier-" + std::to_string(n), url);
      ASSERT_TRUE(task);
      task->written = c.onDisk;
      task->expected = c.expected;
      // The same ETag the server gives this file, so the partial bytes count as belonging to the
      // current version.
      task->etag = testserver::TestServer::mediaETag(size, 51);
      task->tempPath = directory + "/tmp/" + std::to_string(task->id) + ".download";
      // Takes at most the 500000 bytes that exist, then resize pads with 'x'. For 505000 on disk
      // that is the whole file plus 5000 junk bytes; for 200000 it is a plain prefix and resize
      // changes nothing.
      std::string bytes =
          testserver::TestServer::mediaBytes(51, 0, static_cast<std::size_t>(std::min(c.onDisk, size)));
      bytes.resize(static_cast<std::size_t>(c.onDisk), 'x');
      testsupport::writeFile(task->tempPath, bytes);
      ASSERT_TRUE(journal.value()->updateTask(*task));
      ++n;
    }
  }
  session_ = makeSession(identifier);
  ASSERT_TRUE(delegate_->waitFor([](const auto& events) {
    std::size_t completes = 0;
    for (const auto& e : events)
      completes += e.kind == "complete";
    return completes == 3;
  }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    bool resumed = false;
    std::size_t finishes = 0;
    for (const auto& e : delegate_->events()) {
      // These tasks were never created through this session, so their events are matched by URL.
      if (e.url != urls[i]) continue;
      if (e.kind == "resume") {
        resumed = true;
        EXPECT_EQ(e.a, cases[i].onDisk);
      }
      if (e.kind == "finish") {
        ++finishes;
        EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(51, 0, size));
      }
      if (e.kind == "complete") {
        EXPECT_EQ(e.error, nullptr);
      }
    }
    EXPECT_EQ(resumed, cases[i].resumes);
    EXPECT_EQ(finishes, 1u);
    auto requests = server_.requestsForPath("/media/boot" + std::to_string(i) + ".mp3");
    ASSERT_EQ(requests.size(), cases[i].requests);
    // The first request must start from the bytes on disk even when the file looks complete, since
    // the server's answer is what settles it.
    EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=" + std::to_string(cases[i].onDisk) + "-");
    if (requests.size() > 1) {
      // Starting over means asking for the whole file, so no Range is sent.
      EXPECT_FALSE(requests[1].header("Range").has_value());
    }
  }
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_EQ(taskCount(session_), 0u);
}

TEST_F(BackgroundSessionTest, AnApplicationKilledBeforeItsAcknowledgementIsToldOnceMore) {
  const std::string identifier = "org.example.test.Unacknowledged";
  std::string url = server_.url("/media/u.mp3?size=300000&seed=61");
  int status = 0;
  {
    // The application takes the file and dies before it can acknowledge the finish.
    testsupport::ScopedEnv crash("TIDEWELL_TEST_CRASHPOINT", "after_move_before_ack");
    status = runApplicationProcess("--download-until-done", identifier, url);
  }
  // The crash point has to end the process with a signal. A normal exit would mean the point was
  // never reached, and -1 from a failed spawn or a timeout fails here too.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::string log = testsupport::readFile(transfertest::backgroundEventsLogPath());
  std::size_t at = log.find("finish " + url + " ");
  ASSERT_NE(at, std::string::npos) << log;
  // The same cut as in the relaunch test: the path follows "finish ", the URL and one space.
  std::string moved = log.substr(at + 8 + url.size(), log.find('\n', at) - at - 8 - url.size());
  // The application had already moved the file, so it must be whole although the acknowledgement
  // was never sent.
  EXPECT_TRUE(testsupport::readFile(moved) == testserver::TestServer::mediaBytes(61, 0, 300000));

  // The next process of the session hears that the task ended, once, and is not handed a file
  // that is no longer there.
  session_ = makeSession(identifier);
  ASSERT_TRUE(delegate_->waitForKind("complete"));
  EXPECT_EQ(taskCount(session_), 0u);
  std::size_t completes = 0;
  for (const auto& e : delegate_->events()) {
    EXPECT_NE(e.kind, "finish");
    if (e.kind == "complete") {
      ++completes;
      EXPECT_EQ(e.url, url);
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_EQ(completes, 1u);
  session_.reset();
  // A second session with an empty record shows that the first one's complete event was
  // acknowledged and does not come again.
  delegate_ = std::make_shared<RecordingDelegate>();
  session_ = makeSession(identifier);
  EXPECT_EQ(taskCount(session_), 0u);
  EXPECT_TRUE(delegate_->events().empty());
}

// The file of the first download was taken but not acknowledged (and then removed by the user):
// a second download of the URL is a transfer of its own, whose file arrives.
TEST_F(BackgroundSessionTest, ASecondDownloadAfterAnUnacknowledgedFinishGetsItsOwnFile) {
  const std::string identifier = "org.example.test.AgainAfterTaken";
  const std::string path = "/media/again.mp3";
  std::string url = server_.url(path + "?size=300000&seed=63");
  int status = 0;
  {
    testsupport::ScopedEnv crash("TIDEWELL_TEST_CRASHPOINT", "after_move_before_ack");
    status = runApplicationProcess("--download-until-done", identifier, url);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(server_.requestCount(path), 1u);

  session_ = makeSession(identifier);
  auto task = download(url);
  ASSERT_TRUE(delegate_->waitFor(
      [&](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& e) { return e.kind == "complete" && e.task == task; });
      },
      30s));
  bool finished = false;
  for (const auto& e : delegate_->events()) {
    if (e.task != task) continue;
    if (e.kind == "finish") {
      finished = true;
      EXPECT_TRUE(e.body == testserver::TestServer::mediaBytes(63, 0, 300000));
    }
    if (e.kind == "complete") {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  EXPECT_TRUE(finished) << "the second download ended without a file";
  EXPECT_EQ(server_.requestCount(path), 2u);
}

TEST_F(BackgroundSessionTest, AServiceFolderOfAnotherUserIsNeverTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user (uid 65534)";
  std::string directory = transfertest::serviceDirectory();
  ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  foundation::LogCapture capture;
  session_ = makeSession();
  auto task = download(server_.url("/media/foreign.mp3?size=1000"));
  testsupport::eventually(
      [&] { return capture.contains("refusing transfer service folder owned by uid 65534"); }, 20s, 20ms);
  EXPECT_EQ(capture.count("refusing transfer service folder owned by uid 65534"), 1u);
  session_.reset();
  EXPECT_EQ(server_.requestCount("/media/foreign.mp3"), 0u);
  EXPECT_EQ(transfertest::servicePid(), 0);
  EXPECT_FALSE(std::filesystem::exists(directory + "/journal.sqlite"));
  ::chown(directory.c_str(), 0, 0);
  ::chmod(directory.c_str(), 0700);
}

}  // namespace
