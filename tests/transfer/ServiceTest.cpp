#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ServiceHarness.h"
#include "TestSupport.h"
#include "foundation/Log.h"
#include "transfer/TransferService.h"

namespace {

using namespace std::chrono_literals;
using ipc::Message;
using ipc::MessageType;

std::string logText() {
  return testsupport::readFile(foundation::Log::filePath());
}

bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
  return testsupport::eventually([&] { return logText().find(needle) != std::string::npos; }, timeout, 20ms);
}

Message hello(const std::string& session) {
  return ipc::Hello{session};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = transfertest::startService();
    ASSERT_GT(pid_, 0);
  }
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
  auto done = client.receive();
  ASSERT_TRUE(done);
  EXPECT_EQ(ipc::typeOf(*done), MessageType::eventsDone);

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
  EXPECT_EQ(transfertest::servicePid(), pid_);
  ipc::Resume resume{"x", "file:///x"};
  ASSERT_TRUE(good.sendMessage(resume));
  std::optional<Message> answer;
  do {
    answer = good.receive();
  } while (answer && ipc::typeOf(*answer) != MessageType::failed);
  ASSERT_TRUE(answer);
}

TEST_F(ServiceTest, ClientOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
  // Let the other user reach the socket, so that the peer check itself is what refuses it.
  const std::string home = container_.path() + "/home";
  for (const std::string& dir :
       {container_.path(), home, home + "/Library", transfertest::serviceDirectory()})
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(transfertest::serviceSocketPath().c_str(), 0666), 0);
  std::string path = transfertest::serviceSocketPath();
  std::string frame = ipc::encodeFrame(hello("s"));
  pid_t child = ::fork();
  if (child == 0) {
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
  transfertest::RawClient own;
  ASSERT_TRUE(own.sendMessage(hello("s")));
  EXPECT_TRUE(own.receive());
}

TEST(ServiceIdleTest, OneServicePerContainerAndItExitsWhenIdle) {
  testsupport::ScopedContainer container;
  testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "300");
  pid_t first = transfertest::startService();
  ASSERT_GT(first, 0);
  int status = -1;
  {
    transfertest::RawClient client;
    ASSERT_TRUE(client.sendMessage(hello("s")));
    ASSERT_TRUE(client.receive());
    pid_t second = transfertest::spawnService();
    ASSERT_TRUE(transfertest::waitForExit(second, 20s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(transfertest::servicePid(), first);
  }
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
    auto options = transfer::ServiceOptions::fromEnvironment("/x");
    EXPECT_EQ(options.directory, "/x");
    EXPECT_EQ(options.idleTime, 1500ms);
    EXPECT_EQ(options.retryBase, 20ms);
    EXPECT_EQ(options.wakeLimit, 7s);
    EXPECT_EQ(options.wakeDelay, 250ms);
    EXPECT_EQ(options.pauseRecheck, 400ms);
    EXPECT_EQ(options.diskReserve, 10485760);
  }
  testsupport::ScopedEnv idle("TIDEWELL_TRANSFER_IDLE_MS", "soon");
  testsupport::ScopedEnv delay("TIDEWELL_TRANSFER_WAKE_DELAY_MS", "-5");
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "1G");
  auto options = transfer::ServiceOptions::fromEnvironment("/x");
  transfer::ServiceOptions defaults;
  EXPECT_EQ(options.idleTime, defaults.idleTime);
  EXPECT_EQ(options.wakeDelay, defaults.wakeDelay);
  EXPECT_EQ(options.pauseRecheck, 30s);
  EXPECT_EQ(options.diskReserve, std::nullopt);  // the larger of 1 GiB and 5 % of the file system
}

}  // namespace
