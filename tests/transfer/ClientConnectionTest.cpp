#include "transfer/ClientConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Posix.h"
#include "ipc/FrameDecoder.h"

namespace {

using namespace std::chrono_literals;
using transfer::ClientConnection;

// A listening socket in a fresh folder and the client ends connected to it, for tests of one
// connection without the whole service. The loop is never run: a test writes and reads itself.
class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    address_.sun_family = AF_UNIX;
    std::string path = dir_.file("socket");
    ASSERT_LT(path.size(), sizeof address_.sun_path);
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  // Connects a client and accepts it; the client's end is non-blocking.
  std::unique_ptr<ClientConnection> connect(foundation::FileDescriptor& client) {
    client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(client);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0)
        << std::strerror(errno);
    int error = 0;
    auto connection = ClientConnection::accept(
        listener_.get(), loop_, [](ClientConnection&, const ipc::Message&) {}, &error);
    EXPECT_TRUE(connection) << std::strerror(error);
    return connection;
  }

  // Everything waiting on the client's end, decoded.
  static std::vector<ipc::Message> readAll(int fd, ipc::FrameDecoder& decoder) {
    std::vector<ipc::Message> messages;
    ipc::ReadEnd end;
    do {
      end = ipc::readFrames(fd, decoder, [&](const ipc::Message& m) {
        messages.push_back(m);
        return true;
      });
    } while (end == ipc::ReadEnd::more);
    EXPECT_EQ(end, ipc::ReadEnd::drained);
    return messages;
  }

  testsupport::TempDir dir_;
  foundation::FileDescriptor listener_;
  sockaddr_un address_{};
  transfer::EventLoop loop_{[](auto&, auto) {}, 10ms};
};

std::size_t countProgress(const std::vector<ipc::Message>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages)
    n += std::holds_alternative<ipc::Progress>(m);
  return n;
}

// A client that stops reading costs the service at most the progress backlog (plus what its socket
// holds): later progress reports are dropped, never queued, and every other message still is. A
// client that reads hears every report meanwhile.
TEST_F(ClientConnectionTest, AClientThatNeverReadsGetsABoundedBacklogAndTheReaderEveryReport) {
  foundation::FileDescriptor muteEnd, readerEnd;
  auto mute = connect(muteEnd);
  auto reader = connect(readerEnd);
  ASSERT_TRUE(mute && reader);

  const ipc::Progress sample{"task", 16384, 1 << 30, 2LL << 30};
  const std::size_t frameSize = ipc::encodeFrame(sample).size();
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  ASSERT_EQ(::getsockopt(mute->fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
  // What may reach the client at most: the backlog, the frame that crossed it, and the socket.
  const std::size_t bound =
      ClientConnection::kProgressBacklogBytes + frameSize + static_cast<std::size_t>(sendBuffer);
  const std::size_t reports = 4 * bound / frameSize;
  ASSERT_LT(reports * frameSize, ClientConnection::kMaxOutputBytes) << "the queue limit would close it first";

  ipc::FrameDecoder readerDecoder;
  std::size_t readerProgress = 0;
  for (std::size_t i = 0; i < reports; ++i) {
    ipc::Progress progress{"task", 16384, static_cast<std::int64_t>(i) * 16384, 2LL << 30};
    mute->queueProgress(progress);
    mute->write();
    reader->queueProgress(progress);
    reader->write();
    if (i % 64 == 0) readerProgress += countProgress(readAll(readerEnd.get(), readerDecoder));
  }
  const ipc::Message end = ipc::Completed{"task"};
  mute->queue(end);
  reader->queue(end);
  reader->write();
  auto last = readAll(readerEnd.get(), readerDecoder);
  readerProgress += countProgress(last);
  EXPECT_EQ(readerProgress, reports) << "a client that keeps up hears every report";
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), end);

  // The mute client catches up at last: what it hears is bounded, and ends with the completion.
  EXPECT_FALSE(mute->isClosing());
  ipc::FrameDecoder muteDecoder;
  std::vector<ipc::Message> heard;
  while (mute->wantsToWrite()) {
    mute->write();
    auto more = readAll(muteEnd.get(), muteDecoder);
    heard.insert(heard.end(), more.begin(), more.end());
    ASSERT_FALSE(mute->isClosing());
  }
  auto more = readAll(muteEnd.get(), muteDecoder);
  heard.insert(heard.end(), more.begin(), more.end());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), end) << "a message other than progress is always queued";
  std::size_t heardProgress = countProgress(heard);
  EXPECT_GT(heardProgress, 0u);
  EXPECT_LE(heardProgress * frameSize, bound)
      << heardProgress << " of " << reports << " reports were kept for a client that did not read";
  // The reports it heard are the first ones, in order: the rest were dropped, not reordered.
  for (std::size_t i = 0; i < heardProgress; ++i) {
    const auto* progress = std::get_if<ipc::Progress>(&heard[i]);
    ASSERT_NE(progress, nullptr) << i;
    EXPECT_EQ(progress->written, static_cast<std::int64_t>(i) * 16384);
  }
}

}  // namespace
