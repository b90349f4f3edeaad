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

// Text that is UTF-8 already: leading white space dropped, the declaration rewritten into `head`,
// the rest borrowed.
FeedText fromUTF8(std::string_view text) {
  text.remove_prefix(leadingSpace(text));
  FeedText result;
  auto decl = findDeclaration(text);
  if (decl && decl->hasEncoding) {
    result.head.reserve(decl->end + 8);
    result.head.append(text.substr(0, decl->valueBegin));
    result.head.append("UTF-8");
    result.head.append(text.substr(decl->valueEnd, decl->end - decl->valueEnd));
    text.remove_prefix(decl->end);
  }
  result.borrowed = text;
  return result;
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

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

enum class Conversion { done, unknownCharset, invalidBytes };

// Converts `bytes` from `charset` to UTF-8 a chunk at a time and hands every piece of the result
// to `sink`, so that the converted text is never held whole here. ISO Latin-1 is read without
// iconv. The opening is held back until its first kOpeningBytes are known, for rewriteOpening().
template <class Sink>
Conversion convertInChunks(std::string_view bytes, const std::string& charset, Sink&& sink) {
  // Enough for a declaration (it is looked for in the first 1024 bytes) after a byte-order mark.
  constexpr std::size_t kOpeningBytes = 1024 + 3;
  std::string opening;
  bool openingDone = false;
  auto emit = [&](const char* data, std::size_t size, bool end) {
    if (openingDone) {
      if (size) sink(std::string_view(data, size));
      return;
    }
    opening.append(data, size);
    // White space before the first character counts for nothing: drop it as it comes, so that
    // any amount of it is never held.
    std::size_t mark = opening.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t space = leadingSpace(std::string_view(opening).substr(mark));
    if (space && mark + space == opening.size()) opening.resize(mark);
    if (opening.size() - mark < kOpeningBytes && !end) return;
    rewriteOpening(opening);
    openingDone = true;
    if (!opening.empty()) sink(std::string_view(opening));
    std::string().swap(opening);
  };
  std::unique_ptr<char[]> out(new char[kChunkBytes]);
  if (charset == kLatin1) {
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t n = std::min(bytes.size() - at, kChunkBytes / 2);
      char* p = out.get();
      for (unsigned char c : bytes.substr(at, n)) {
        if (c < 0x80) {
          *p++ = static_cast<char>(c);
        } else {
          *p++ = static_cast<char>(0xC0 | (c >> 6));
          *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      emit(out.get(), static_cast<std::size_t>(p - out.get()), false);
      at += n;
    }
    emit(nullptr, 0, true);
    return Conversion::done;
  }
  if (!isPlainCharsetName(charset)) return Conversion::unknownCharset;
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return Conversion::unknownCharset;
  std::unique_ptr<void, IconvCloser> cd(raw);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  bool flushed = false;
  while (!flushed) {
    char* outPtr = out.get();
    std::size_t outLeft = kChunkBytes;
    // Once the input is used up, a last call writes what a stateful encoding still holds.
    std::size_t result = inLeft ? iconv(raw, &in, &inLeft, &outPtr, &outLeft)
                                : iconv(raw, nullptr, nullptr, &outPtr, &outLeft);
    int failure = result == static_cast<std::size_t>(-1) ? errno : 0;
    emit(out.get(), static_cast<std::size_t>(outPtr - out.get()), false);
    if (failure && failure != E2BIG) return Conversion::invalidBytes;  // EILSEQ, or EINVAL for a cut end
    if (!failure && inLeft == 0 && result != static_cast<std::size_t>(-1)) flushed = outPtr == out.get();
  }
  emit(nullptr, 0, true);
  return Conversion::done;
}

// Text in another character set, converted only when it is copied. The conversion runs once
// here to check the bytes and learn the converted size.
std::optional<FeedText> convertedText(std::string_view bytes, const std::string& charset,
                                      Conversion& outcome) {
  std::size_t size = 0;
  outcome = convertInChunks(bytes, charset, [&](std::string_view piece) { size += piece.size(); });
  if (outcome != Conversion::done) return std::nullopt;
  FeedText text;
  text.convertFrom = charset;
  text.original = bytes;
  text.convertedSize = size;
  return text;
}

}  // namespace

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

bool FeedText::copyTo(char* destination) const {
  if (!convertFrom.empty()) {
    char* out = destination;
    convertInChunks(original, convertFrom, [&](std::string_view piece) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    });
    return true;
  }
  std::memcpy(destination, head.data(), head.size());
  std::string_view rest = body();
  if (checkedUTF8) return checkUTF8(rest, destination + head.size());
  if (!rest.empty()) std::memcpy(destination + head.size(), rest.data(), rest.size());
  return true;
}

