#pragma once
// Decodes the bytes of a feed as they arrive and hands the UTF-8 text to a FeedReader, with the
// rules of decodeFeedText (FeedText.h): the HTTP charset, else a byte-order mark, else the XML
// declaration's encoding, else UTF-8 when the bytes are valid, else ISO Latin-1. The choice is
// made on the first bytes (up to 1 KiB after leading white space). Whether the bytes are UTF-8,
// or valid in a declared encoding, is known only at their end; when they turn out not to be, the
// reader starts again on the bytes read so far (the caller's replay gives them from the first
// byte) in the next reading, and what the earlier pass delivered is not delivered again. Items
// delivered before the first invalid byte keep that pass's reading, which differs from the
// Latin-1 one only where valid multi-byte UTF-8 came before it. Thread rule: one thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feed/detail/FeedReader.h"
#include "foundation/Error.h"

namespace feed::detail {

class FeedDecoder {
 public:
  // Hands every raw byte given to push() so far to `piece`, from the first, in order; stops
  // early when `piece` returns false. False when the bytes cannot be read again.
  using Replay = std::function<bool(const std::function<bool(std::string_view)>& piece)>;

  FeedDecoder(FeedReader& reader, std::optional<std::string> httpCharset, Replay replay);
  ~FeedDecoder();
  FeedDecoder(const FeedDecoder&) = delete;
  FeedDecoder& operator=(const FeedDecoder&) = delete;

  // The next raw bytes; the replay must include them already. False once the reading has ended
  // (the reader ended, or the bytes cannot be decoded).
  bool push(std::string_view bytes);
  // Room in the reader's own buffer for the next raw bytes when they go to it unchanged (UTF-8,
  // past the opening), so that a file can be read straight into expat's buffer; nullptr when the
  // next bytes must come through push(). The replay must include them before commitDirect().
  char* directRoom(std::size_t size);
  // `size` raw bytes written to directRoom(); otherwise as push().
  bool commitDirect(std::size_t size);
  // After the last byte: flushes the decoding and ends the reader. `error` is set on failure.
  FeedReader::Outcome finish(foundation::ErrorRef& error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed::detail
