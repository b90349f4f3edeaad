/*
 * Runs real `URLSession` tasks against a `TestServer` in the same process and checks what
 * handlers, delegates and the server's request log saw. The fixture names the server's certificate
 * authority in TIDEWELL_CA_FILE, then `start` makes a task whose handler records into a shared
 * `Outcome`, and `load` does the same and waits for the end. Handlers run off the test's thread,
 * so records are written through `waiter_` and waited for there. Where a test claims that
 * something happened just once, it waits for the first call, runs `flush` to drain the delegate
 * queue, and then counts.
 */
#include "net/URLSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "NetTestSupport.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Dispatch.h"
#include "net/URLSessionConfiguration.h"

namespace {

using foundation::Error;
using foundation::URL;
using net::URLSession;
using net::URLSessionConfiguration;
using net::URLSessionTask;
using testserver::TestServer;

// What one data task's completion handler saw.
struct Outcome {
  // A count and not a flag, so a handler that is called twice shows up.
  int calls = 0;
  std::shared_ptr<const std::string> data;
  std::shared_ptr<const net::HTTPURLResponse> response;
  foundation::ErrorRef error;
  bool onMainThread = false;
};

class URLSessionTest : public ::testing::Test {
 protected:
  // `server_` is declared before `caFile_`, so it is built by the time its certificate path is
  // read. The order of those two members has to stay.
  URLSessionTest() : caFile_("TIDEWELL_CA_FILE", server_.caFile()) {}

  // A fatal failure in SetUp skips the test body, so a server that did not start gives one clear
  // message instead of a row of connection errors.
  void SetUp() override { ASSERT_TRUE(server_.isRunning()) << server_.startError(); }

  // The one-second request limit lets a request to `/stall` time out soon in the test that waits
  // for it. The other stall tests cancel long before that, so their error is told apart from a
  // time-out by its code.
  static std::shared_ptr<URLSessionConfiguration> quickConfiguration() {
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration->setTimeoutIntervalForRequest(std::chrono::seconds(1));
    configuration->setTimeoutIntervalForResource(std::chrono::seconds(20));
    return configuration;
  }

  // Starts a data task whose handler records into `outcome`.
  std::shared_ptr<net::URLSessionDataTask> start(const std::shared_ptr<URLSession>& session,
                                                 const std::string& url, std::shared_ptr<Outcome> outcome,
                                                 bool resume = true) {
    auto parsed = URL::URLWithString(url);
    EXPECT_TRUE(parsed) << url;
    // The handler holds the record by shared pointer, so it can still write after the test has let
    // go of its own reference, as happens with the unnamed outcomes in the task list test.
    auto task = session->dataTaskWithURL(*parsed, [this, outcome](auto data, auto response, auto error) {
      waiter_.update([&] {
        // All fields change within one update, so a waiter that sees `calls` rise also sees the
        // data, response and error of that call.
        ++outcome->calls;
        outcome->data = data;
        outcome->response = response;
        outcome->error = error;
        outcome->onMainThread = foundation::isMainThread();
      });
    });
    if (resume) task->resume();
    return task;
  }

  // Returns a copy taken through the waiter. When the wait runs out the expectation fails but the
  // test goes on, with `calls` 0 and null data, so callers assert on the pointers before they use
  // them.
  Outcome load(const std::shared_ptr<URLSession>& session, const std::string& url) {
    auto outcome = std::make_shared<Outcome>();
    start(session, url, outcome);
    EXPECT_TRUE(waiter_.waitUntil([&] { return outcome->calls > 0; })) << url;
    return waiter_.read([&] { return *outcome; });
  }

  // Runs a block on the session's delegate queue and waits for it: everything posted there
  // before has then run.
  void flush(const std::shared_ptr<URLSession>& session) {
    bool done = false;
    session->delegateQueue()->async([&] { waiter_.update([&] { done = true; }); });
    // A fatal assertion leaves just the function it is in, so after a failed flush the test itself
    // goes on and reports its own checks too.
    ASSERT_TRUE(waiter_.waitUntil([&] { return done; }));
  }

