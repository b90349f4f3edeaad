/*
 * Cuts the byte stream of a socket into messages. readFrames does one non-blocking read, appends
 * the bytes and hands on each message that next yields, until more bytes are needed, the handler
 * stops it or a frame is bad. A frame is a four-byte big-endian length, a version byte and JSON,
 * the length counting the last two. A bad frame leaves the decoder failed for good.
 */
#include "ipc/FrameDecoder.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace ipc {

void FrameDecoder::append(std::string_view bytes) {
  if (failed_) return;
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

FrameDecoder::Status FrameDecoder::fail(std::string reason) {
  failed_ = true;
  reason_ = std::move(reason);
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  return Status::malformed;
}

FrameDecoder::Status FrameDecoder::next(Message& message) {
  if (failed_) return Status::malformed;
  std::size_t available = buffer_.size() - consumed_;
  if (available < 4) return Status::needMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
  std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (length == 0) return fail("empty frame");
  // Refused on the length alone, before the decoder waits for the rest of such a frame.
  if (length > kMaxFrameBytes) return fail("frame of " + std::to_string(length) + " bytes exceeds the limit");
  // Tested as soon as the byte is there, so that another version is refused without waiting for
  // the whole frame.
  if (available >= 5 && p[4] != kProtocolVersion)
    return fail("unsupported protocol version " + std::to_string(p[4]));
  if (available < 4 + std::size_t{length}) return Status::needMore;
  std::string_view json(buffer_.data() + consumed_ + kFrameHeaderBytes, length - 1);
  auto decoded = decodeMessage(json);
  if (!decoded) return fail("unreadable message");
  // With 10 bytes of JSON the length is 11 and the frame takes 15.
  consumed_ += 4 + std::size_t{length};
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > (64u << 10)) {
    // Erasing only past 64 KiB spares moving the remaining bytes after each small message.
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  message = std::move(*decoded);
  return Status::message;
}

ReadEnd readFrames(int fd, FrameDecoder& decoder, const std::function<bool(const Message&)>& onMessage) {
  char buffer[64u << 10];
  ssize_t n;
  do
    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == 0) return ReadEnd::closed;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::drained : ReadEnd::failed;
  decoder.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  Message message;
  for (;;) {
    switch (decoder.next(message)) {
      case FrameDecoder::Status::needMore:
        return ReadEnd::more;
      case FrameDecoder::Status::malformed:
        return ReadEnd::malformed;
      case FrameDecoder::Status::message:
        // This message is already consumed; frames behind it stay in the decoder.
        if (!onMessage(message)) return ReadEnd::stopped;
        break;
    }
  }
}

}  // namespace ipc
