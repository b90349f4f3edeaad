#pragma once
// The one reading of a feed's bytes: decodes them, as they arrive or all at once, and hands the
// UTF-8 text to a TextSink (the XML reader, or a string for the recovery pass). The character set
// is the HTTP charset when there is one; else a byte-order mark, else the XML declaration's
// encoding (any that iconv knows), else UTF-8 when the bytes are valid, else ISO Latin-1. White
// space before the declaration is dropped and the declaration rewritten to UTF-8. The choice is
// made on the first bytes (up to 1 KiB after leading white space). Whether the bytes are UTF-8,
// or valid in a declared encoding, is known only at their end; when they turn out not to be, the
// sink starts again (restart()) and the bytes pushed so far are read again from the first (the
// caller's replay gives them) in the next reading. A sink that has parsed part of the text keeps
// what it delivered: that part keeps the earlier reading, which differs from the Latin-1 one only
// where valid multi-byte UTF-8 came before the first invalid byte. Thread rule: one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"

#include "feed/FeedParser.h"

namespace feed::detail {

// Where decoded text goes: room() and commit() (or write()) as it comes.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Room for `size` bytes of text, handed over with commit(); nullptr once the sink has ended.
  virtual char* room(std::size_t size) = 0;
  // False once the sink has ended (it wants no more text).
  virtual bool commit(std::size_t size) = 0;
  virtual bool write(std::string_view text) = 0;
  virtual bool ended() const = 0;
  // The text handed over so far in this reading.
  virtual std::uint64_t textBytes() const = 0;
  // Forgets the text so far, for another reading from the first byte; false when it cannot.
  virtual bool restart() = 0;
  // The reading of the bytes is chosen: its text has at most `factor` bytes per raw byte (1 for
  // UTF-8, 2 for ISO Latin-1, 3 for other character sets), for a sink that sizes its buffer.
  virtual void expectTextPerByte(unsigned factor) { (void)factor; }
};

class FeedDecoder {
 public:
  // Hands the raw bytes from the first, in order, to `piece`; stops early when `piece` returns
  // false. False when the bytes cannot be read again. It may give more than was pushed: only the
  // bytes pushed so far are read again.
  using Replay = std::function<bool(const std::function<bool(std::string_view)>& piece)>;

  FeedDecoder(TextSink& sink, std::optional<std::string> httpCharset, Replay replay);
  ~FeedDecoder();
  FeedDecoder(const FeedDecoder&) = delete;
  FeedDecoder& operator=(const FeedDecoder&) = delete;

  // The next raw bytes; the replay must include them already. False once the reading has ended
  // (the sink ended, or the bytes cannot be decoded).
  bool push(std::string_view bytes);
  // Room in the sink's own buffer for the next raw bytes when they go to it unchanged (UTF-8,
  // past the opening), so that a file can be read straight into expat's buffer; nullptr when the
  // next bytes must come through push(). The replay must include them before commitDirect().
  char* directRoom(std::size_t size);
  // `size` raw bytes written to directRoom(); otherwise as push().
  bool commitDirect(std::size_t size);
  // After the last byte: writes what the decoding still holds. False, with `error`, when the
  // bytes cannot be decoded (a declared charset or a byte-order mark's encoding they are not
  // valid in) or cannot be read again; the sink is left as it is either way.
  bool finish(foundation::ErrorRef& error);
  // Whether the text is the bytes as they are (UTF-8, by a charset, a mark or its validity), but
  // for the opening: a byte-order mark and white space before the declaration dropped, the
  // declaration's encoding rewritten.
  bool readsBytesAsTheyAre() const;
  // For a reading that converted the bytes (ISO Latin-1 or a character set of iconv): its name
  // and the points where an offset of the text and one of the bytes meet, from the end of the
  // opening on, ascending, at most some 64 KiB of text apart. Empty otherwise.
  std::string convertedCharset() const;
  const std::vector<TextAnchor>& anchors() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The whole UTF-8 text of the bytes `replay` gives, by the same reading; an error when the
// declared character set cannot decode them. For the recovery pass, which reads the text whole.
foundation::Result<std::string> decodeFeedText(const FeedDecoder::Replay& replay,
                                               const std::optional<std::string>& httpCharset);
foundation::Result<std::string> decodeFeedText(std::string_view bytes,
                                               const std::optional<std::string>& httpCharset);

}  // namespace feed::detail
