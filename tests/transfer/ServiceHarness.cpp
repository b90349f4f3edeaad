/*
 * Starts, finds and stops the real service process for the tests and speaks its framed protocol
 * over the Unix socket. The service is a child of the test, so whoever starts one has to reap it,
 * through killService or a waitForExit that returns true. Readiness and identity are both read
 * from the socket: a connection shows that someone listens, and its peer credentials show who.
 * RawClient owns one blocking connection and keeps its decoder between calls, so frames that
 * arrive together are handed out one by one.
 */
#include "ServiceHarness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Posix.h"

extern char** environ;

namespace transfertest {

using Clock = std::chrono::steady_clock;

std::string serviceDirectory() {
  return foundation::Container::transferPath();
}

std::string serviceSocketPath() {
  return serviceDirectory() + "/service.sock";
}

namespace {

foundation::FileDescriptor connectSocket() {
  foundation::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = serviceSocketPath();
  // The terminating zero needs a place too, so a path exactly as long as sun_path is refused
  // rather than cut.
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

}  // namespace

bool serviceAnswers() {
  return connectSocket().valid();
}

pid_t servicePid() {
  auto fd = connectSocket();
  if (!fd) return 0;
  // Zeroed first, so that a failed lookup reads as pid 0, the same as no service.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
  return credentials.pid;
}

pid_t spawnService() {
  std::string executable = TIDEWELL_TRANSFER_EXECUTABLE;
  char* argv[] = {executable.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself. The child gets the test's current environment, so
  // variables meant for the service have to be set before this call.
  if (posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

pid_t startService() {
  pid_t pid = spawnService();
  if (pid <= 0) return 0;
  bool exited = false;
  bool answered = testsupport::eventually(
      [&] {
        int status = 0;
        // Looks for an early exit first, and then for this very pid on the socket, so that another
        // service already holding the container is not taken for the new one.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        return exited || servicePid() == pid;
      },
      std::chrono::seconds(20));
  if (exited) return 0;
  // The pid is still returned, so that the caller can kill the process that did not answer.
  if (!answered) ADD_FAILURE() << "tidewell-transfer did not accept connections within 20 s";
  return pid;
}

void killService(pid_t pid) {
  // kill() with 0 or a negative pid would signal whole groups of processes, the test's own among
  // them.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  int local = 0;
  // True also means that the child has been reaped, so its pid must not be signalled or waited for
  // afterwards.
  return testsupport::eventually([&] { return ::waitpid(pid, status ? status : &local, WNOHANG) == pid; },
                                 timeout);
}

RawClient::RawClient() : fd_(connectSocket().release()) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::sendBytes(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take just part of the bytes, and a closed peer must show up as false here, not as
    // a SIGPIPE that ends the test.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<ipc::Message> RawClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  ipc::Message message;
  for (;;) {
    // Asked before the socket is read, since an earlier read may have brought several frames;
    // those are still delivered after the service has closed.
    auto status = decoder_.next(message);
    if (status == ipc::FrameDecoder::Status::message) return message;
    if (status == ipc::FrameDecoder::Status::malformed || closed_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    decoder_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

bool RawClient::waitForClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    // The bytes read here are dropped and do not reach decoder_, so call this when no further
    // message is wanted. A read error such as a reset counts as closed. Without a connection fd_
    // is -1, which poll ignores, so the wait runs out and gives false.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) closed_ = true;
  }
  return true;
}

}  // namespace transfertest