  // Logs and temporary files of the tests stay in a container of their own.
  testsupport::ScopedContainer container_;
  TestServer server_;
  testsupport::ScopedEnv caFile_;
  nettest::Waiter waiter_;
};

TEST_F(URLSessionTest, DataTaskDeliversBodyAndResponseOffTheMainThreadWithTheSessionHeaders) {
  server_.setFixture("/feed.json",
                     {R"({"results":[]})", "application/json", "utf-8", 200, {{"X-Extra", "1"}}});
  auto configuration = quickConfiguration();
  configuration->setHTTPAdditionalHeaders({{"Accept", "application/json"}});
  auto session = URLSession::sessionWithConfiguration(configuration);

  // The session keeps the configuration it was made with.
  configuration->setHTTPAdditionalHeaders({{"Accept", "text/html"}});

  auto outcome = load(session, server_.url("/feed.json"));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.onMainThread);
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(*outcome.data, R"({"results":[]})");
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode(), 200);
  EXPECT_EQ(outcome.response->MIMEType(), "application/json");
  EXPECT_EQ(outcome.response->textEncodingName(), "utf-8");
  // The fixture set "X-Extra" and this asks in lower case: header names are matched without regard
  // to case.
  EXPECT_EQ(outcome.response->valueForHTTPHeaderField("x-extra"), "1");

  auto requests = server_.requestsForPath("/feed.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // `rfind` with position 0 tries the start of the string alone, so a result of 0 means that the
  // value begins with "Tidewell/". A missing header becomes "" and fails.
  EXPECT_EQ(requests[0].header("User-Agent").value_or("").rfind("Tidewell/", 0), 0u);
  EXPECT_TRUE(requests[0].header("Accept-Encoding"));  // answers may come compressed
}

TEST_F(URLSessionTest, PlainHTTPAndRedirectsReachTheFinalAnswer) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  auto plain = load(session, server_.httpURL("/ok"));
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(*plain.data, "ok");

  // Three redirects lead to `/ok`, and the handler hears of the last answer alone.
  auto redirected = load(session, server_.url("/redirect/3"));
  ASSERT_FALSE(redirected.error) << redirected.error->description();
  EXPECT_EQ(*redirected.data, "ok");
  // The response must name the URL that finally answered, not the one asked for. Code that
  // resolves relative links against it depends on this.
  EXPECT_EQ(redirected.response->URL()->absoluteString(), server_.url("/ok"));
  // Location belonged to the redirects. Finding it here would mean that headers of earlier answers
  // are mixed into the last one.
  EXPECT_FALSE(redirected.response->valueForHTTPHeaderField("Location"));
}

TEST_F(URLSessionTest, HeadersThatWouldBreakTheRequestAreNotSent) {
  auto configuration = quickConfiguration();
  // A line break inside a value would end that header line and begin another, so X-Injected would
  // reach the server as a header of its own.
  configuration->setHTTPAdditionalHeaders(
      {{"Accept", "application/json\r\nX-Injected: 1"}, {"X-Kept", "yes"}});
  auto session = URLSession::sessionWithConfiguration(configuration);
  net::URLRequest request;
  request.URL = URL::URLWithString(server_.url("/ok"));
  // One header for each case: a colon in the name, a bare newline in the value, and a good one
  // that the session sets as well.
  request.headers = {{"X-Bad:Name", "1"}, {"X-Own", "a\nX-Injected: 2"}, {"X-Kept", "request"}};
  auto outcome = std::make_shared<Outcome>();
  session
      ->dataTaskWithRequest(request,
                            [&](auto, auto, auto error) {
                              waiter_.update([&] {
                                ++outcome->calls;
                                outcome->error = error;
                              });
                            })
      ->resume();
  ASSERT_TRUE(waiter_.waitUntil([&] { return outcome->calls == 1; }));
  EXPECT_FALSE(outcome->error);
  auto requests = server_.requestsForPath("/ok");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("X-Injected"));
  EXPECT_FALSE(requests[0].header("X-Own"));
  // The bad header is dropped whole. Cutting it at the line break would have sent
  // "application/json", which this rules out.
  EXPECT_NE(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("X-Kept"), "request");  // the request's own header wins
}

