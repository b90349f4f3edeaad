#include "feed/detail/EnclosureURL.h"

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

}  // namespace

std::string encodedEnclosureURL(std::string_view raw) {
  while (!raw.empty() && isWhiteSpace(raw.front()))
    raw.remove_prefix(1);
  while (!raw.empty() && isWhiteSpace(raw.back()))
    raw.remove_suffix(1);
  const std::size_t authorityEnd = endOfAuthority(raw);
  std::string out;
  out.reserve(raw.size());
  bool fragment = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool keep = foundation::isURLCharacter(c);
    if (c == '%') keep = i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2]);
    if (c == '[' || c == ']') keep = i < authorityEnd;
    if (c == '#') {
      keep = !fragment;
      fragment = true;
    }
    if (keep)
      out += c;
    else
      appendEscape(out, static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace feed::detail
