#pragma once
// Cuts a byte stream into protocol messages, however the bytes arrive (a whole burst or one byte
// at a time). It holds at most one frame's bytes, so a peer that announces a huge frame or never
// finishes one costs at most kMaxFrameBytes. Once it has found a malformed frame it stays failed.
// One thread at a time.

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

}  // namespace ipc