TEST_F(URLSessionTest, NewTaskWaitsForResume) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  auto waiting = std::make_shared<Outcome>();
  // Requests are counted by path without the query, so this one and `?other` both count as `/ok`.
  // The query just tells them apart to a reader.
  auto task = start(session, server_.url("/ok?waiting"), waiting, false);
  EXPECT_EQ(task->state(), URLSessionTask::State::suspended);

  // Another task's whole round trip gives the first one every chance to go out by mistake.
  EXPECT_FALSE(load(session, server_.url("/ok?other")).error);
  flush(session);
  // The one request is the other task's. If creating a task sent it, this would be 2.
  EXPECT_EQ(server_.requestCount("/ok"), 1u);
  EXPECT_EQ(waiter_.read([&] { return waiting->calls; }), 0);
  EXPECT_EQ(task->state(), URLSessionTask::State::suspended);

  task->resume();
  ASSERT_TRUE(waiter_.waitUntil([&] { return waiting->calls == 1; }));
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
  EXPECT_EQ(server_.requestCount("/ok"), 2u);
}

TEST_F(URLSessionTest, CancelEndsAnUnfinishedTaskOnceWithMinus999) {
  enum class When { beforeResume, whileStalled, twice };
  // The three moments take different ways to the same end: a task that never went out, one with a
  // live transfer, and one told twice.
  for (When when : {When::beforeResume, When::whileStalled, When::twice}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto session = URLSession::sessionWithConfiguration(quickConfiguration());
    auto outcome = std::make_shared<Outcome>();
    auto task = start(session, server_.url("/stall"), outcome, when != When::beforeResume);
    if (when != When::beforeResume) {
      // Wait until the server holds the request, so the cancel hits a live transfer.
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server_.requestCount("/stall") > 0; }));
    }
    task->cancel();
    if (when == When::twice) task->cancel();
    ASSERT_TRUE(waiter_.waitUntil([&] { return outcome->calls > 0; }));
    // A second call of the handler would have been posted by now. Draining the queue first lets it
    // land before the count is read.
    flush(session);
    auto seen = waiter_.read([&] { return *outcome; });
    EXPECT_EQ(seen.calls, 1);
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->code(), Error::cancelled);
    EXPECT_EQ(seen.error->domain(), Error::kURLDomain);
    EXPECT_FALSE(seen.data);
    // The cancelled task ends as `completed`; its error alone tells it from a success.
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(task->error()->code(), Error::cancelled);
    // Without this the next round would find the last round's request in the log and cancel before
    // its own had arrived.
    server_.clearRequests();
  }
}

TEST_F(URLSessionTest, CancelAfterTheEndChangesNothing) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  auto outcome = std::make_shared<Outcome>();
  auto task = start(session, server_.url("/ok"), outcome);
  ASSERT_TRUE(waiter_.waitUntil([&] { return outcome->calls == 1; }));
  // Both calls come after the end. Neither may call the handler again, set an error on a task that
  // succeeded, or send it anew.
  task->cancel();
  task->resume();
  flush(session);
  EXPECT_EQ(waiter_.read([&] { return outcome->calls; }), 1);
  EXPECT_FALSE(task->error());
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
}

TEST_F(URLSessionTest, CancelRacingTheEndStillReportsExactlyOnce) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::shared_ptr<net::URLSessionDataTask>> tasks;
  std::vector<bool> endedBeforeCancel;
  for (int i = 0; i < 40; ++i) {
    auto outcome = std::make_shared<Outcome>();
    auto task = start(session, server_.url("/ok?n=" + std::to_string(i)), outcome);
    // Cancel at staggered moments: at once, or after the transfer had time to finish.
    for (int spin = 0; spin < i * 50; ++spin)
      std::this_thread::yield();
    // Read before the cancel, so true is certain and false is not: the task may still end in
    // between. The check below therefore goes one way, that a task seen as ended must not report a
    // cancel, and does not demand a cancel of the others.
    endedBeforeCancel.push_back(task->state() == URLSessionTask::State::completed);
    task->cancel();
    outcomes.push_back(outcome);
    tasks.push_back(task);
  }
  // Waits for at least one call each. Asking for exactly one here would turn a double call into a
  // time-out, while the loop below names the task it happened to.
  ASSERT_TRUE(waiter_.waitUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->calls > 0; });
  }));
  flush(session);
  int cancelled = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    auto seen = waiter_.read([&] { return *outcomes[i]; });
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(tasks[i]->error(), seen.error);  // the task and its handler agree
    if (seen.error) {
      EXPECT_EQ(seen.error->code(), Error::cancelled);
      EXPECT_FALSE(endedBeforeCancel[i]);
      ++cancelled;
    } else {
      ASSERT_TRUE(seen.data);
      EXPECT_EQ(*seen.data, "ok");
    }
  }
  // The first cancel comes right after resume, long before any answer can arrive.
  EXPECT_GT(cancelled, 0);
}

