/*
 * Turns UTF-8 text into display cells that fit a number of columns. Text passes through one
 * pipeline: decode reads a code point, inertForm replaces what a terminal would act on,
 * codePointWidth measures the result, and forEachCell gathers each base character with its
 * combining marks into a cell. The layout and width functions differ only in what their visitor
 * does with those cells and when it stops. No state is kept between calls.
 */
#include "ui/TextLayout.h"

#include <algorithm>
#include <iterator>

namespace ui {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that take two columns: East Asian wide and fullwidth forms, and emoji presented
// as pictures.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Marks that combine with the character before them and take no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200D},
    {0x2060, 0x2060}, {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
};

// Binary search, so the tables must stay sorted by first code point and free of overlaps. The
// search finds the first range starting after c, and the one before it is the only candidate. For
// U+2616 that is 2614-2615, whose end is too low, so the answer is false.
bool inRanges(char32_t c, const Range* begin, const Range* end) {
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  // Below the first range there is no earlier entry to step back to.
  if (it == begin) return false;
  --it;
  return c >= it->first && c <= it->last;
}

bool isZeroWidth(char32_t c) {
  return inRanges(c, std::begin(kZeroWidth), std::end(kZeroWidth));
}

// Characters that reorder or hide text, or break lines, where the terminal would act on them.
bool isFormatControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || (c >= 0xFFF9 && c <= 0xFFFB);
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; an invalid sequence gives U+FFFD for one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. Anything lower is an overlong form, such
  // as C0 AF for "/", and is rejected below.
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text. Only the lead byte is consumed, so a final E2 82
  // gives two replacement characters.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    // Stepping past just the lead byte lets the byte that broke the sequence be decoded afresh, so
    // a plain letter after a stray lead byte is kept.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not valid in UTF-8 even when the bytes are well
  // formed.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

// The reverse of decode for valid code points. It does no checking itself: U+20AC becomes E2 82
// AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Walks the text as display cells; `visit` returns false to stop.
template <class Visit>
void forEachCell(std::string_view utf8, Visit&& visit) {
  std::size_t i = 0;
  TextCell pending;
  bool havePending = false;
  while (i < utf8.size()) {
    char32_t cp = decode(utf8, i);
    std::u32string form = TextLayout::inertForm(cp);
    for (char32_t c : form) {
      int width = TextLayout::codePointWidth(c);
      if (width == 0) {
        if (!havePending) {
          // A mark with nothing before it is given a space to sit on, so each cell has a width of
          // at least 1.
          pending = TextCell{" ", 1};
          havePending = true;
        }
        appendUTF8(pending.text, c);
        continue;
      }
      if (havePending && !visit(pending)) return;
      pending = TextCell{{}, width};
      appendUTF8(pending.text, c);
      havePending = true;
    }
  }
  // The last cell has no following character to push it out. A visitor that stopped early has
  // already returned and does not get here.
  if (havePending) visit(pending);
}

const TextCell kEllipsis{"\xE2\x80\xA6", 1};

}  // namespace

int TextLayout::codePointWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;  // shown as placeholders
  // Tested before the wide table because the two overlap: U+3099 and U+1F3FB lie inside wide
  // ranges but combine with the character before them.
  if (isZeroWidth(c)) return 0;
  if (inRanges(c, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

std::u32string TextLayout::inertForm(char32_t c) {
  // Adds the code to the start of the block: Esc, 0x1B, becomes U+241B, and a line feed, 0x0A,
  // becomes U+240A.
  if (c < 0x20) return std::u32string(1, 0x2400 + c);  // the Control Pictures block: ␀ … ␟, ␛ for Esc
  if (c == 0x7F) return std::u32string(1, 0x2421);     // ␡
  if (c >= 0x80 && c < 0xA0) return std::u32string(1, kReplacement);
  if (isFormatControl(c)) return std::u32string(1, kReplacement);
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return std::u32string(1, kReplacement);  // private use
  return std::u32string(1, c);
}

// A width of zero or less gives no cells, not even the ellipsis. Text that exactly fills the width
// is left uncut, since only a cell that would overflow sets cut.
std::vector<TextCell> TextLayout::layoutLine(std::string_view utf8, int maxColumns) {
  std::vector<TextCell> cells;
  if (maxColumns <= 0) return cells;
  int used = 0;
  bool cut = false;
  forEachCell(utf8, [&](const TextCell& cell) {
    if (used + cell.width > maxColumns) {
      cut = true;
      return false;
    }
    cells.push_back(cell);
    used += cell.width;
    return true;
  });
  if (cut) {
    // Makes room for the one-column ellipsis. "abcdef" in 5 columns drops "e" and gives "abcd…".
    // Three wide characters in 4 columns keep one, giving 3 columns in all, so a cut line can be
    // narrower than asked.
    while (!cells.empty() && used + 1 > maxColumns) {
      used -= cells.back().width;
      cells.pop_back();
    }
    cells.push_back(kEllipsis);
  }
  return cells;
}

// Reads the whole text, since whether to cut depends on the total width, so the cost grows with
// the text's length.
std::vector<TextCell> TextLayout::layoutTail(std::string_view utf8, int maxColumns) {
  std::vector<TextCell> all;
  if (maxColumns <= 0) return all;
  int total = 0;
  forEachCell(utf8, [&](const TextCell& cell) {
    all.push_back(cell);
    total += cell.width;
    return true;
  });
  if (total <= maxColumns) return all;
  std::vector<TextCell> tail;
  int used = 1;  // the ellipsis
  // Collects cells from the end and stops at the first that does not fit, which keeps the tail
  // unbroken. "abcdef" in 4 columns takes f, e and d, then gives "…def" once reversed.
  for (auto it = all.rbegin(); it != all.rend() && used + it->width <= maxColumns; ++it) {
    tail.push_back(*it);
    used += it->width;
  }
  tail.push_back(kEllipsis);
  std::reverse(tail.begin(), tail.end());
  return tail;
}

std::string TextLayout::fitLine(std::string_view utf8, int maxColumns) {
  std::string out;
  for (const auto& cell : layoutLine(utf8, maxColumns))
    out += cell.text;
  return out;
}

// Has no column limit, so it walks the text to its end. Empty text gives 0.
int TextLayout::displayWidth(std::string_view utf8) {
  int total = 0;
  forEachCell(utf8, [&](const TextCell& cell) {
    total += cell.width;
    return true;
  });
  return total;
}

}  // namespace ui
