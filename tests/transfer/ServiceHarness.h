#pragma once
// Helpers for tests that run the real transfer service: starting it as a child of the test (so a
// test can kill it), waiting for its socket, and a raw protocol client.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "ipc/FrameDecoder.h"
#include "ipc/Protocol.h"

namespace transfertest {

std::string serviceDirectory();
std::string serviceSocketPath();

// Starts tidewell-transfer for the current container without waiting for it.
pid_t spawnService();
// Starts tidewell-transfer for the current container; waits until it accepts connections.
pid_t startService();
// Kills it with SIGKILL and reaps it.
void killService(pid_t pid);
// Waits for the process to exit by itself; true when it did before the deadline.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);
// Whether any process answers on the container's socket.
bool serviceAnswers();
// The pid of the service holding the container, from the socket's peer credentials; 0 if none.
pid_t servicePid();

class RawClient {
 public:
  RawClient();  // connects (fd() < 0 when it cannot)
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  bool sendBytes(const std::string& bytes);
  bool sendMessage(const ipc::Message& message) { return sendBytes(ipc::encodeFrame(message)); }
  // The next message, or nullopt on time-out or when the service closed the line.
  std::optional<ipc::Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the service closes the line; true when it did.
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  bool closed_ = false;
  ipc::FrameDecoder decoder_;
};

}  // namespace transfertest
