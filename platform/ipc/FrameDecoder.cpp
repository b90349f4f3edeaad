#include "ipc/FrameDecoder.h"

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
  if (length > kMaxFrameBytes) return fail("frame of " + std::to_string(length) + " bytes exceeds the limit");
  if (available >= 5 && p[4] != kProtocolVersion)
    return fail("unsupported protocol version " + std::to_string(p[4]));
  if (available < 4 + std::size_t{length}) return Status::needMore;
  std::string_view json(buffer_.data() + consumed_ + kFrameHeaderBytes, length - 1);
  auto decoded = decodeMessage(json);
  if (!decoded) return fail("unreadable message");
  consumed_ += 4 + std::size_t{length};
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > (64u << 10)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  message = std::move(*decoded);
  return Status::message;
}

}  // namespace ipc
