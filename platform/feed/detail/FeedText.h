#pragma once
// Turns the bytes of a feed into UTF-8 text for the XML reader. The character set comes from the
// HTTP charset when the response declares one; otherwise from a byte-order mark, then from the
// encoding the XML declaration names (any that iconv knows), then UTF-8 when the bytes are valid
// UTF-8, and ISO Latin-1 as the last resort. White space before the XML declaration is dropped
// and the declaration's encoding is rewritten to UTF-8. Thread-safe: pure functions.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace feed::detail {

// UTF-8 text in at most two pieces, so that a feed that is UTF-8 already is never copied here
// (text in other character sets is converted straight into the copy, see convertFrom):
// `head` (a rewritten XML declaration), then either `owned` (converted text) or `borrowed` (a view
// of the caller's bytes, which must outlive this value).
struct FeedText {
  std::string head;
  std::string owned;
  std::string_view borrowed;
  bool usesOwned = false;
  // Holds the bytes `borrowed` points into when the caller hands them over, so that they are
  // released together with this value.
  std::shared_ptr<const std::string> source;
  // Bytes that are UTF-8 only if they are well formed: copyTo checks them as it copies and fails
  // when they are not, and latin1Fallback() then gives the text read as ISO Latin-1.
  bool checkedUTF8 = false;
  std::string_view original;

  // Text in another character set, converted only while it is copied, so that the converted text
  // is never held apart from its copy: `original` read as `convertFrom`, `convertedSize` bytes.
  std::string convertFrom;
  std::size_t convertedSize = 0;

  std::size_t size() const { return convertFrom.empty() ? head.size() + body().size() : convertedSize; }
  std::string_view body() const { return usesOwned ? std::string_view(owned) : borrowed; }
  // Writes size() bytes; false when checkedUTF8 text turns out not to be UTF-8.
  bool copyTo(char* destination) const;
  FeedText latin1Fallback() const;
  std::string str() const;  // the final text, after any fallback
};

// The UTF-8 text of `bytes`, or an error when the declared character set cannot decode them.
foundation::Result<FeedText> decodeFeedText(std::string_view bytes,
                                            const std::optional<std::string>& httpCharset);

// Shared with the streaming decoder (FeedDecoder.h).
inline constexpr char kLatin1[] = "ISO-8859-1";
bool isUTF8CharsetName(std::string_view name);
// Names that need two or four bytes per ASCII character; such a declaration in text that reads
// as ASCII is a lie, so it is ignored.
bool isWideCharsetName(std::string_view name);
// Character set names come from outside; only plain names reach iconv_open.
bool isPlainCharsetName(std::string_view name);
// An HTTP charset without white space and quotes.
std::string trimCharset(std::string_view name);
std::size_t leadingSpace(std::string_view text);
// The treatment of the opening bytes of the text: a byte-order mark (unless dropMark is false)
// and white space before the declaration dropped, the declaration's encoding rewritten to UTF-8.
void rewriteOpening(std::string& text, bool dropMark = true);
foundation::ErrorRef decodingError(const std::string& charset);
struct IconvCloser {
  void operator()(void* cd) const;
};
// Checks that `text` is well-formed UTF-8 and copies it to `out` (room for text.size() bytes) in
// the same pass; what was copied before a bad byte is left as it is.
bool copyCheckedUTF8(std::string_view text, char* out);

// Fast check for well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isWellFormedUTF8(std::string_view text);

// The value of the encoding pseudo-attribute of an XML declaration at the start of `text`.
std::optional<std::string> declaredEncoding(std::string_view text);

}  // namespace feed::detail
