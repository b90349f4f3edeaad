#include "feed/OPML.h"

#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <utility>

#include "feed/FeedParser.h"
#include "feed/detail/FeedDecoder.h"
#include "feed/detail/FeedText.h"
#include "feed/detail/XMLParser.h"
#include "foundation/Text.h"
#include "foundation/URL.h"
#include "http/URLRules.h"

namespace feed {

namespace {

using foundation::Error;
using foundation::ErrorRef;

bool isSpaceCharacter(std::uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x0B || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// C0 and C1 controls and DEL, which a terminal would act on, and the two code points XML cannot
// hold at all.
bool isDroppedCharacter(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

// A name or address as both directions keep it: white space runs one space, trimmed, controls
// dropped, bytes that are not UTF-8 as U+FFFD. The reader and the writer apply the same rule, so
// that what one writes the other reads back unchanged.
std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = 0;
    std::size_t length = foundation::utf8SequenceLength(text, i, &c);
    if (length == 0) {
      c = 0xFFFD;
      length = 1;
    }
    std::string_view sequence = text.substr(i, length);
    i += length;
    if (isSpaceCharacter(c)) {
      pendingSpace = true;
      continue;
    }
    if (isDroppedCharacter(c)) continue;
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    if (c == 0xFFFD)
      foundation::appendUTF8(out, c);
    else
      out += sequence;
  }
  return out;
}

// A podcast's web page is only a link: one that is no http or https URL is left out, not refused.
std::optional<std::string> webPageURL(std::string_view text) {
  std::string cleaned = cleanText(text);
  auto url = foundation::URL::URLWithString(cleaned);
  if (!url || !http::isLoadableURL(*url, http::HostRule::required)) return std::nullopt;
  return cleaned;
}

// Title and text each filled from the other when empty (the writer and the reader agree on it).
std::pair<std::string, std::string> names(std::string_view title, std::string_view text) {
  std::string t = cleanText(title);
  std::string x = cleanText(text);
  if (t.empty()) t = x;
  if (x.empty()) x = t;
  return {std::move(t), std::move(x)};
}

// Every part foundation::URL::isEqual compares, so that equal URLs meet in one bucket.
std::string equalityKey(const foundation::URL& url) {
  std::string key = url.scheme();
  key += url.hasAuthority() ? "|a|" : "|-|";
  key += url.user() + "|" + url.password() + "|" + url.host() + "|";
  if (url.port()) key += std::to_string(*url.port());
  key += "|" + url.percentEncodedPath();
  key += url.query() ? "|?" + *url.query() : "|";
  key += url.fragment() ? "|#" + *url.fragment() : "|";
  return key;
}

const char* attribute(const XML_Char** attributes, std::string_view name) {
  for (const XML_Char** a = attributes; a[0]; a += 2) {
    // Some clients write the names in another case (`xmlurl`).
    if (foundation::equalsIgnoreCaseASCII(a[0], name)) return a[1];
  }
  return nullptr;
}

bool hasText(const char* value) {
  return value && !foundation::trimASCIIWhitespace(value).empty();
}

struct Reader {
  detail::XMLParserPtr parser;
  int depth = 0;
  int bodyDepth = 0;  // the depth of <body> while inside it, else 0
  bool sawRoot = false;
  std::size_t outlineCount = 0;
  std::vector<OPMLOutline> outlines;
  std::unordered_map<std::string, std::vector<std::size_t>> seen;  // equalityKey → outlines
  std::vector<foundation::URLRef> urls;                            // parallel to outlines
  ErrorRef error;

  std::string line() const { return std::to_string(XML_GetCurrentLineNumber(parser.get())); }

  void fail(ErrorRef cause) {
    if (error) return;
    error = std::move(cause);
    XML_StopParser(parser.get(), XML_FALSE);
  }
  void fail(FeedErrorCode code, std::string description) { fail(feedError(code, std::move(description))); }

  void start(const char* name, const XML_Char** attributes) {
    if (depth >= detail::kMaxDepth) {
      fail(FeedErrorCode::limitExceeded, "elements nested deeper than " + std::to_string(detail::kMaxDepth) +
                                             " levels (line " + line() + ")");
      return;
    }
    ++depth;
    std::string_view element = name;
    if (depth == 1) {
      sawRoot = true;
      if (element != "opml")
        fail(FeedErrorCode::notAFeed,
             "not an OPML file: root element <" + foundation::escapeForLog(element, 64) + ">");
      return;
    }
    if (depth == 2 && element == "body") bodyDepth = depth;
    if (bodyDepth && element == "outline") outline(attributes);
  }

  void end() {
    if (depth == bodyDepth) bodyDepth = 0;
    --depth;
  }

  void outline(const XML_Char** attributes) {
    if (++outlineCount > kMaxOPMLOutlines) {
      fail(FeedErrorCode::limitExceeded, "more than " + std::to_string(kMaxOPMLOutlines) +
                                             " outlines in the OPML file (line " + line() + ")");
      return;
    }
    const char* address = attribute(attributes, "xmlUrl");
    if (!hasText(address)) address = attribute(attributes, "url");
    if (!hasText(address)) return;  // a category, or a link that names no feed
    const char* title = attribute(attributes, "title");
    const char* text = attribute(attributes, "text");
    auto [name, description] = names(title ? title : "", text ? text : "");

    std::string written(foundation::trimASCIIWhitespace(address));
    auto url = foundation::URL::URLWithString(written);
    auto loaded = url ? feedLoadURL(*url) : nullptr;
    if (!loaded || !http::isLoadableURL(*loaded, http::HostRule::required)) {
      std::string what = !loaded ? "is not a well-formed URL" : "is not an http or https URL";
      fail(Error::make(Error::kURLDomain, !loaded ? Error::badURL : Error::unsupportedURL,
                       "the outline at line " + line() + " (\"" + foundation::escapeForLog(name, 80) +
                           "\"): its feed address \"" + foundation::escapeForLog(written, 200) + "\" " +
                           what));
      return;
    }
    auto& bucket = seen[equalityKey(*loaded)];
    for (std::size_t index : bucket) {
      if (urls[index]->isEqual(*loaded)) return;  // the same feed again: the first stands
    }
    bucket.push_back(outlines.size());
    const char* page = attribute(attributes, "htmlUrl");
    outlines.push_back({loaded->absoluteString(), std::move(name), std::move(description),
                        page ? webPageURL(page) : std::nullopt});
    urls.push_back(std::move(loaded));
  }

