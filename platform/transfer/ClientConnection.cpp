/*
 * Serves one local client over a non-blocking socket driven by an event loop. accept turns away
 * peers of another uid, and the constructor registers two callbacks: one names the events to wait
 * for, the other runs read and then write. read passes messages to the handler, queue appends
 * encoded frames to out_, and write sends what the socket takes. A failure sets closing_, which
 * ends reading and queuing; nothing here destroys the object.
 */
#include "transfer/ClientConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Log.h"

namespace transfer {

using foundation::NSLog;

std::unique_ptr<ClientConnection> ClientConnection::accept(int listenFd, EventLoop& loop, Handler handle,
                                                           int* acceptError) {
  // Interrupted calls and refused clients lead to another try, so null means that accept4 itself
  // failed. On a non-blocking listening socket that includes EAGAIN, once no client is waiting.
  for (;;) {
    foundation::FileDescriptor fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR) continue;
      if (acceptError) *acceptError = errno;
      return nullptr;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
      NSLog("transfer service: refusing a client whose credentials cannot be read");
      continue;
    }
    if (credentials.uid != ::geteuid()) {
      NSLog("transfer service: refusing client of uid %u", static_cast<unsigned>(credentials.uid));
      continue;
    }
    return std::unique_ptr<ClientConnection>(
        new ClientConnection(std::move(fd), credentials.pid, loop, std::move(handle)));
  }
}

ClientConnection::ClientConnection(foundation::FileDescriptor fd, pid_t pid, EventLoop& loop, Handler handle)
    : loop_(loop), handle_(std::move(handle)), fd_(std::move(fd)), pid_(pid) {
  watch_ = loop_.watch(
      fd_.get(),
      [this] {
        // A client that leaves kReadPauseBytes or more of its output unread is not read from
        // either, until write has brought out_ below that mark.
        short events = out_.size() < kReadPauseBytes ? POLLIN : 0;
        return static_cast<short>(wantsToWrite() ? events | POLLOUT : events);
      },
      [this](short revents) {
        if (revents & (POLLIN | POLLHUP | POLLERR)) read();
        // Tried without looking at POLLOUT, so replies the handler has just queued can leave at
        // once.
        if (!closing_) write();
      });
}

// Both callbacks hold `this`, so the watch ends before the members, fd_ among them, are destroyed.
ClientConnection::~ClientConnection() {
  loop_.unwatch(watch_);
}

// Only sets the flag, so a handler can call it while read is still on the stack. The first reason
// wins, and an empty one closes without a log line.
void ClientConnection::close(const std::string& why) {
  if (closing_) return;
  if (!why.empty()) NSLog("transfer service: closing a client connection: %s", why);
  closing_ = true;
}

void ClientConnection::read() {
  const std::function<bool(const ipc::Message&)> deliver = [this](const ipc::Message& message) {
    handle_(*this, message);
    return !closing_;
  };
  // Sixteen rounds at most, so a client that keeps sending cannot hold the loop; out_ is checked
  // each round because the handler may have queued replies.
  for (int round = 0; round < 16 && !closing_ && out_.size() < kReadPauseBytes; ++round) {
    switch (ipc::readFrames(fd_.get(), decoder_, deliver)) {
      case ipc::ReadEnd::more:
        break;
      case ipc::ReadEnd::closed:
      case ipc::ReadEnd::failed:
        closing_ = true;
        return;
      case ipc::ReadEnd::malformed:
        close("malformed message (" + decoder_.reason() + ")");
        return;
      case ipc::ReadEnd::drained:
      case ipc::ReadEnd::stopped:
        return;
    }
    if (decoder_.bufferedBytes() > kMaxInputBytes) {
      close("a message over " + std::to_string(kMaxInputBytes >> 10) + " KiB");
      return;
    }
  }
}

void ClientConnection::write() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL makes a send to a client that is gone fail with EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd_.get(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closing_ = true;
      return;
    }
    // send may take only a part: of 10 bytes with 4 taken, 6 stay for the next round or the next
    // POLLOUT.
    out_.erase(0, static_cast<std::size_t>(n));
  }
}

void ClientConnection::queue(const ipc::Message& message) {
  if (closing_) return;
  std::string frame = ipc::encodeFrame(message);
  if (frame.empty()) {
    NSLog("transfer service: a %s message exceeds the frame limit",
          std::string(ipc::messageTypeName(message)));
    return;
  }
  // Checked before appending, so this frame never takes out_ past the limit.
  if (out_.size() + frame.size() > kMaxOutputBytes) {
    close("it does not read what it is sent (" + std::to_string(out_.size() >> 20) + " MiB waiting)");
    return;
  }
  out_ += frame;
}

// Progress is dropped while a backlog waits, so that frequent updates do not push a slow client to
// the limit at which queue closes it.
void ClientConnection::queueProgress(const ipc::Progress& progress) {
  if (out_.size() < kProgressBacklogBytes) queue(progress);
}

}  // namespace transfer