// Descriptors of this process that are client ends of TCP connections to `port` (the server's
// ends live in this process too, and a stalled request keeps its end until the server stops).
std::size_t clientConnectionsTo(int port) {
  // Works in two steps: the kernel's TCP table gives the socket inodes whose remote end is `port`,
  // then this process's descriptors are matched against them. The table alone would not do, as it
  // also lists sockets that belong to other processes or are closed and waiting to expire.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  // The table writes ports as four upper-case hex digits, so port 8080 becomes ":1F90". That is
  // five characters and the terminator, which fit in the eight.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are split on blanks. The two queue sizes are joined by a colon, and so are the
    // timer's parts, so each pair reads as one word and the inode is the tenth.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Only the remote column is compared. The server's ends have the port in the local column and
    // are left out.
    if (remote.size() >= 5 && remote.compare(remote.size() - 5, 5, wanted) == 0) inodes.insert(inode);
  }
  std::size_t count = 0;
  std::error_code ec;
  // The error code forms keep this from throwing when a descriptor closes during the walk. A
  // failed `read_symlink` gives an empty target, which matches nothing, and the increment that
  // follows sets `ec` afresh, so the walk goes on.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    auto target = std::filesystem::read_symlink(it->path(), ec).string();
    // Socket links read "socket:[12345]". Eight characters come before the number and one after
    // it, so of these 14 the substring takes 5 from position 8.
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

TEST_F(URLSessionTest, CancelledRequestsLeaveNoConnectionsBehind) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 12; ++i) {
    auto outcome = std::make_shared<Outcome>();
    auto task = start(session, server_.url("/stall?n=" + std::to_string(i)), outcome);
    outcomes.push_back(outcome);
    // Each cancel waits until the server has logged this very request, so twelve transfers that
    // had really connected are cut. Cancels before the connection would leave nothing to clean up
    // and prove nothing.
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return server_.requestCount("/stall") == static_cast<std::size_t>(i + 1); }));
    if (i == 0) {
      // Guards the final check: if the count could not see a live connection, a result of 0 at the
      // end would mean nothing.
      EXPECT_EQ(clientConnectionsTo(server_.port()), 1u);  // the count sees a live one
    }
    task->cancel();
  }
  ASSERT_TRUE(waiter_.waitUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->calls == 1; });
  }));
  // Polls because the handler may be called before the socket is closed. A connection kept for
  // reuse would fail this as well, since the count has to reach 0.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return clientConnectionsTo(server_.port()) == 0; }))
      << clientConnectionsTo(server_.port()) << " connections left open";
}

TEST_F(URLSessionTest, HTTPErrorStatusIsAResponseNotAnError) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  for (int status : {404, 410, 500, 503}) {
    SCOPED_TRACE(status);
    // The server did answer, so the body and status reach the handler without an error. Callers
    // have to look at `statusCode()` themselves.
    auto outcome = load(session, server_.url("/status/" + std::to_string(status) + "?retryafter=2"));
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode(), status);
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(*outcome.data, "status " + std::to_string(status) + "\n");
  }
  EXPECT_EQ(
      load(session, server_.url("/status/503?retryafter=2")).response->valueForHTTPHeaderField("Retry-After"),
      "2");
}

