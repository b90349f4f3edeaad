#pragma once
// The pieces of the feed's reading (FeedDecoder.h, which applies the character set rule):
// character set names, the XML declaration and its rewrite to UTF-8, and the UTF-8 check.
// Thread-safe: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace feed::detail {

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
