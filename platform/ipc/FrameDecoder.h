#pragma once
// Cuts a byte stream into protocol messages, however the bytes arrive (a whole burst or one byte
// at a time). It holds at most one frame's bytes, so a peer that announces a huge frame or never
// finishes one costs at most kMaxFrameBytes. Once it has found a malformed frame it stays failed.
// readFrames feeds a decoder from a socket. One thread at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/Protocol.h"

namespace ipc {

class FrameDecoder {
 public:
  enum class Status { needMore, message, malformed };

  void append(std::string_view bytes);
  // The next complete message; `message` is set when the status says so. After `malformed`,
  // reason() says why and every later call gives `malformed` again.
  Status next(Message& message);
  const std::string& reason() const { return reason_; }
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

 private:
  Status fail(std::string reason);

  std::string buffer_;
  std::size_t consumed_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// Why readFrames returned.
enum class ReadEnd {
  more,       // a chunk was read and its whole frames handed over; more may be ready
  drained,    // nothing is ready on the socket now
  closed,     // the peer closed its end
  failed,     // the socket failed (errno says why)
  malformed,  // the decoder met a malformed frame (its reason() says why)
  stopped,    // onMessage asked to stop
};

// Reads one chunk (at most 64 KiB) of what is ready on the non-blocking socket `fd` into
// `decoder`, reading again when a signal interrupts, and hands each whole message to `onMessage`
// in order; onMessage returns false to stop before the next one, which stays in the decoder.
ReadEnd readFrames(int fd, FrameDecoder& decoder, const std::function<bool(const Message&)>& onMessage);

}  // namespace ipc