TEST_F(URLSessionTest, TransportFailuresArriveAsErrorsNamingTheCause) {
  TestServer untrusted(TestServer::Options{TestServer::Certificate::untrusted, {}, 0, 0, {}});
  ASSERT_TRUE(untrusted.isRunning());
  // A port with no listener makes the connection fail at once instead of running into the
  // time-out.
  const int refusedPort = nettest::closedPort();
  struct Case {
    std::string url;
    long code;
    std::string words;
  };
  // `words` is a part of the message a user may see, and it names the host where the host is the
  // cause. The schemes are tried both directly and as the target of a redirect, since a check on
  // the first URL alone would let a redirect lead to a local file.
  const std::vector<Case> kCases = {
      {"https://127.0.0.1:" + std::to_string(refusedPort) + "/ok", Error::cannotConnectToHost, "127.0.0.1"},
      {"https://nothing.invalid/ok", Error::cannotFindHost, "host not found: nothing.invalid"},
      {untrusted.url("/ok"), Error::serverCertificateUntrusted, "certificate not trusted for 127.0.0.1"},
      {untrusted.localhostURL("/ok"), Error::serverCertificateUntrusted, "localhost"},
      {server_.url("/redirect/1?to=file:///etc/passwd"), Error::unsupportedURL, "unsupported scheme"},
      {server_.url("/redirect/1?to=ftp://127.0.0.1/x"), Error::unsupportedURL, "unsupported scheme"},
      {"ftp://127.0.0.1/x", Error::unsupportedURL, "unsupported scheme"},
      {"file:///etc/passwd", Error::unsupportedURL, "unsupported scheme"},
      {server_.url("/redirect-loop"), Error::httpTooManyRedirects, "too many redirects"},
      {server_.url("/redirect/11"), Error::httpTooManyRedirects, "too many redirects"},
      {server_.url("/stall"), Error::timedOut, "timed out"},
  };
  // One session serves every case, so a failure that left it in a bad state would show in the
  // cases after it. The stall case takes the configuration's one second.
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto outcome = load(session, c.url);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error->domain(), Error::kURLDomain);
    EXPECT_EQ(outcome.error->code(), c.code) << outcome.error->description();
    EXPECT_NE(outcome.error->localizedDescription().find(c.words), std::string::npos)
        << outcome.error->localizedDescription();
    EXPECT_FALSE(outcome.data);
  }
  // Ten redirects are allowed; the eleventh is one too many (above).
  EXPECT_FALSE(load(session, server_.url("/redirect/10")).error);
  // The file redirect was not turned into a request to the server for the same path either.
  EXPECT_EQ(server_.requestCount("/etc/passwd"), 0u);
}

TEST_F(URLSessionTest, AnswerOverTheSizeCapFails) {
  auto configuration = quickConfiguration();
  // The cap is inclusive: 4096 bytes pass and 5000 do not.
  configuration->setMaximumResponseBytes(4096);
  auto session = URLSession::sessionWithConfiguration(configuration);
  // The first and last answers declare a length over the cap. The chunked one declares none, so it
  // can be caught just by counting the bytes as they arrive.
  for (const char* url : {"/media/a?size=5000", "/media/a?size=5000&chunked=1", "/media/a?size=100000"}) {
    SCOPED_TRACE(url);
    auto outcome = load(session, server_.url(url));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), Error::dataLengthExceedsMaximum);
    EXPECT_NE(outcome.error->localizedDescription().find("too large"), std::string::npos);
  }
  // Sits exactly on the cap and is chunked, so an off-by-one in the counting would show here.
  auto exact = load(session, server_.url("/media/a?size=4096&chunked=1"));
  ASSERT_FALSE(exact.error);
  EXPECT_EQ(*exact.data, TestServer::mediaBytes(0, 0, 4096));
}

TEST_F(URLSessionTest, GetTasksListsOnlyTasksThatHaveNotEnded) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  // One task is running, one never started and one has ended. The first two are expected in the
  // list, so a suspended task counts as unfinished.
  auto stalled = start(session, server_.url("/stall"), std::make_shared<Outcome>());
  auto suspended = start(session, server_.url("/ok?later"), std::make_shared<Outcome>(), false);
  auto finished = std::make_shared<Outcome>();
  auto done = start(session, server_.url("/ok"), finished);
  ASSERT_TRUE(waiter_.waitUntil([&] { return finished->calls == 1; }));

  std::vector<std::uint64_t> listed;
  bool answered = false;
  bool onDelegateQueue = false;
  session->getTasksWithCompletionHandler([&](auto dataTasks, auto uploadTasks, auto downloadTasks) {
    waiter_.update([&] {
      for (const auto& task : dataTasks)
        listed.push_back(task->taskIdentifier());
      EXPECT_TRUE(uploadTasks.empty());
      EXPECT_TRUE(downloadTasks.empty());
      // Asked inside the handler, because it depends on which queue is running at that moment.
      onDelegateQueue = session->delegateQueue()->isCurrent();
      answered = true;
    });
  });
  ASSERT_TRUE(waiter_.waitUntil([&] { return answered; }));
  EXPECT_TRUE(onDelegateQueue);
  // Both lists are sorted, so the test does not depend on the order in which the session lists its
  // tasks.
  std::sort(listed.begin(), listed.end());
  std::vector<std::uint64_t> expected = {stalled->taskIdentifier(), suspended->taskIdentifier()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  stalled->cancel();
  suspended->cancel();
}

