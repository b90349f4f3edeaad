// The service's frame decoder over bytes cut into arbitrary pieces: it never holds more than one
// frame's bytes, and however the stream is cut it yields the same messages and the same verdict.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/FrameDecoder.h"

namespace {

std::vector<std::string> decode(std::string_view stream, std::size_t piece, bool& malformed) {
  ipc::FrameDecoder decoder;
  std::vector<std::string> out;
  malformed = false;
  for (std::size_t at = 0; at < stream.size() && !malformed; at += piece) {
    decoder.append(stream.substr(at, piece));
    if (decoder.bufferedBytes() > ipc::kMaxFrameBytes + ipc::kFrameHeaderBytes) std::abort();
    for (;;) {
      ipc::Message message;
      auto status = decoder.next(message);
      if (status == ipc::FrameDecoder::Status::needMore) break;
      if (status == ipc::FrameDecoder::Status::malformed) {
        malformed = true;
        break;
      }
      out.push_back(ipc::encodeFrame(message));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 17;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool wholeMalformed = false, piecesMalformed = false;
  auto whole = decode(stream, stream.size() + 1, wholeMalformed);
  auto pieces = decode(stream, piece, piecesMalformed);
  if (whole != pieces || wholeMalformed != piecesMalformed) std::abort();
  return 0;
}
