#pragma once
// Text helpers shared by the modules: UTF-8 checks and lengths, percent coding, ASCII case and the
// escaping of outside text for log lines. Thread-safe: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

bool isValidUTF8(std::string_view text);
// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), and its code point; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a cut end).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, std::uint32_t* codePoint = nullptr);
// The length in UTF-16 code units of UTF-8 text (a character outside the BMP counts as two; an
// invalid byte counts as one).
std::size_t utf16Length(std::string_view utf8);
// Appends the UTF-8 form of `codePoint`; NUL, a surrogate or a value past U+10FFFF becomes U+FFFD.
void appendUTF8(std::string& out, std::uint32_t codePoint);
// Longest prefix of at most maxBytes that ends on a UTF-8 character boundary.
std::string_view truncateUTF8(std::string_view text, std::size_t maxBytes);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Escapes every byte except ASCII letters, digits, "-._~" and the characters in `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = "");

std::string toLowerASCII(std::string_view text);
std::string toUpperASCII(std::string_view text);
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);
std::string_view trimASCIIWhitespace(std::string_view text);

// Outside text made safe for one log line: control characters and invalid UTF-8 bytes escaped
// (\n, \x1b, ...), cut to at most maxBytes with "…".
std::string escapeForLog(std::string_view text, std::size_t maxBytes);

// `text` with `&`, `<`, `>` and `"` written as XML references, for element text and attribute
// values in double quotes.
std::string xmlEscaped(std::string_view text);

}  // namespace foundation
