/*
 * Turns a feed's HTML into paragraphs and a list of links, and puts byte counts and durations into
 * words. The HTML is read once from left to right: text between tags has its references decoded
 * and goes to a builder, while tags only steer that builder with paragraph breaks, bullets and
 * link numbers. Splitting at tags comes before decoding, so an escaped "<" can never start a tag.
 * Malformed input raises no error: an unknown reference stays as written, and a duration that does
 * not parse is handed back unchanged.
 */
#include "EpisodeText.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "feed/HTMLEntities.h"
#include "foundation/Text.h"

namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// The XML entities, and a no-break space as a plain one so that the text wraps there; the other
// HTML entities come from the feed module's table.
constexpr NamedReference kXMLReferences[] = {
    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
};

// The text of the reference at html[at] ('&'), and its length; nullopt when it is none.
std::optional<std::pair<std::string, std::size_t>> reference(std::string_view html, std::size_t at) {
  std::size_t semicolon = html.find(';', at + 1);
  // The limit keeps a bare '&' in prose from pairing with a semicolon much further on. On nullopt
  // the caller copies the '&' and carries on with the next character.
  if (semicolon == std::string_view::npos || semicolon - at > 12) return std::nullopt;
  std::string_view body = html.substr(at + 1, semicolon - at - 1);
  std::size_t length = semicolon - at + 1;
  // For "&#x41;" the body is "#x41", the digits are "41", cp becomes 4 * 16 + 1 = 65 ("A") and the
  // length is 6. The size test makes body[1] readable.
  if (body.size() >= 2 && body[0] == '#') {
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
      int digit = c >= '0' && c <= '9'          ? c - '0'
                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
      if (digit < 0) return std::nullopt;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      // Holding cp just past the last code point at every step keeps the next multiplication
      // within 32 bits, however many digits follow.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    std::string text;
    foundation::appendUTF8(text, cp);
    return std::pair{text, length};
  }
  // This table is searched first, so "nbsp" gives the plain space whatever the feed module's table
  // holds for it.
  for (const auto& named : kXMLReferences)
    if (named.name == body) return std::pair{std::string(named.text), length};
  if (std::string_view text = feed::htmlEntityText(body); !text.empty())
    return std::pair{std::string(text), length};
  return std::nullopt;
}

// Only ASCII white space counts, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass as text.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of attribute `name` in the inside of a tag ("a href='x' title=y"), references kept.
std::optional<std::string> attributeValue(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size() && !isSpace(tag[i]))
    ++i;  // the element's name
  while (i < tag.size()) {
    while (i < tag.size() && (isSpace(tag[i]) || tag[i] == '/'))
      ++i;
    std::size_t start = i;
    while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '=')
      ++i;
    std::string key;
    for (char c : tag.substr(start, i - start))
      key += lower(c);
    while (i < tag.size() && isSpace(tag[i]))
      ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && isSpace(tag[i]))
        ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char quote = tag[i++];
        std::size_t end = tag.find(quote, i);
        // A quote that is never closed takes the rest of the tag as its value.
        if (end == std::string_view::npos) end = tag.size();
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        // An unquoted value ends only at white space, so the slashes of a URL stay in it.
        std::size_t end = i;
        while (end < tag.size() && !isSpace(tag[end]))
          ++end;
        value = tag.substr(i, end - i);
        i = end;
      }
    }
    // Keys are folded to lower case, so `name` must be given in lower case. The first match wins,
    // and an attribute without a value gives an empty string, not nullopt.
    if (key == name) return value;
    if (i == start) ++i;
  }
  return std::nullopt;
}

// Collects text into paragraphs, one space between words.
class TextBuilder {
 public:
  void text(std::string_view chunk) {
    for (char c : chunk) {
      if (isSpace(c)) {
        // A space is only noted here and written before the next visible character, so " a  b "
        // becomes "a b" with nothing at either end.
        pendingSpace_ = !current_.empty();
        continue;
      }
      if (pendingSpace_) current_ += ' ';
      pendingSpace_ = false;
      current_ += c;
    }
  }
  // Text that is one word with what comes before it (a reference inside a word).
  void word(const std::string& chunk) {
    if (chunk == " ") {
      pendingSpace_ = !current_.empty();
      return;
    }
    text(chunk);
  }
  void breakParagraph() {
    // Empty paragraphs are never stored, so "</p><p>" makes one break, not two.
    if (!current_.empty()) paragraphs_.push_back(std::move(current_));
    current_.clear();
    pendingSpace_ = false;
  }
  std::vector<std::string> finish() {
    breakParagraph();
    return std::move(paragraphs_);
  }

 private:
  std::vector<std::string> paragraphs_;
  std::string current_;
  bool pendingSpace_ = false;
};

