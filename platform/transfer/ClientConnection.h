#pragma once
// One client of the service: its socket, the decoder of what it sends, the queue of what it is
// sent, and the session its hello named. Reads and writes never block; a connection that fails
// or misbehaves is marked closing, and its owner closes it after the loop's turn. A client that
// has not emptied kProgressBacklogBytes of its queue gets no further progress reports until it
// catches up (progress reports supersede each other, so a stopped client costs bounded memory);
// every other message is always queued. Its memory is bounded however it behaves: nothing more is
// read from it while kReadPauseBytes of its queue wait (so a client that sends without reading
// stalls in its own socket), a partial message over kMaxInputBytes or a queue over
// kMaxOutputBytes closes it with a log line. The service's thread only.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Posix.h"
#include "ipc/FrameDecoder.h"
#include "ipc/Protocol.h"
#include "transfer/EventLoop.h"

namespace transfer {

class ClientConnection {
 public:
  static constexpr std::size_t kProgressBacklogBytes = 256u << 10;
  static constexpr std::size_t kReadPauseBytes = 256u << 10;
  // A client's messages are small (the longest is a resume with a URL of at most 16 KiB).
  static constexpr std::size_t kMaxInputBytes = 64u << 10;
  // A welcome of many tasks may be long, but it is sent as it is read.
  static constexpr std::size_t kMaxOutputBytes = 32u << 20;
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(ClientConnection&, const ipc::Message&)>;

  // Accepts one waiting client of this user from the listening socket and watches it on the loop,
  // handing each message it sends to `handle`; null when none is waiting. A client of another uid,
  // or whose credentials cannot be read, is refused with a log line and the next one is tried.
  // When accept itself fails, `acceptError` gets its errno (EAGAIN: nobody is waiting).
  static std::unique_ptr<ClientConnection> accept(int listenFd, EventLoop& loop, Handler handle,
                                                  int* acceptError);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  // Empty until the client's hello has been handled.
  const std::string& session() const { return session_; }
  void setSession(std::string session) { session_ = std::move(session); }
  // What its hello said it understands (ipc::kProtocolRevision); 1 for a client of an earlier build.
  std::int64_t revision() const { return revision_; }
  void setRevision(std::int64_t revision) { revision_ = revision; }
  bool isClosing() const { return closing_; }
  Clock::time_point acceptedAt() const { return acceptedAt_; }
  bool wantsToWrite() const { return !out_.empty(); }
  bool serves(const std::string& session) const { return !closing_ && session_ == session; }

  // Sends as much of the queue as the socket takes.
  void write();
  void queue(const ipc::Message& message);
  void queueProgress(const ipc::Progress& progress);
  // Marks the connection closing, with a log line saying why unless `why` is empty.
  void close(const std::string& why);

 private:
  ClientConnection(foundation::FileDescriptor fd, pid_t pid, EventLoop& loop, Handler handle);
  // Reads what has arrived and hands each message to the handler, until the client has nothing
  // more for now, misbehaves or the handler closes it.
  void read();

  EventLoop& loop_;  // the service's, which outlives its clients
  EventLoop::Id watch_ = 0;
  Handler handle_;
  foundation::FileDescriptor fd_;
  pid_t pid_ = 0;
  ipc::FrameDecoder decoder_;
  std::string out_;
  std::string session_;
  std::int64_t revision_ = 1;
  bool closing_ = false;
  Clock::time_point acceptedAt_ = Clock::now();
};

}  // namespace transfer