// A delegate that records its callbacks and the thread they ran on.
class RecordingDelegate : public net::URLSessionDownloadDelegate {
 public:
  // Keeps a reference to the test's waiter, which therefore has to outlive the delegate. The
  // public fields below are written through it too, and a test waits on it before it reads them.
  explicit RecordingDelegate(nettest::Waiter& waiter) : waiter_(waiter) {}
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<URLSessionTask>&,
                                          const foundation::ErrorRef& error) override {
    waiter_.update([&] {
      ++completions;
      lastError = error;
      // Once false it stays false, so one callback on a wrong queue is still seen after later ones
      // on the right queue.
      allOnDelegateQueue = allOnDelegateQueue && session->delegateQueue()->isCurrent();
    });
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(const std::shared_ptr<URLSession>&,
                                                       const std::shared_ptr<net::URLSessionDownloadTask>&,
                                                       const foundation::URL& location) override {
    // The file has to be read during the callback, as it is gone once the task has ended. Reading
    // comes before the update, so the waiter is not held up by disk access.
    std::string body = testsupport::readFile(location.fileSystemPath());
    waiter_.update([&] {
      ++finishes;
      finishedBody = body;
      finishedPath = location.fileSystemPath();
    });
  }
  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>&,
                                          std::int64_t written, std::int64_t total,
                                          std::int64_t expected) override {
    waiter_.update([&] { writes.push_back({.written = written, .total = total, .expected = expected}); });
  }

  // `written` is what came since the last report, `total` the sum so far and `expected` the length
  // of the whole body.
  struct Write {
    std::int64_t written, total, expected;
  };
  int completions = 0;
  int finishes = 0;
  bool allOnDelegateQueue = true;
  foundation::ErrorRef lastError;
  std::string finishedBody;
  std::string finishedPath;
  std::vector<Write> writes;

 private:
  nettest::Waiter& waiter_;
};

TEST_F(URLSessionTest, DelegateHearsOfEveryEndOnItsQueue) {
  auto delegate = std::make_shared<RecordingDelegate>(waiter_);
  auto queue = foundation::SerialQueue::create("test.delegate");
  auto session = URLSession::sessionWithConfiguration(quickConfiguration(), delegate, queue);
  EXPECT_EQ(session->delegateQueue(), foundation::DispatchQueueRef(queue));
  auto ok = std::make_shared<Outcome>();
  start(session, server_.url("/ok"), ok);
  auto cancelled = std::make_shared<Outcome>();
  // This task is cancelled before it was ever resumed, so no request goes out, yet the delegate
  // must hear of its end like any other.
  start(session, server_.url("/ok"), cancelled, false)->cancel();
  ASSERT_TRUE(waiter_.waitUntil([&] { return delegate->completions == 2; }));
  // The delegate and the handlers are told separately. Draining the queue makes sure that both
  // handlers have run before their calls are added up.
  flush(session);
  EXPECT_TRUE(delegate->allOnDelegateQueue);
  EXPECT_EQ(waiter_.read([&] { return ok->calls + cancelled->calls; }), 2);
}

