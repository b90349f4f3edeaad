#include "feed/detail/EnclosureURL.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <optional>

#include "foundation/URL.h"

namespace feed::detail {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void appendEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

// Where the authority (the host, which alone may hold '[' and ']') ends, or 0 when there is none.
std::size_t endOfAuthority(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return 0;
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

// How many leading bytes are plain, in whole blocks of 16 (the last one may overlap the one
// before it); the byte loop after it finds the exact end. Plain are the bytes from '!' to '~'
// but the URL's excluded characters and the four whose place decides: the same set as the table
// in encodedEnclosureURL.
std::size_t plainBlocks(std::string_view raw) {
#if defined(__SSE2__)
  static constexpr char kNotPlain[] = {'"', '#', '%', '<', '>', '[', '\\', ']', '^', '`', '{', '|', '}'};
  auto blockIsPlain = [](const char* at) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed: the bytes from 0x80 up are below '!' too.
    __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8('!')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f)));
    for (char c : kNotPlain)
      bad = _mm_or_si128(bad, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
    return _mm_movemask_epi8(bad) == 0;
  };
  std::size_t at = 0;
  for (; at + 16 <= raw.size(); at += 16)
    if (!blockIsPlain(raw.data() + at)) return at;
  if (at < raw.size() && raw.size() >= 16 && blockIsPlain(raw.data() + raw.size() - 16)) return raw.size();
  return at;
#else
  (void)raw;
  return 0;
#endif
}

}  // namespace

std::string encodedEnclosureURL(std::string_view raw) {
  // The bytes a URL holds as they are, whatever surrounds them: every URL character but the
  // four whose place decides ('%', '#', '[', ']'). Nearly every address is only these.
  static const std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0; byte < 256; ++byte) {
      char c = static_cast<char>(byte);
      plain[static_cast<std::size_t>(byte)] =
          foundation::isURLCharacter(c) && c != '%' && c != '#' && c != '[' && c != ']';
    }
    return plain;
  }();
  while (!raw.empty() && isWhiteSpace(raw.front()))
    raw.remove_prefix(1);
  while (!raw.empty() && isWhiteSpace(raw.back()))
    raw.remove_suffix(1);
  // The common case on its own: an address that needs nothing is copied whole.
  std::size_t plainEnd = plainBlocks(raw);
  while (plainEnd < raw.size() && kPlain[static_cast<unsigned char>(raw[plainEnd])])
    ++plainEnd;
  if (plainEnd == raw.size()) return std::string(raw);
  std::string out;
  std::size_t kept = 0;  // raw[kept, i) is still to be copied as it is
  std::optional<std::size_t> authorityEnd;
  bool fragment = false;
  for (std::size_t i = plainEnd; i < raw.size(); ++i) {
    char c = raw[i];
    if (kPlain[static_cast<unsigned char>(c)]) continue;
    bool keep = false;
    if (c == '%') {
      keep = i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2]);
    } else if (c == '[' || c == ']') {
      if (!authorityEnd) authorityEnd = endOfAuthority(raw);
      keep = i < *authorityEnd;
    } else if (c == '#') {
      keep = !fragment;
      fragment = true;
    }
    if (keep) continue;
    if (out.empty()) out.reserve(raw.size() + 8);
    out.append(raw.substr(kept, i - kept));
    appendEscape(out, static_cast<unsigned char>(c));
    kept = i + 1;
  }
  if (kept == 0) return std::string(raw);
  out.append(raw.substr(kept));
  return out;
}

}  // namespace feed::detail
