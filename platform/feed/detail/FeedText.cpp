#include "feed/detail/FeedText.h"

#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "feed/FeedParser.h"
#include "foundation/Text.h"

namespace feed::detail {
namespace {

using foundation::Error;

bool isXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool isUTF8CharsetName(std::string_view name) {
  return foundation::equalsIgnoreCaseASCII(name, "utf-8") || foundation::equalsIgnoreCaseASCII(name, "utf8");
}

bool isWideCharsetName(std::string_view name) {
  std::string lower = foundation::toLowerASCII(name);
  return lower.starts_with("utf-16") || lower.starts_with("utf16") || lower.starts_with("utf-32") ||
         lower.starts_with("utf32") || lower.starts_with("ucs-2") || lower.starts_with("ucs2") ||
         lower.starts_with("ucs-4") || lower.starts_with("ucs4");
}

bool isPlainCharsetName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

void IconvCloser::operator()(void* cd) const {
  iconv_close(static_cast<iconv_t>(cd));
}

std::size_t leadingSpace(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isXMLSpace(text[n]))
    ++n;
  return n;
}

namespace {

struct Declaration {
  std::size_t end = 0;         // one past "?>"
  std::size_t valueBegin = 0;  // the encoding value, when there is one
  std::size_t valueEnd = 0;
  bool hasEncoding = false;
};

// Finds an XML declaration at the very start of `text`.
std::optional<Declaration> findDeclaration(std::string_view text) {
  if (text.size() < 7 || text.substr(0, 5) != "<?xml" || !isXMLSpace(text[5])) return std::nullopt;
  std::size_t close = text.substr(0, 1024).find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  Declaration decl;
  decl.end = close + 2;
  std::string_view inside = text.substr(0, close);
  std::size_t key = inside.find("encoding");
  if (key == std::string_view::npos) return decl;
  std::size_t i = key + 8;
  while (i < inside.size() && isXMLSpace(inside[i]))
    ++i;
  if (i >= inside.size() || inside[i] != '=') return decl;
  ++i;
  while (i < inside.size() && isXMLSpace(inside[i]))
    ++i;
  if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return decl;
  char quote = inside[i++];
  std::size_t end = inside.find(quote, i);
  if (end == std::string_view::npos) return decl;
  decl.valueBegin = i;
  decl.valueEnd = end;
  decl.hasEncoding = true;
  return decl;
}

}  // namespace

void rewriteOpening(std::string& text, bool dropMark) {
  std::size_t skip = 0;
  if (dropMark && text.starts_with("\xEF\xBB\xBF")) skip = 3;
  skip += leadingSpace(std::string_view(text).substr(skip));
  if (skip) text.erase(0, skip);
  if (auto decl = findDeclaration(text); decl && decl->hasEncoding) {
    text.replace(decl->valueBegin, decl->valueEnd - decl->valueBegin, "UTF-8");
  }
}

foundation::ErrorRef decodingError(const std::string& charset) {
  return Error::make(
      Error::kFeedDomain, static_cast<long>(FeedErrorCode::cannotDecode),
      "cannot decode the feed: its text is not valid " + foundation::escapeForLog(charset, 40));
}

std::string trimCharset(std::string_view name) {
  name = foundation::trimASCIIWhitespace(name);
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

namespace {

// Checks that text is well-formed UTF-8 and, when `out` is given, copies it there in the same pass
// (one read of a large feed instead of two). What was copied before a bad byte is left as is.
bool checkUTF8(std::string_view text, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto* o = reinterpret_cast<unsigned char*>(out);
  auto take = [&](std::size_t n) {
    if (o) {
      std::memcpy(o, p, n);
      o += n;
    }
    p += n;
  };
  while (p < end) {
    // Most feed text is ASCII: move it sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (end - p >= 32) {
      __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      if (_mm_movemask_epi8(_mm_or_si128(first, second))) break;
      if (o) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), second);
        o += 32;
      }
      p += 32;
    }
    while (end - p >= 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The output has as much room left as the input, so the whole block may be stored; only
      // its ASCII prefix counts.
      if (o) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
      int high = _mm_movemask_epi8(block);
      std::size_t ascii = high ? static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high))) : 16;
      p += ascii;
      if (o) o += ascii;
      if (high) break;
    }
#endif
    // After the blocks above, p is at a byte that is not ASCII unless fewer than 16 are left.
#if defined(__SSE2__)
    while (end - p >= 8 && end - p < 16) {
#else
    while (end - p >= 8) {
#endif
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      take(8);
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      take(1);
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      take(2);
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      take(3);
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      take(4);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool copyCheckedUTF8(std::string_view text, char* out) {
  return checkUTF8(text, out);
}

bool isWellFormedUTF8(std::string_view text) {
  return checkUTF8(text, nullptr);
}

std::optional<std::string> declaredEncoding(std::string_view text) {
  auto decl = findDeclaration(text);
  if (!decl || !decl->hasEncoding) return std::nullopt;
  return std::string(text.substr(decl->valueBegin, decl->valueEnd - decl->valueBegin));
}

}  // namespace feed::detail