FeedText FeedText::latin1Fallback() const {
  Conversion outcome;
  FeedText text = *convertedText(original, kLatin1, outcome);
  // The conversion reads `original` when it is copied: the bytes it views go along with it.
  text.source = source;
  return text;
}

std::string FeedText::str() const {
  std::string text(size(), '\0');
  if (!copyTo(text.data())) return latin1Fallback().str();
  return text;
}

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

foundation::Result<FeedText> decodeFeedText(std::string_view bytes,
                                            const std::optional<std::string>& httpCharset) {
  auto startsWith = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  Conversion outcome = Conversion::done;

  if (httpCharset) {
    std::string charset = trimCharset(*httpCharset);
    if (isUTF8CharsetName(charset)) {
      // Invalid bytes are left for the XML reader, which reports where they are.
      if (startsWith("\xEF\xBB\xBF")) bytes.remove_prefix(3);
      return fromUTF8(bytes);
    }
    if (!charset.empty()) {
      auto converted = convertedText(bytes, charset, outcome);
      switch (outcome) {
        case Conversion::done:
          return std::move(*converted);
        case Conversion::invalidBytes:
          return decodingError(charset);
        case Conversion::unknownCharset:
          break;  // a charset nobody knows says nothing: look at the bytes instead
      }
    }
  }

  struct Mark {
    std::string_view bytes;
    const char* charset;
    bool strip;
  };
  using namespace std::string_view_literals;
  const Mark marks[] = {
      {"\xEF\xBB\xBF"sv, "UTF-8", true},         {"\x00\x00\xFE\xFF"sv, "UTF-32BE", true},
      {"\xFF\xFE\x00\x00"sv, "UTF-32LE", true},  {"\xFE\xFF"sv, "UTF-16BE", true},
      {"\xFF\xFE"sv, "UTF-16LE", true},          {"\x3C\x00\x3F\x00"sv, "UTF-16LE", false},
      {"\x00\x3C\x00\x3F"sv, "UTF-16BE", false},
  };
  for (const auto& mark : marks) {
    if (!startsWith(mark.bytes)) continue;
    std::string_view rest = mark.strip ? bytes.substr(mark.bytes.size()) : bytes;
    if (std::string_view(mark.charset) == "UTF-8") return fromUTF8(rest);
    auto converted = convertedText(rest, mark.charset, outcome);
    if (!converted) return decodingError(mark.charset);
    return std::move(*converted);
  }

  std::string_view trimmed = bytes.substr(leadingSpace(bytes));
  if (auto declared = declaredEncoding(trimmed);
      declared && !isUTF8CharsetName(*declared) && !isWideCharsetName(*declared)) {
    if (auto converted = convertedText(bytes, *declared, outcome)) return std::move(*converted);
  }
  // Whether the bytes are UTF-8 is found out while they are copied for the XML reader; when they
  // are not, the reader asks for the Latin-1 reading instead.
  FeedText text = fromUTF8(bytes);
  text.checkedUTF8 = true;
  text.original = bytes;
  return text;
}

}  // namespace feed::detail
