/*
 * Scans feed text left to right and passes it on in pieces, some copied from the source and some
 * put in place of a reference. One template does the scan, and its two callers differ only in what
 * they do with a piece: the first adds up sizes, the second copies bytes. The measuring call comes
 * first, because the copying one writes without a bound. Both need the same text and the same
 * answers from `declared`, or size and output disagree.
 */
#include "feed/detail/FeedRecovery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "feed/HTMLEntities.h"

namespace feed::detail {
namespace {

// Looser than XML's rule for names: a digit may come first, and every byte from 0x80 up counts, so
// multi-byte UTF-8 letters stay whole.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || c >= 0x80;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of a well-formed character reference at text[i] ("&#123;", "&#x1F;"), or 0.
std::size_t characterReference(std::string_view text, std::size_t i) {
  // The caller has seen "&#" at i. For "&#x1F;" the digits start at 3, j stops at 5 and the result
  // is 6. Only a lowercase x marks hex, as in XML, so "&#X1F;" gives 0.
  std::size_t j = i + 2;
  bool hex = j < text.size() && text[j] == 'x';
  if (hex) ++j;
  std::size_t digits = j;
  while (j < text.size() && (hex ? isHexDigit(text[j]) : (text[j] >= '0' && text[j] <= '9')))
    ++j;
  if (j == digits || j >= text.size() || text[j] != ';') return 0;
  return j + 1 - i;
}

// These must stay references: putting the character in place of "&lt;" would open a tag.
bool isXMLEntity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Walks the text and hands every piece of the rewrite to `emit`; returns where the first change is.
template <class Emit>
std::size_t rewrite(std::string_view text, const DeclaredEntity& declared, Emit&& emit) {
  std::size_t firstChange = std::string_view::npos;
  std::size_t copied = 0;  // text before this has been emitted
  // Calls must come in rising order of `at`. For "Q&A" this emits "Q" and "&amp;" and sets
  // `copied` to 2; the final emit adds "A".
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    emit(text.substr(copied, at - copied));
    emit(with);
    copied = at + length;
    if (firstChange == std::string_view::npos) firstChange = at;
  };
  // Skips from `from` to the end of `terminator`, or to the end of the text.
  auto skipPast = [&](std::size_t from, std::string_view terminator) {
    std::size_t end = text.find(terminator, from);
    return end == std::string_view::npos ? text.size() : end + terminator.size();
  };
  std::size_t i = 0;
  std::size_t open = text.find("<!");
  std::size_t pi = text.find("<?");
  while (i < text.size()) {
    const char* hit = static_cast<const char*>(std::memchr(text.data() + i, '&', text.size() - i));
    std::size_t amp = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
    // Markup whose inside is not parsed for references may start before the next "&".
    if (open < i) open = text.find("<!", i);
    // A position not below i is still good, and npos is never below i, so an absent marker is
    // searched for only once.
    if (pi < i) pi = text.find("<?", i);
    std::size_t markup = std::min(open, pi);
    if (markup < amp) {
      std::string_view rest = text.substr(markup);
      if (rest.starts_with("<!--")) {
        i = skipPast(markup + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        i = skipPast(markup + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        i = skipPast(markup + 2, "?>");
      } else if (rest.starts_with("<!DOCTYPE")) {
        std::size_t close = text.find('>', markup);
        std::size_t subset = text.find('[', markup);
        i = close == std::string_view::npos ? text.size() : close + 1;
        // A "[" before the first ">" opens the internal subset, whose declarations contain ">"
        // themselves, so that first ">" is not the end.
        if (subset < close) {
          // The internal subset ends at "]" and optional white space before ">".
          std::size_t end = subset;
          for (;;) {
            end = text.find(']', end + 1);
            if (end == std::string_view::npos) break;
            std::size_t k = end + 1;
            while (k < text.size() &&
                   (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r'))
              ++k;
            if (k < text.size() && text[k] == '>') break;
          }
          i = end == std::string_view::npos ? text.size() : end + 1;
        }
      } else {
        i = markup + 2;
      }
      continue;
    }
    if (amp == text.size()) break;
    std::size_t nameEnd = amp + 1;
    if (nameEnd < text.size() && text[nameEnd] == '#') {
      std::size_t length = characterReference(text, amp);
      if (length == 0) replace(amp, 1, "&amp;");
      i = length ? amp + length : amp + 1;
      continue;
    }
    // The bound stops a name at 64 bytes, so a stray "&" cannot start a long scan.
    while (nameEnd < text.size() && nameEnd - amp <= 64 &&
           isNameByte(static_cast<unsigned char>(text[nameEnd])))
      ++nameEnd;
    if (nameEnd == amp + 1 || nameEnd >= text.size() || text[nameEnd] != ';') {
      replace(amp, 1, "&amp;");
      i = amp + 1;
      continue;
    }
    std::string_view name = text.substr(amp + 1, nameEnd - amp - 1);
    if (!isXMLEntity(name) && !declared(name)) {
      if (std::string_view character = htmlEntityText(name); !character.empty())
        replace(amp, nameEnd + 1 - amp, character);
    }
    i = nameEnd + 1;
  }
  // With no change, this is the whole text.
  emit(text.substr(copied));
  return firstChange;
}

}  // namespace

AmpersandRecovery measureAmpersandRecovery(std::string_view text, const DeclaredEntity& declared) {
  AmpersandRecovery result;
  result.firstChange = rewrite(text, declared, [&](std::string_view piece) { result.size += piece.size(); });
  return result;
}

void recoverAmpersands(std::string_view text, const DeclaredEntity& declared, char* out) {
  rewrite(text, declared, [&](std::string_view piece) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (piece.empty()) return;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
}

}  // namespace feed::detail