  // Nothing is thrown through expat: allocation failure ends the read as a failure.
  template <class Step>
  static void guarded(void* data, Step&& step) {
    auto* self = static_cast<Reader*>(data);
    if (self->error) return;
    try {
      step(*self);
    } catch (const std::bad_alloc&) {
      self->fail(FeedErrorCode::limitExceeded, "out of memory");
    }
  }
  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](Reader& self) { self.start(name, attributes); });
  }
  static void onEnd(void* data, const XML_Char*) {
    guarded(data, [](Reader& self) { self.end(); });
  }
  // A subscription list has no use for declarations: every entity (so every expansion attack)
  // and attribute default is refused where it is declared.
  static void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
    guarded(data, [](Reader& self) {
      self.fail(FeedErrorCode::forbiddenMarkup,
                "entity declarations are not allowed in OPML (line " + self.line() + ")");
    });
  }
  static void onAttributeListDeclaration(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                         const XML_Char*, int) {
    guarded(data, [](Reader& self) {
      self.fail(FeedErrorCode::forbiddenMarkup,
                "attribute list declarations are not allowed in OPML (line " + self.line() + ")");
    });
  }
};

foundation::Result<std::vector<OPMLOutline>> parse(const std::string& text) {
  Reader reader;
  reader.parser = detail::makeHardenedXMLParser();
  XML_Parser p = reader.parser.get();
  if (!p) return feedError(FeedErrorCode::limitExceeded, "out of memory");
  XML_SetUserData(p, &reader);
  XML_SetElementHandler(p, &Reader::onStart, &Reader::onEnd);
  XML_SetEntityDeclHandler(p, &Reader::onEntityDeclaration);
  XML_SetAttlistDeclHandler(p, &Reader::onAttributeListDeclaration);
  // One final call: the size is bounded far below what an int holds.
  XML_Status status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (reader.error) return reader.error;
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(p);
    std::string message = XML_ErrorString(code) ? XML_ErrorString(code) : "unknown error";
    std::string line = reader.line();
    if (!reader.sawRoot) return feedError(FeedErrorCode::notXML, "not XML: " + message + " at line " + line);
    return feedError(FeedErrorCode::xmlError, "XML error at line " + line + ": " + message);
  }
  return std::move(reader.outlines);
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += foundation::xmlEscaped(value);
  out += '"';
}

// "Mon, 04 Jan 2027 16:47:08 GMT"
std::string rfc822(foundation::Date date) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = date.utcComponents();
  std::int64_t days =
      foundation::daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  std::int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  return text;
}

}  // namespace

foundation::Result<std::vector<OPMLOutline>> readOPML(std::string_view bytes) {
  if (bytes.empty()) return feedError(FeedErrorCode::noData, "the OPML file is empty");
  if (bytes.size() > kMaxOPMLBytes)
    return feedError(FeedErrorCode::limitExceeded, "the OPML file is over " +
                                                       std::to_string(kMaxOPMLBytes >> 20) + " MiB (" +
                                                       std::to_string(bytes.size()) + " bytes)");
  try {
    auto text = detail::decodeFeedText(bytes, std::nullopt);
    if (!text) {
      // The decoder speaks of a feed; the user gave a subscription list.
      std::string description = text.error()->localizedDescription();
      constexpr std::string_view kFeed = "cannot decode the feed";
      if (description.starts_with(kFeed)) description.replace(0, kFeed.size(), "cannot decode the OPML file");
      return Error::make(text.error()->domain(), text.error()->code(), std::move(description));
    }
    return parse(*text);
  } catch (const std::bad_alloc&) {
    return feedError(FeedErrorCode::limitExceeded, "out of memory");
  }
}

std::string writeOPML(const std::vector<OPMLOutline>& outlines, std::string_view title,
                      std::optional<foundation::Date> dateCreated) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n    <title>";
  out += foundation::xmlEscaped(cleanText(title));
  out += "</title>\n";
  if (dateCreated) out += "    <dateCreated>" + rfc822(*dateCreated) + "</dateCreated>\n";
  out += "  </head>\n  <body>\n";
  for (const auto& outline : outlines) {
    auto [name, text] = names(outline.title, outline.text);
    out += "    <outline";
    appendAttribute(out, "type", "rss");
    appendAttribute(out, "text", text);
    appendAttribute(out, "title", name);
    appendAttribute(out, "xmlUrl", cleanText(outline.feedURL));
    auto page = outline.htmlURL ? webPageURL(*outline.htmlURL) : std::nullopt;
    if (page) appendAttribute(out, "htmlUrl", *page);
    out += "/>\n";
  }
  out += "  </body>\n</opml>\n";
  return out;
}

}  // namespace feed