bool isBlockElement(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "br", "div", "li", "ul", "ol",         "h1",  "h2",
                                                 "h3", "h4", "h5",  "h6", "tr", "blockquote", "pre", "hr"};
  for (auto block : kBlocks)
    if (block == name) return true;
  return false;
}

// Text between tags with its references decoded.
std::string decodeReferences(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (auto decoded = reference(text, i)) {
        out += decoded->first;
        // Stops on the semicolon, and the loop's ++i steps past it. Decoded text is not read
        // again: "&amp;lt;" gives "&lt;", not "<".
        i += decoded->second - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

PlainText plainTextFromHTML(std::string_view html) {
  PlainText result;
  TextBuilder builder;
  std::optional<std::string> openLink;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    std::string_view chunk = html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
    builder.text(decodeReferences(chunk));
    if (lt == std::string_view::npos) break;
    // A '<' that starts no tag ("a < b") is text.
    if (lt + 1 >= html.size() || !(std::isalpha(static_cast<unsigned char>(html[lt + 1])) ||
                                   html[lt + 1] == '/' || html[lt + 1] == '!')) {
      builder.text("<");
      i = lt + 1;
      continue;
    }
    if (html.substr(lt, 4) == "<!--") {
      std::size_t end = html.find("-->", lt + 4);
      // A comment that is never closed swallows the rest of the text.
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string_view inside = html.substr(lt + 1, gt - lt - 1);
    bool closing = !inside.empty() && inside[0] == '/';
    std::string name;
    // Stopping at '/' makes "br/" read as "br".
    for (std::size_t k = closing ? 1 : 0; k < inside.size() && !isSpace(inside[k]) && inside[k] != '/'; ++k)
      name += lower(inside[k]);
    i = gt + 1;
    if (!closing && (name == "script" || name == "style")) {
      // The end tag is matched without its '>' and in any case, so "</SCRIPT >" ends the element
      // too. Until then a '<' in the content is skipped; with no end tag, the rest is dropped.
      std::string endTag = "</" + name;
      std::size_t end = i;
      for (; end < html.size(); ++end)
        if (html[end] == '<' && end + endTag.size() <= html.size()) {
          std::string candidate;
          for (char c : html.substr(end, endTag.size()))
            candidate += lower(c);
          if (candidate == endTag) break;
        }
      std::size_t close = html.find('>', end);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (name == "a") {
      if (!closing) {
        // An anchor without an href clears the slot, so its closing tag adds no link and no
        // number.
        openLink = attributeValue(inside, "href");
        if (openLink) *openLink = decodeReferences(*openLink);
        if (openLink && openLink->empty()) openLink.reset();
      } else if (openLink) {
        // The link is stored before the number is written, so the list's size is its number,
        // counted from 1.
        result.links.push_back(std::move(*openLink));
        builder.word(" ");
        builder.text("[" + std::to_string(result.links.size()) + "]");
        openLink.reset();
      }
      continue;
    }
    // Inline elements (b, i, span, img) leave the words as they stand.
    if (isBlockElement(name)) {
      builder.breakParagraph();
      if (name == "li" && !closing) builder.text("\u2022 ");
    }
  }
  if (openLink) result.links.push_back(std::move(*openLink));
  result.paragraphs = builder.finish();
  return result;
}

std::string byteCountText(std::int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Values here are at least 1000, so the loop runs at least once and `unit` is a valid index
  // afterwards. It stops at TB, however large the value.
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::optional<std::int64_t> durationSeconds(std::string_view duration) {
  // Up to three groups of digits separated by ':'.
  std::int64_t parts[3] = {0, 0, 0};
  int count = 0;
  std::int64_t current = 0;
  bool digits = false;
  for (char c : duration) {
    if (c >= '0' && c <= '9') {
      // Checked before the multiplication, this holds a group to about 100 million, so the sum
      // below cannot overflow.
      if (current > 10'000'000) return std::nullopt;
      current = current * 10 + (c - '0');
      digits = true;
    } else if (c == ':' && digits && count < 2) {
      parts[count++] = current;
      current = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text and a trailing colon, as in "1:".
  if (!digits) return std::nullopt;
  parts[count++] = current;
  std::int64_t seconds = 0;
  // "1:02:03" runs 1, 62, 3723. Groups may exceed 59, so "62:03" gives 3723 as well.
  for (int k = 0; k < count; ++k)
    seconds = seconds * 60 + parts[k];
  return seconds;
}

std::string durationText(std::string_view duration) {
  auto parsed = durationSeconds(duration);
  if (!parsed) return std::string(duration);
  std::int64_t seconds = *parsed;
  char text[48];
  // 3723 becomes "1:02:03" and 59 becomes "0:59"; the hours appear only from 3600 up.
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}
