/*
 * Runs the real service process in a container of its own and talks to it through raw clients, a
 * local media server, its log and its journal. Most tests follow one pattern: set the environment,
 * start the service, say hello, send requests and read until the message that matters. Requests on
 * one connection are handled in order, so an answer to a harmless probe shows that the earlier
 * ones are done; across connections the tests poll instead. Each service has to be killed or seen
 * to exit before its container goes away.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "ServiceHarness.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Log.h"
#include "transfer/Journal.h"
#include "transfer/TransferService.h"

namespace {

using namespace std::chrono_literals;
using ipc::Message;
using ipc::MessageType;
using Clock = std::chrono::steady_clock;

std::string logText() {
  return testsupport::readFile(foundation::Log::filePath());
}

bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
  // The service writes its log from another process, so the text is polled for. The whole file is
  // searched, and a line from earlier in the test matches too.
  return testsupport::eventually([&] { return logText().find(needle) != std::string::npos; }, timeout, 20ms);
}

Message hello(const std::string& session) {
  return ipc::Hello{session};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members below are built before SetUp runs, so the container and the idle time are
    // already in the environment the service inherits.
    pid_ = transfertest::startService();
    ASSERT_GT(pid_, 0);
  }
  // Runs while container_ still exists, and also after a failed start, when pid_ is 0 and
  // killService does nothing.
  void TearDown() override { transfertest::killService(pid_); }

  testsupport::ScopedContainer container_;
  testsupport::ScopedEnv idle_{"TIDEWELL_TRANSFER_IDLE_MS", "3000"};
  pid_t pid_ = 0;
};

TEST_F(ServiceTest, WelcomesAHelloAndFailsANonWebURLAtOnce) {
  transfertest::RawClient client;
  ASSERT_GE(client.fd(), 0);
  ASSERT_TRUE(client.sendMessage(hello("s")));
  auto welcome = client.receive();
  ASSERT_TRUE(welcome);
  ASSERT_EQ(ipc::typeOf(*welcome), MessageType::welcome);
  EXPECT_TRUE(std::get<ipc::Welcome>(*welcome).tasks.empty());
  // The end of the replay is announced even when there was nothing to replay.
  auto done = client.receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(ipc::typeOf(*done), MessageType::eventsDone);

  // Each URL gets a task key of its own, and the very next message has to be that task's failure;
  // progress or a retry before it would fail the test.
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1:70/x", "not a url", "ftp://h/x"}) {
    SCOPED_TRACE(url);
    ipc::Resume resume{std::string("t-") + url, url};
    ASSERT_TRUE(client.sendMessage(resume));
    auto failed = client.receive();
    ASSERT_TRUE(failed);
    ASSERT_EQ(ipc::typeOf(*failed), MessageType::failed);
    EXPECT_EQ(std::get<ipc::Failed>(*failed).task, resume.task);
    EXPECT_EQ(std::get<ipc::Failed>(*failed).errorCode, foundation::Error::unsupportedURL);
  }
}

TEST_F(ServiceTest, MalformedMessageClosesOnlyThatConnection) {
  transfertest::RawClient good;
  ASSERT_TRUE(good.sendMessage(hello("s")));
  ASSERT_TRUE(good.receive());  // welcome

  // Four ways to be refused: a length over the cap, a complete frame (length 5: the version byte
  // and four characters) whose JSON is broken, a well-formed request sent before the hello, and a
  // message that the service itself sends to clients.
  const std::string garbage[] = {
      std::string("\xff\xff\xff\xff", 4),
      std::string("\x00\x00\x00\x05\x01{}}}", 9),
      ipc::encodeFrame(ipc::Ack{"before-hello"}),
      ipc::encodeFrame(ipc::Welcome{}),
  };
  for (const auto& bytes : garbage) {
    transfertest::RawClient bad;
    ASSERT_GE(bad.fd(), 0);
    ASSERT_TRUE(bad.sendBytes(bytes));
    EXPECT_TRUE(bad.waitForClose());
  }
  // One byte at a time is no fault, only slow.
  transfertest::RawClient slow;
  std::string frame = ipc::encodeFrame(hello("s2"));
  for (char c : frame)
    ASSERT_TRUE(slow.sendBytes(std::string(1, c)));
  auto welcome = slow.receive();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(ipc::typeOf(*welcome), MessageType::welcome);

  EXPECT_TRUE(waitForLog("malformed message"));
  // The same pid still answers, so the bad clients did not bring the service down.
  EXPECT_EQ(transfertest::servicePid(), pid_);
  ipc::Resume resume{"x", "file:///x"};
  ASSERT_TRUE(good.sendMessage(resume));
  std::optional<Message> answer;
  // The first client has read just its welcome, so eventsDone is still waiting ahead of the
  // failure.
  do {
    answer = good.receive();
  } while (answer && ipc::typeOf(*answer) != MessageType::failed);
  ASSERT_TRUE(answer);
}

TEST_F(ServiceTest, AWelcomeLongerThanAFrameArrivesWholeInSeveralFrames) {
  transfertest::RawClient first;
  ASSERT_TRUE(first.sendMessage(hello("s")));
  ASSERT_TRUE(first.receive());  // welcome
  ASSERT_TRUE(first.receive());  // eventsDone
  // Nothing listens on port 1: the tasks wait for their retries while the welcome is sent.
  const std::string longPath = "/" + std::string(ipc::kMaxURLBytes - 100, 'p');
  const int count = 80;
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(first.sendMessage(
        ipc::Resume{"t" + std::to_string(i), "http://127.0.0.1:1" + longPath + std::to_string(i)}));
  // One longer than the limit is refused at once.
  ASSERT_TRUE(
      first.sendMessage(ipc::Resume{"long", "http://127.0.0.1:1" + longPath + std::string(200, 'q')}));
  // The refusal comes after the 80 requests on the same connection, so all of them have been
  // handled before the second client says hello.
  auto refused = first.receive();
  ASSERT_TRUE(refused);
  ASSERT_EQ(ipc::typeOf(*refused), MessageType::failed);
  EXPECT_EQ(std::get<ipc::Failed>(*refused).task, "long");
  EXPECT_EQ(std::get<ipc::Failed>(*refused).errorCode, foundation::Error::badURL);

  transfertest::RawClient second;
  ASSERT_TRUE(second.sendMessage(hello("s")));
  std::vector<std::string> keys;
  int parts = 0;
  // Any number of parts may come first; the plain welcome carries the last tasks and ends the
  // list.
  for (;;) {
    auto message = second.receive();
    ASSERT_TRUE(message) << "the welcome did not come";
    // Points into this round's message, so the keys are copied out before the next receive.
    const std::vector<ipc::TaskInfo>* tasks = nullptr;
    if (auto* part = std::get_if<ipc::WelcomePart>(&*message)) {
      ++parts;
      tasks = &part->tasks;
    } else {
      ASSERT_EQ(ipc::typeOf(*message), MessageType::welcome);
      tasks = &std::get<ipc::Welcome>(*message).tasks;
    }
    for (const auto& task : *tasks)
      keys.push_back(task.task);
    if (ipc::typeOf(*message) == MessageType::welcome) break;
  }
  EXPECT_GE(parts, 1);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(count));
  // The order is that of the requests across all frames, not that of the text, which would put t10
  // before t2.
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(keys[i], "t" + std::to_string(i));
}

// The keys of the session's tasks, as a new client's welcome lists them.
std::vector<std::string> welcomedKeys(const std::string& session) {
  transfertest::RawClient client;
  std::vector<std::string> keys;
  // A failed connection gives the same empty list as a session without tasks, so callers wait for
  // a list that names a key. A list long enough to arrive in parts would come back empty as well.
  if (!client.sendMessage(hello(session))) return keys;
  auto welcome = client.receive();
  if (welcome && ipc::typeOf(*welcome) == MessageType::welcome)
    for (const auto& task : std::get<ipc::Welcome>(*welcome).tasks)
      keys.push_back(task.task);
  return keys;
}

// What a client of the session hears at its hello: the welcome's tasks and every message of the
// replay up to its end.
struct Greeting {
  std::vector<ipc::TaskInfo> tasks;
  std::vector<Message> replay;
};

// Acknowledges nothing, so that asking does not itself clear an end from the replay. A welcome
// that comes in parts gives nullopt.
std::optional<Greeting> greet(const std::string& session) {
  transfertest::RawClient client;
  if (!client.sendMessage(hello(session))) return std::nullopt;
  auto welcome = client.receive();
  if (!welcome || ipc::typeOf(*welcome) != MessageType::welcome) return std::nullopt;
  Greeting greeting{std::get<ipc::Welcome>(*welcome).tasks, {}};
  while (auto message = client.receive()) {
    // Nothing but eventsDone makes the greeting complete. A time-out or a closed line ends in
    // nullopt, so half a replay cannot pass for an empty one.
    if (ipc::typeOf(*message) == MessageType::eventsDone) return greeting;
    greeting.replay.push_back(*message);
  }
  return std::nullopt;
}

std::int64_t secondsNow() {
  // Wall-clock seconds, because failedAt is a time recorded by another process and kept across
  // restarts.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failure a client took stays listed for every later client of the session, with its reason
// and time, also after a restart of the service, and its end is never sent again. Starting its
// URL again, a cancel or its age clears it.
TEST_F(ServiceTest, ATakenFailureStaysListedUntilItsURLStartsAgainOrItIsCancelled) {
  testserver::TestServer media;
  ASSERT_TRUE(media.isRunning()) << media.startError();
  const std::string url = media.httpURL("/media/gone.mp3?status=404");
  enum class Clearing { startedAgain, cancelled, aged };
  for (Clearing clearing : {Clearing::startedAgain, Clearing::cancelled, Clearing::aged}) {
    SCOPED_TRACE(static_cast<int>(clearing));
    // The three rounds share one container and one journal, so each has its own session, free of
    // the tasks left by the round before.
    const std::string session = "s" + std::to_string(static_cast<int>(clearing));
    // Taken before the request and in whole seconds like failedAt, so the recorded time cannot be
    // smaller.
    std::int64_t before = secondsNow();
    {
      transfertest::RawClient client;
      ASSERT_TRUE(client.sendMessage(hello(session)));
      ASSERT_TRUE(client.sendMessage(ipc::Resume{"a", url}));
      std::optional<Message> message;
      // Skips the welcome, eventsDone and whatever else comes before the failure.
      do {
        message = client.receive();
      } while (message && ipc::typeOf(*message) != MessageType::failed);
      ASSERT_TRUE(message) << "no failure";
      ASSERT_TRUE(client.sendMessage(ipc::Ack{"a"}));
    }
    // The acknowledgement is taken once a later hello no longer hears of the end again.
    std::optional<Greeting> later;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          later = greet(session);
          return later && later->replay.empty();
        },
        10s));
    ASSERT_EQ(later->tasks.size(), 1u);
    const ipc::TaskInfo& kept = later->tasks[0];
    EXPECT_EQ(kept.task, "a");
    EXPECT_EQ(kept.url, url);
    EXPECT_EQ(kept.state, ipc::TaskState::failed);
    // Has to hold before the message and the time are read through it.
    ASSERT_TRUE(kept.failure);
    EXPECT_NE(kept.failure->message.find("404"), std::string::npos) << kept.failure->message;
    EXPECT_GE(kept.failure->failedAt, before);
    EXPECT_LE(kept.failure->failedAt, secondsNow());

    // The journal keeps it across a restart of the service.
    transfertest::killService(pid_);
    // The journal is edited while no service runs, so the next one reads the changed time when it
    // starts. 31 days are 2678400 seconds, taken off the recorded time because the test cannot
    // wait that long.
    if (clearing == Clearing::aged) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((transfertest::serviceDirectory() + "/journal.sqlite").c_str(), &db), SQLITE_OK);
      const char* older = "UPDATE tasks SET failed_at = failed_at - 31 * 86400 WHERE state = 'failedTaken'";
      EXPECT_EQ(sqlite3_exec(db, older, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    // Stored in pid_, so that TearDown stops the new process and not the one already reaped.
    pid_ = transfertest::startService();
    ASSERT_GT(pid_, 0);
    auto restarted = greet(session);
    ASSERT_TRUE(restarted);
    if (clearing == Clearing::aged) {
      EXPECT_TRUE(restarted->tasks.empty()) << "a failure of 31 days ago is still listed";
      // Age has already cleared this one; there is nothing left to cancel or start again.
      continue;
    }
    ASSERT_EQ(restarted->tasks.size(), 1u);
    // The whole entry is compared, so the reason and the time have to come back from the journal
    // unchanged.
    EXPECT_EQ(restarted->tasks[0], kept);
    EXPECT_TRUE(restarted->replay.empty());

    transfertest::RawClient client;
    ASSERT_TRUE(client.sendMessage(hello(session)));
    // The new start uses another key for the same URL: the old entry has to go because of its URL,
    // not because its key is used again.
    if (clearing == Clearing::startedAgain)
      ASSERT_TRUE(client.sendMessage(ipc::Resume{"b", url}));
    else
      ASSERT_TRUE(client.sendMessage(ipc::Cancel{"a"}));
    // Ordered after the request: once it is answered, the request was handled.
    ASSERT_TRUE(client.sendMessage(ipc::Resume{"probe", "file:///x"}));
    std::optional<Message> answer;
    // The restarted task "b" may fail before the probe does, so the loop looks for the probe's key
    // and not just for a failure.
    do {
      answer = client.receive();
    } while (answer && !(ipc::typeOf(*answer) == MessageType::failed &&
                         std::get<ipc::Failed>(*answer).task == "probe"));
    ASSERT_TRUE(answer);
    auto after = greet(session);
    ASSERT_TRUE(after);
    // After a new start "b" may be listed here, but nobody has acknowledged an end of it, so it
    // must not carry a failure.
    for (const auto& task : after->tasks) {
      EXPECT_NE(task.task, "a") << "the failure is still listed";
      EXPECT_FALSE(task.failure);
    }
  }
}

TEST_F(ServiceTest, ASecondKeyForAURLUnderWayFollowsItsTask) {
  // Nothing listens on port 1: the task stays unfinished, waiting for its retries.
  const std::string url = "http://127.0.0.1:1/e.mp3";
  transfertest::RawClient a;
  transfertest::RawClient b;
  ASSERT_TRUE(a.sendMessage(hello("s")));
  ASSERT_TRUE(b.sendMessage(hello("s")));
  ASSERT_TRUE(a.sendMessage(ipc::Resume{"a", url}));
  // The two clients' requests are not ordered against each other, so "a" has to be listed before
  // "b" asks for the same URL.
  EXPECT_TRUE(
      testsupport::eventually([&] { return welcomedKeys("s") == std::vector<std::string>{"a"}; }, 10s));
  ASSERT_TRUE(b.sendMessage(ipc::Resume{"b", url}));
  // Sent after "b" on the same connection, so once "other" is listed, "b" has been handled too,
  // and its absence from the list means something.
  ASSERT_TRUE(b.sendMessage(ipc::Resume{"other", url + "?2"}));
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return welcomedKeys("s") == std::vector<std::string>{"a", "other"};
      },
      10s));
  EXPECT_TRUE(waitForLog("follows the transfer under way"));
  // The task goes on while any of its keys still wants it.
  ASSERT_TRUE(a.sendMessage(ipc::Cancel{"a"}));
  ASSERT_TRUE(a.sendMessage(ipc::Resume{"probe", "file:///x"}));
  std::optional<Message> answer;
  do {
    answer = a.receive();
  } while (answer && ipc::typeOf(*answer) != MessageType::failed);
  // The task keeps the name of its first key although that key has cancelled, because "b" still
  // wants it. When "b" cancels as well, it goes.
  EXPECT_EQ(welcomedKeys("s"), (std::vector<std::string>{"a", "other"}));
  ASSERT_TRUE(b.sendMessage(ipc::Cancel{"b"}));
  EXPECT_TRUE(
      testsupport::eventually([&] { return welcomedKeys("s") == std::vector<std::string>{"other"}; }, 10s));
}

// The journal counts a transfer's bytes at its checkpoints, half a second or more apart; a client
// that connects meanwhile (the screen, or a script's `episodes`) is told what was last reported.
TEST_F(ServiceTest, AClientThatComesWhileBytesFlowIsToldTheBytesLastReported) {
  testserver::TestServer media;
  ASSERT_TRUE(media.isRunning()) << media.startError();
  transfertest::RawClient first;
  ASSERT_TRUE(first.sendMessage(hello("s")));
  ASSERT_TRUE(first.sendMessage(ipc::Resume{"a", media.httpURL("/media/slow.mp3?size=2000000&rate=50000")}));
  std::int64_t reported = 0;
  // Reads past the welcome, the end of the replay and any progress of zero bytes, since a zero
  // would make the comparison below meaningless.
  while (auto message = first.receive()) {
    if (auto* progress = std::get_if<ipc::Progress>(&*message); progress && progress->written > 0) {
      reported = progress->written;
      break;
    }
  }
  ASSERT_GT(reported, 0);
  transfertest::RawClient second;
  ASSERT_TRUE(second.sendMessage(hello("s")));
  auto welcome = second.receive();
  ASSERT_TRUE(welcome && ipc::typeOf(*welcome) == MessageType::welcome);
  const auto& tasks = std::get<ipc::Welcome>(*welcome).tasks;
  ASSERT_EQ(tasks.size(), 1u);
  // At least the reported count, not exactly it: bytes go on arriving between the two looks.
  EXPECT_GE(tasks[0].written, reported);
  // The replay after the welcome says the same.
  auto replayed = second.receive();
  ASSERT_TRUE(replayed && ipc::typeOf(*replayed) == MessageType::progress);
  EXPECT_GE(std::get<ipc::Progress>(*replayed).written, reported);
  ASSERT_TRUE(first.sendMessage(ipc::Cancel{"a"}));
}

TEST_F(ServiceTest, ClientOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
  // Let the other user reach the socket, so that the peer check itself is what refuses it.
  const std::string home = container_.path() + "/home";
  // Mode 0711 lets another user pass through a directory without listing it, and every directory
  // on the way to the socket needs it. Connecting also takes write permission on the socket file,
  // hence the 0666 below.
  for (const std::string& dir :
       {container_.path(), home, home + "/Library", transfertest::serviceDirectory()})
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(transfertest::serviceSocketPath().c_str(), 0666), 0);
  // The path and the frame are prepared before the fork, so the child has little left to do but
  // system calls.
  std::string path = transfertest::serviceSocketPath();
  std::string frame = ipc::encodeFrame(hello("s"));
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    // The exit codes tell the parent what happened: 10 no change of user, 11 no connection, 12 an
    // answer came, 0 closed without one. _exit keeps the child from running the test program's own
    // cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(n <= 0 ? 0 : 12);  // closed (or reset) without a word
  }
  int status = 0;
  ASSERT_TRUE(transfertest::waitForExit(child, 20s, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitForLog("refusing client of uid 65534"));
  ::chmod(transfertest::serviceDirectory().c_str(), 0700);
  // The service still serves its own user after turning the other one away.
  transfertest::RawClient own;
  ASSERT_TRUE(own.sendMessage(hello("s")));
  EXPECT_TRUE(own.receive());
}

// A service whose clients misbehave on purpose; each test names its hello time.
class ServiceLimitsTest : public ::testing::Test {
 protected:
  void start(const char* helloMs) {
    // Has to come before the start, because the service inherits the environment at that moment.
    // An assertion that fails here ends just this helper, so a test would go on with pid_ at 0.
    hello_.emplace("TIDEWELL_TRANSFER_HELLO_MS", helloMs);
    pid_ = transfertest::startService();
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) transfertest::killService(pid_);
  }

  testsupport::ScopedContainer container_;
  // Long enough that a service with no client for a while does not exit in the middle of a test.
  testsupport::ScopedEnv idle_{"TIDEWELL_TRANSFER_IDLE_MS", "30000"};
  // Filled by start(), since each test has its own value.
  std::optional<testsupport::ScopedEnv> hello_;
  pid_t pid_ = 0;
};

TEST_F(ServiceLimitsTest, ConnectionsPastTheLimitAreClosedAndTheOthersServed) {
  // A generous hello time, so that clients still waiting for their turn in the loop are not closed
  // for their silence.
  start("60000");
  std::vector<std::unique_ptr<transfertest::RawClient>> clients;
  for (int i = 0; i < 70; ++i) {
    clients.push_back(std::make_unique<transfertest::RawClient>());
    // Even a client past the limit gets a connection: the kernel completes the connect, and the
    // refusal shows later as a closed line.
    ASSERT_GE(clients.back()->fd(), 0);
  }
  int welcomed = 0, closed = 0;
  for (auto& client : clients) {
    // The close may already be visible when the hello is sent, or just afterwards when the answer
    // is awaited; both count as closed.
    if (!client->sendMessage(hello("s"))) {
      ++closed;
      continue;
    }
    auto answer = client->receive(10s);
    if (answer && ipc::typeOf(*answer) == MessageType::welcome) {
      ++welcomed;
    } else {
      EXPECT_TRUE(client->waitForClose(1s));
      ++closed;
    }
  }
  // The probe that saw the service start may still have held a place for a moment.
  EXPECT_LE(welcomed, 64);
  EXPECT_GE(welcomed, 63);
  EXPECT_EQ(welcomed + closed, 70);
  EXPECT_TRUE(waitForLog("refusing clients while 64 connections are open"));
  // Destroys 60 clients and so closes their sockets. The service notices that in its own time, so
  // a new client keeps trying until it finds a place.
  clients.resize(10);
  EXPECT_TRUE(testsupport::eventually(
      [] {
        transfertest::RawClient again;
        return again.sendMessage(hello("s")) && again.receive(2s).has_value();
      },
      10s, 50ms));
}

TEST_F(ServiceLimitsTest, AClientWithoutHelloOrWithAnOversizedMessageIsClosed) {
  start("300");
  transfertest::RawClient silent;
  transfertest::RawClient greeted;
  ASSERT_TRUE(greeted.sendMessage(hello("s")));
  // This client has said hello in time and has to outlive the 300 ms that close the silent one.
  ASSERT_TRUE(greeted.receive());
  EXPECT_TRUE(silent.waitForClose(10s));
  EXPECT_TRUE(waitForLog("no hello within 300 ms"));

  // A frame announced at the protocol's cap, far longer than any message a client sends.
  transfertest::RawClient big;
  ASSERT_TRUE(big.sendMessage(hello("s")));
  ASSERT_TRUE(big.receive());
  // The prefix 00 10 00 00 announces 1048576 bytes, followed by the version byte and 102400
  // spaces. That is more than 64 KiB but far less than announced, so the frame is still incomplete
  // and has to be refused for what has already piled up.
  std::string partial = std::string("\x00\x10\x00\x00\x01", 5) + std::string(100 << 10, ' ');
  // The result is not checked, because the service may close the line before all of it is sent.
  big.sendBytes(partial);
  EXPECT_TRUE(big.waitForClose(10s));
  EXPECT_TRUE(waitForLog("a message over 64 KiB"));

  ipc::Resume resume{"x", "file:///x"};
  // The earlier client is still served after both the others were closed.
  ASSERT_TRUE(greeted.sendMessage(resume));
  std::optional<Message> answer;
  do {
    answer = greeted.receive();
  } while (answer && ipc::typeOf(*answer) != MessageType::failed);
  EXPECT_TRUE(answer);
}

// A client that sends without reading must stall in its own socket, not grow the service.
TEST_F(ServiceLimitsTest, AClientThatNeverReadsIsNoLongerRead) {
  start("60000");
  transfertest::RawClient mute;
  ASSERT_TRUE(mute.sendMessage(hello("mute")));
  // Each such request is answered at once with a failure, so the answers pile up for a client that
  // does not read them.
  std::string request = ipc::encodeFrame(ipc::Resume{"t", "file:///x"});
  std::string burst;
  for (int i = 0; i < 1000; ++i)
    burst += request;
  const std::size_t attempt = 64u << 20;
  std::size_t sent = 0;
  auto deadline = Clock::now() + 30s;
  // Moved forward by each send that gets through, so a full second without one counts as a stall,
  // while a short pause does not.
  auto stalledSince = Clock::now();
  while (sent < attempt && Clock::now() < deadline) {
    ssize_t n = ::send(mute.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stalledSince = Clock::now();
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    if (Clock::now() - stalledSince > 1s) break;
    ::usleep(1000);
  }
  // Some bytes always fit in the socket buffers, so the bound is generous: 16 MiB out of the 64
  // MiB the loop is ready to send. A service that went on reading would let far more through.
  EXPECT_LT(sent, 16u << 20) << "the service kept reading a client that does not read";
  // Everyone else is still served.
  transfertest::RawClient other;
  ASSERT_TRUE(other.sendMessage(hello("s")));
  EXPECT_TRUE(other.receive());
}

long cpuTicks(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses, and it may itself contain spaces or a
  // ")". So the last ")" is the place to start from, and skipping two characters leads to field 3.
  std::size_t at = stat.rfind(')');
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counts from 3 to match the field numbers of /proc: 14 is user time and 15 system time, both in
  // clock ticks.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST_F(ServiceLimitsTest, OutOfDescriptorsTheServiceRestsInsteadOfSpinning) {
  start("60000");
  // Leave the service two descriptors more than it has open.
  std::size_t open = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++open;
  rlimit original{};
  // Kept so that the old limit can be put back, which lets the same process show that it recovers.
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
  rlimit limit{open + 2, original.rlim_max};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  // Six clients for two free descriptors. Their connects still succeed and wait in the listen
  // queue, so the listening socket stays readable, and a loop that simply tried again would use a
  // whole processor.
  std::vector<std::unique_ptr<transfertest::RawClient>> clients;
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::make_unique<transfertest::RawClient>());
  ASSERT_TRUE(waitForLog("cannot accept a client (Too many open files)"));
  // Measured from the log line on, so that the work of starting up is not counted.
  long before = cpuTicks(pid_);
  auto start = Clock::now();
  // Wait a second of wall time (the service is watched, not synchronised with).
  testsupport::eventually([&] { return Clock::now() - start >= 1s; }, 2s, 50ms);
  long used = cpuTicks(pid_) - before;
  // Half a second of processor time in about a second of waiting: at 100 ticks a second, fewer
  // than 50.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "the service spun while out of descriptors";
  // The waiting clients go and the limit is lifted; the same process has to accept again without a
  // restart.
  clients.clear();
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
  EXPECT_TRUE(testsupport::eventually(
      [] {
        transfertest::RawClient again;
        return again.sendMessage(hello("s")) && again.receive(2s).has_value();
      },
      10s, 50ms));
}

// A FIFO at a task's temporary name would hold the service's open for ever, and every download
// with it: it fails that task alone, with a plain reason. A journal of an earlier version, with
// names made of the task id alone, still finds its files; a new task's name cannot be guessed.
TEST(ServiceFilesTest, AFIFOAtATemporaryNameFailsOnlyItsTask) {
  testsupport::ScopedContainer container;
  testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "3000");
  testserver::TestServer media;
  ASSERT_TRUE(media.isRunning()) << media.startError();
  std::string directory = transfertest::serviceDirectory();
  // The service has not run yet, so the test makes the directory for the FIFO itself.
  ASSERT_TRUE(foundation::makeDirectories(directory + "/tmp"));
  std::string fifo, oldName;
  {
    // Opened in a block of its own, so that the test's handle on the journal is gone before the
    // service opens it.
    auto journal = transfer::Journal::open(directory + "/journal.sqlite");
    ASSERT_TRUE(journal.ok());
    auto blocked =
        journal.value()->findOrInsertTask("s", "fifo", media.httpURL("/media/f.mp3?size=1000&seed=3"));
    auto earlier =
        journal.value()->findOrInsertTask("s", "earlier", media.httpURL("/media/e.mp3?size=3000&seed=4"));
    ASSERT_TRUE(blocked && earlier);
    // The name is built from the task's id, which exists once the task is inserted; that is why
    // the path is written back with a separate update.
    fifo = blocked->tempPath = directory + "/tmp/" + std::to_string(blocked->id) + ".download";
    oldName = earlier->tempPath = directory + "/tmp/" + std::to_string(earlier->id) + ".download";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(journal.value()->updateTask(*blocked));
    ASSERT_TRUE(journal.value()->updateTask(*earlier));
  }
  pid_t service = transfertest::startService();
  ASSERT_GT(service, 0);
  // Also when an assertion ends the test: a service held in an open would outlive it.
  std::unique_ptr<pid_t, void (*)(pid_t*)> stop(&service,
                                                [](pid_t* pid) { transfertest::killService(*pid); });
  transfertest::RawClient client;
  // The same session as the two tasks in the journal, so their ends reach this client along with
  // that of its own request.
  ASSERT_TRUE(client.sendMessage(hello("s")));
  ASSERT_TRUE(client.sendMessage(ipc::Resume{"new", media.httpURL("/media/n.mp3?size=2000&seed=5")}));
  std::map<std::string, Message> ends;
  // The ends may come in any order, so they are kept by task key until all three are there. A
  // service stuck on the FIFO sends nothing more, and the receive that times out leads to the
  // assertion below.
  while (ends.size() < 3) {
    auto message = client.receive();
    if (!message) break;
    if (auto* failed = std::get_if<ipc::Failed>(&*message)) ends.emplace(failed->task, *message);
    if (auto* finished = std::get_if<ipc::Finished>(&*message)) ends.emplace(finished->task, *message);
  }
  ASSERT_EQ(ends.size(), 3u) << "the service stopped answering";
  ASSERT_EQ(ipc::typeOf(ends.at("fifo")), MessageType::failed);
  EXPECT_EQ(std::get<ipc::Failed>(ends.at("fifo")).errorMessage, "the temporary file is not a regular file");
  EXPECT_TRUE(waitForLog("the temporary file is not a regular file"));
  ASSERT_EQ(ipc::typeOf(ends.at("earlier")), MessageType::finished);
  // The older task keeps the path stored in the journal instead of getting a name of the new form.
  EXPECT_EQ(std::get<ipc::Finished>(ends.at("earlier")).path, oldName);
  EXPECT_EQ(testsupport::readFile(oldName), testserver::TestServer::mediaBytes(4, 0, 3000));
  ASSERT_EQ(ipc::typeOf(ends.at("new")), MessageType::finished);
  // A new name is the digits of a number, a hyphen and 16 hexadecimal digits, which is 64 bits,
  // before the suffix.
  std::string name = std::filesystem::path(std::get<ipc::Finished>(ends.at("new")).path).filename();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-[0-9a-f]{16}\\.download"))) << name;
}

TEST(ServiceIdleTest, OneServicePerContainerAndItExitsWhenIdle) {
  testsupport::ScopedContainer container;
  // Short, so that the exit is soon reached; the open client below is what keeps the first service
  // alive until then.
  testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "300");
  pid_t first = transfertest::startService();
  ASSERT_GT(first, 0);
  int status = -1;
  {
    transfertest::RawClient client;
    ASSERT_TRUE(client.sendMessage(hello("s")));
    ASSERT_TRUE(client.receive());
    pid_t second = transfertest::spawnService();
    // The second service finds the container taken and leaves with status 0: losing that race is a
    // normal end, not an error.
    ASSERT_TRUE(transfertest::waitForExit(second, 20s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(transfertest::servicePid(), first);
  }
  // The client is gone at the end of the block, so the idle time can run out and the service exits
  // by itself.
  ASSERT_TRUE(transfertest::waitForExit(first, 20s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The socket file stays behind; the next service removes it under the lock and binds again.
  EXPECT_FALSE(transfertest::serviceAnswers());
  pid_t next = transfertest::startService();
  EXPECT_GT(next, 0);
  EXPECT_EQ(transfertest::servicePid(), next);
  transfertest::killService(next);
}

TEST(ServiceOptionsTest, TheEnvironmentSetsTheTimesAndIgnoresWhatIsNotANumber) {
  {
    testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "1500");
    testsupport::ScopedEnv retry("TIDEWELL_TRANSFER_RETRY_MS", "20");
    testsupport::ScopedEnv wake("TIDEWELL_TRANSFER_WAKE_SECONDS", "7");
    testsupport::ScopedEnv delay("TIDEWELL_TRANSFER_WAKE_DELAY_MS", "250");
    testsupport::ScopedEnv pause("TIDEWELL_TRANSFER_PAUSE_MS", "400");
    testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "10485760");
    testsupport::ScopedEnv stall("TIDEWELL_TRANSFER_STALL_SECONDS", "3");
    // The variables of this block are unset again at its end, so the second half sees defaults
    // where it sets nothing.
    auto options = transfer::ServiceOptions::fromEnvironment("/x");
    EXPECT_EQ(options.directory, "/x");
    EXPECT_EQ(options.idleTime, 1500ms);
    EXPECT_EQ(options.retryBase, 20ms);
    EXPECT_EQ(options.wakeLimit, 7s);
    EXPECT_EQ(options.wakeDelay, 250ms);
    EXPECT_EQ(options.pauseRecheck, 400ms);
    EXPECT_EQ(options.diskReserve, 10485760);
    EXPECT_EQ(options.stallTime, 3s);
  }
  // A word, a negative number and a number with a unit: each is ignored as a whole, so "1G" is not
  // read as 1. The options not set here show the defaults for an absent variable.
  testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "soon");
  testsupport::ScopedEnv delay("TIDEWELL_TRANSFER_WAKE_DELAY_MS", "-5");
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "1G");
  auto options = transfer::ServiceOptions::fromEnvironment("/x");
  transfer::ServiceOptions defaults;
  EXPECT_EQ(options.idleTime, defaults.idleTime);
  EXPECT_EQ(options.wakeDelay, defaults.wakeDelay);
  EXPECT_EQ(options.pauseRecheck, 30s);
  EXPECT_EQ(options.stallTime, 60s);
  EXPECT_EQ(options.diskReserve, std::nullopt);  // the larger of 1 GiB and 5 % of the file system
}

}  // namespace