TEST_F(URLSessionTest, DownloadTaskReportsProgressInOrderAndFinishesWithATemporaryFile) {
  auto delegate = std::make_shared<RecordingDelegate>(waiter_);
  auto session = URLSession::sessionWithConfiguration(quickConfiguration(), delegate, nullptr);
  // Must equal the `size` in the URL below, since the body and the progress checks are built from
  // it.
  const std::size_t size = 300000;
  auto task = session->downloadTaskWithURL(
      *URL::URLWithString(server_.url("/media/e.mp3?size=300000&seed=7&rate=1000000")));
  task->resume();
  ASSERT_TRUE(waiter_.waitUntil([&] { return delegate->completions == 1; }));
  ASSERT_FALSE(delegate->lastError) << delegate->lastError->description();
  EXPECT_EQ(delegate->finishes, 1);
  EXPECT_TRUE(delegate->finishedBody == TestServer::mediaBytes(7, 0, size));
  // The temporary file is removed after the callback. A delegate that wants to keep it has to move
  // or copy it before it returns.
  EXPECT_FALSE(std::filesystem::exists(delegate->finishedPath));
  // The path begins with the container's home, so the download was written inside the test's own
  // container and not in a shared folder.
  EXPECT_EQ(delegate->finishedPath.rfind(foundation::Container::homePath() + "/", 0), 0u);
  ASSERT_FALSE(delegate->writes.empty());
  std::int64_t total = 0;
  for (const auto& write : delegate->writes) {
    // Adds up the single reports and compares at every step, so a lost, repeated or swapped report
    // fails at the place where it happened.
    total += write.written;
    EXPECT_EQ(write.total, total);
    EXPECT_EQ(write.expected, static_cast<std::int64_t>(size));
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(size));
  // Progress is coalesced: far fewer reports than the body's many small writes.
  EXPECT_LT(delegate->writes.size(), 40u);
  // Media are asked for as they are, so sizes and byte ranges stay those of the file.
  auto requests = server_.requestsForPath("/media/e.mp3");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

TEST_F(URLSessionTest, DownloadOfAnErrorStatusOrCutBodyStoresNothing) {
  auto delegate = std::make_shared<RecordingDelegate>(waiter_);
  auto session = URLSession::sessionWithConfiguration(quickConfiguration(), delegate, nullptr);
  int expectedCompletions = 0;
  // The first answer is complete but has an error status. The second promises 100000 bytes and
  // breaks off early. A data task treats the first as a response, while a download task turns it
  // into an error, so that an error page is not stored as media.
  for (const char* path : {"/media/x.mp3?status=404", "/media/x.mp3?size=100000&drop=5000"}) {
    SCOPED_TRACE(path);
    session->downloadTaskWithURL(*URL::URLWithString(server_.url(path)))->resume();
    // The delegate is shared by both rounds and its count keeps growing, so the second round waits
    // for 2. Waiting for 1 again would return at once with the first error.
    ++expectedCompletions;
    ASSERT_TRUE(waiter_.waitUntil([&] { return delegate->completions == expectedCompletions; }));
    ASSERT_TRUE(delegate->lastError);
    EXPECT_EQ(delegate->finishes, 0);
  }
  // After the loop `lastError` is that of the cut body, so the order of the two paths matters
  // here.
  EXPECT_NE(delegate->lastError->localizedDescription().find("lost"), std::string::npos);
  // `is_empty` throws for a folder that does not exist, so this also needs the downloads folder to
  // have been made.
  EXPECT_TRUE(std::filesystem::is_empty(foundation::Container::libraryPath() + "/Caches/Downloads"));
}

TEST_F(URLSessionTest, EndingTheSessionCancelsWhatIsLeft) {
  auto outcome = std::make_shared<Outcome>();
  auto dropped = std::make_shared<Outcome>();
  {
    // The block holds the sole named reference to the session, and the tasks returned by `start`
    // are dropped at once. Leaving the block is thus what ends the session, while the outcomes
    // outside it live on.
    auto session = URLSession::sessionWithConfiguration(quickConfiguration());
    start(session, server_.url("/stall"), outcome);
    // A suspended task the caller let go of still belongs to the session.
    start(session, server_.url("/ok"), dropped, false);
    // Makes sure that a live transfer is cut when the block ends, beside the task that never
    // started.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server_.requestCount("/stall") > 0; }));
  }
  ASSERT_TRUE(waiter_.waitUntil([&] { return outcome->calls > 0 && dropped->calls > 0; }));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->error->code(), Error::cancelled);
  EXPECT_EQ(dropped->calls, 1);
  EXPECT_EQ(dropped->error->code(), Error::cancelled);
}

TEST_F(URLSessionTest, InvalidatedSessionCancelsLaterTasks) {
  auto session = URLSession::sessionWithConfiguration(quickConfiguration());
  auto running = std::make_shared<Outcome>();
  start(session, server_.url("/stall"), running);
  // Does not wait for the stalled request to reach the server, so the cancel may come before or
  // after it was sent. Both must end in the same error.
  session->invalidateAndCancel();
  auto later = std::make_shared<Outcome>();
  // An invalidated session still hands out a task and still calls its handler, with the cancelled
  // error. A caller waiting for the handler is therefore not left hanging.
  start(session, server_.url("/ok"), later);
  ASSERT_TRUE(waiter_.waitUntil([&] { return running->calls == 1 && later->calls == 1; }));
  EXPECT_EQ(running->error->code(), Error::cancelled);
  EXPECT_EQ(later->error->code(), Error::cancelled);
  // The later task was resumed, yet it must end without a request being sent.
  EXPECT_EQ(server_.requestCount("/ok"), 0u);
}

}  // namespace
