#include <gtest/gtest.h>

#include <string>

#include "ServiceHarness.h"
#include "TestServer.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  testserver::TestServer server_;
  pid_t pid_ = 0;
};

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

}  // namespace
