#include "feed/detail/FeedReader.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "feed/FeedDate.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/Value.h"

namespace feed::detail {
namespace {

using foundation::Error;
using foundation::ErrorRef;
using foundation::Value;

enum class Kind { none, rss, rdf, atom };

// What an open element is to the model. The stack of these is the element path: the meaning of
// a child depends only on its parent and its own qualified name, so no path strings are built.
enum class Node : std::uint8_t { other, rssRoot, rdfRoot, channel, item, atomAuthor };

enum class Field : std::uint8_t {
  none,
  title,
  link,
  summary,
  content,
  identifier,
  author,
  dateRFC822,
  dateRFC3339,
  updated,
  infoTitle,
  infoLink,
  infoSummary,
};

bool is(const char* name, const char* expected) {
  return std::strcmp(name, expected) == 0;
}

const char* attribute(const char** attributes, const char* name) {
  for (; *attributes; attributes += 2) {
    if (is(attributes[0], name)) return attributes[1];
  }
  return nullptr;
}

// The number a length attribute starts with, read the way the platform's string-to-integer
// conversion does: leading white space skipped, an optional sign, digits; 0 when there are none.
std::int64_t leadingInteger(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The one-byte white space: space, tab, line feed, carriage return, form feed.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f'})
    table[c] = true;
  return table;
}();

// The width of U+0085 (C2 85), U+2028 or U+2029 (E2 80 A8/A9) at p, or 0.
std::size_t wideSpaceWidth(const unsigned char* p, std::size_t left) {
  if (p[0] == 0xC2) return left >= 2 && p[1] == 0x85 ? 2 : 0;
  return left >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9) ? 3 : 0;
}

// The high bit of every zero byte of v, and nothing else.
std::uint64_t zeroBytes(std::uint64_t v) {
  constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((v & k7F) + k7F) | v | k7F);
}

constexpr std::uint64_t kEvery(unsigned char c) {
  return 0x0101010101010101ULL * c;
}

// Makes every run of white space one space, with none at either end, in place (the result is
// never longer), and returns the result. Feed text is mostly words and single spaces, so eight
// bytes at a time are checked for anything that could change (a control byte, a lead byte of
// U+0085/U+2028/U+2029, two spaces in a row, a space after white space) and moved whole when
// there is none; only the words that hold such a byte go through the byte loop.
std::string_view normalizeWhitespace(std::string& text) {
  auto* d = reinterpret_cast<unsigned char*>(text.data());
  std::size_t n = text.size(), r = 0, w = 0;
  bool previousSpace = true;  // so that leading white space disappears
  while (r < n) {
    if (n - r >= 8) {
      std::uint64_t x;
      std::memcpy(&x, d + r, 8);
      std::uint64_t spaces = zeroBytes(x ^ kEvery(' '));
      std::uint64_t unusual = zeroBytes(x & kEvery(0xE0)) | zeroBytes((x & kEvery(0xDF)) ^ kEvery(0xC2)) |
                              (spaces & (spaces >> 8)) | (previousSpace ? spaces & 0x80 : 0);
      if (!unusual) {
        if (w != r) std::memcpy(d + w, &x, 8);
        w += 8;
        r += 8;
        previousSpace = (x >> 56) == ' ';
        continue;
      }
    }
    for (std::size_t end = std::min(n, r + 8); r < end; ++r) {
      unsigned char c = d[r];
      bool space = kSpace[c];
      if (c == 0xC2 || c == 0xE2) {
        if (std::size_t width = wideSpaceWidth(d + r, n - r)) {
          space = true;
          r += width - 1;
        }
      }
      d[w] = space ? ' ' : c;
      w += !(space && previousSpace);
      previousSpace = space;
    }
  }
  if (w > 0 && previousSpace) --w;
  return std::string_view(text.data(), w);
}

unsigned long randomSalt() {
  unsigned long salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
    // Without the system's random source, mix the clock and an address: still not guessable
    // from the document.
    salt = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&salt);
  }
  return salt;
}

struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

std::string shortName(const char* name) {
  return std::string(foundation::truncateUTF8(name, 64));
}

}  // namespace

struct FeedReader::Impl {
  Impl(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
       const std::atomic<bool>* stopRequested)
      : type(type), callbacks(std::move(callbacks)), stopRequested(stopRequested) {
    info.url = std::move(url);
    stack.reserve(32);
  }

  FeedParseType type;
  Callbacks callbacks;
  const std::atomic<bool>* stopRequested;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser;

  Kind kind = Kind::none;
  std::vector<Node> stack;
  FeedInfo info;
  bool infoDelivered = false;
  std::shared_ptr<FeedItem> item;
  std::vector<foundation::Record> enclosures;

  Field capture = Field::none;
  std::size_t captureDepth = 0;
  std::string text;

  bool halted = false;
  Outcome outcome = Outcome::finished;
  ErrorRef error;

  void halt(Outcome why, ErrorRef cause = nullptr) {
    if (halted) return;
    halted = true;
    outcome = why;
    error = std::move(cause);
    XML_StopParser(parser.get(), XML_FALSE);
  }
  void fail(FeedErrorCode code, std::string description) {
    halt(Outcome::failed, Error::make(Error::kFeedDomain, static_cast<long>(code), std::move(description)));
  }
  bool checkStop() {
    if (stopRequested && stopRequested->load(std::memory_order_relaxed)) halt(Outcome::stopped);
    return halted;
  }

  void deliverInfo() {
    if (infoDelivered) return;
    infoDelivered = true;
    if (type == FeedParseType::itemsOnly) return;
    if (callbacks.info) callbacks.info(info);
    if (type == FeedParseType::infoOnly) {
      halt(Outcome::finished);
      return;
    }
    checkStop();
  }

  void beginItem(const char** attributes) {
    deliverInfo();
    if (halted) return;
    item = std::make_shared<FeedItem>();
    enclosures.clear();
    if (kind == Kind::rdf) {
      if (const char* about = attribute(attributes, "rdf:about"); about && *about) item->identifier = about;
    }
  }

  void deliverItem() {
    auto finished = std::move(item);
    item.reset();
    if (!enclosures.empty()) finished->enclosures = std::move(enclosures);
    enclosures.clear();
    if (!finished->date) finished->date = finished->updated;
    if (callbacks.item) callbacks.item(finished);
    checkStop();
  }

  void addEnclosure(const char* url, const char* type, const char* length) {
    if (!item || !url || !*url) return;
    foundation::Value::Members members;
    members.reserve(3);
    members.emplace_back("url", Value::string(url));
    if (type && *type) members.emplace_back("type", Value::string(type));
    members.emplace_back("length", Value::integer(leadingInteger(length)));
    enclosures.push_back(Value::object(std::move(members)));
  }

  void beginCapture(Field field) {
    capture = field;
    captureDepth = stack.size();  // the index this element gets on the stack
    text.clear();
  }

  Field itemField(const char* name) const {
    switch (kind) {
      case Kind::rss:
        if (is(name, "title")) return Field::title;
        if (is(name, "pubDate")) return Field::dateRFC822;
        if (is(name, "dc:date")) return Field::dateRFC3339;
        if (is(name, "link")) return Field::link;
        if (is(name, "guid")) return Field::identifier;
        if (is(name, "description")) return Field::summary;
        if (is(name, "content:encoded")) return Field::content;
        if (is(name, "author") || is(name, "dc:creator") || is(name, "itunes:author")) return Field::author;
        return Field::none;
      case Kind::rdf:
        if (is(name, "title")) return Field::title;
        if (is(name, "dc:date")) return Field::dateRFC3339;
        if (is(name, "link")) return Field::link;
        if (is(name, "dc:identifier")) return Field::identifier;
        if (is(name, "description")) return Field::summary;
        if (is(name, "content:encoded")) return Field::content;
        if (is(name, "dc:creator")) return Field::author;
        return Field::none;
      case Kind::atom:
        if (is(name, "title")) return Field::title;
        if (is(name, "published")) return Field::dateRFC3339;
        if (is(name, "updated")) return Field::updated;
        if (is(name, "id")) return Field::identifier;
        if (is(name, "summary")) return Field::summary;
        if (is(name, "content")) return Field::content;
        return Field::none;
      case Kind::none:
        break;
    }
    return Field::none;
  }

  Node childOfItem(const char* name, const char** attributes) {
    if (kind == Kind::rss && is(name, "enclosure")) {
      addEnclosure(attribute(attributes, "url"), attribute(attributes, "type"),
                   attribute(attributes, "length"));
      return Node::other;
    }
    if (kind == Kind::rdf && is(name, "enc:enclosure")) {
      addEnclosure(attribute(attributes, "rdf:resource"), attribute(attributes, "enc:type"),
                   attribute(attributes, "enc:length"));
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "link")) {
      const char* rel = attribute(attributes, "rel");
      if (rel && is(rel, "enclosure")) {
        addEnclosure(attribute(attributes, "href"), attribute(attributes, "type"),
                     attribute(attributes, "length"));
      } else if (item && !item->link && (!rel || is(rel, "alternate"))) {
        if (const char* href = attribute(attributes, "href"); href && *href) item->link = href;
      }
      return Node::other;
    }
    if (kind == Kind::atom && is(name, "author")) return Node::atomAuthor;
    if (Field field = itemField(name); field != Field::none && item) beginCapture(field);
    return Node::other;
  }

  Node childOfChannel(const char* name, const char** attributes) {
    if ((kind == Kind::rss && is(name, "item")) || (kind == Kind::atom && is(name, "entry"))) {
      beginItem(attributes);
      return Node::item;
    }
    if (is(name, "title")) {
      beginCapture(Field::infoTitle);
    } else if (kind == Kind::atom && is(name, "subtitle")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "description")) {
      beginCapture(Field::infoSummary);
    } else if (kind != Kind::atom && is(name, "link")) {
      beginCapture(Field::infoLink);
    } else if (kind == Kind::atom && is(name, "link") && !info.link) {
      const char* rel = attribute(attributes, "rel");
      const char* href = attribute(attributes, "href");
      if ((!rel || is(rel, "alternate")) && href && *href) info.link = href;
    }
    return Node::other;
  }

  Node root(const char* name) {
    if (is(name, "rss")) {
      kind = Kind::rss;
      return Node::rssRoot;
    }
    if (is(name, "rdf:RDF")) {
      kind = Kind::rdf;
      return Node::rdfRoot;
    }
    if (is(name, "feed")) {
      kind = Kind::atom;
      return Node::channel;  // an Atom feed is its own channel
    }
    fail(FeedErrorCode::notAFeed, "not a feed: root element <" + shortName(name) + ">");
    return Node::other;
  }

  void startElement(const char* name, const char** attributes) {
    if (halted || checkStop()) return;
    if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail(FeedErrorCode::limitExceeded,
           "elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    Node node = Node::other;
    if (stack.empty()) {
      node = root(name);
    } else if (capture == Field::none) {
      switch (stack.back()) {
        case Node::rssRoot:
          if (is(name, "channel")) node = Node::channel;
          break;
        case Node::rdfRoot:
          if (is(name, "channel")) {
            node = Node::channel;
          } else if (is(name, "item")) {
            beginItem(attributes);
            node = Node::item;
          }
          break;
        case Node::channel:
          node = childOfChannel(name, attributes);
          break;
        case Node::item:
          node = childOfItem(name, attributes);
          break;
        case Node::atomAuthor:
          if (is(name, "name") && item) beginCapture(Field::author);
          break;
        case Node::other:
          break;
      }
    }
    if (halted) return;
    stack.push_back(node);
  }

  void commit(Field field, std::string_view value) {
    auto setIfText = [&](std::optional<std::string>& target) {
      if (!value.empty()) target.emplace(value);
    };
    auto readDate = [&](std::optional<foundation::Date>& target, bool rfc822First) {
      if (value.empty()) return;
      target = rfc822First ? dateFromRFC822String(value) : dateFromRFC3339String(value);
      if (!target) foundation::NSLog("Feed date not understood: %@", foundation::truncateUTF8(value, 200));
    };
    switch (field) {
      case Field::infoTitle:
        return setIfText(info.title);
      case Field::infoLink:
        return setIfText(info.link);
      case Field::infoSummary:
        return setIfText(info.summary);
      default:
        break;
    }
    if (!item) return;
    switch (field) {
      case Field::title:
        return setIfText(item->title);
      case Field::link:
        return setIfText(item->link);
      case Field::summary:
        return setIfText(item->summary);
      case Field::content:
        return setIfText(item->content);
      case Field::identifier:
        return setIfText(item->identifier);
      case Field::author:
        if (!item->author) setIfText(item->author);
        return;
      case Field::dateRFC822:
        return readDate(item->date, true);
      case Field::dateRFC3339:
        return readDate(item->date, false);
      case Field::updated:
        return readDate(item->updated, false);
      default:
        return;
    }
  }

  void endElement(const char* name) {
    if (halted || stack.empty()) return;
    if (capture != Field::none && stack.size() - 1 == captureDepth) {
      Field field = capture;
      capture = Field::none;
      commit(field, normalizeWhitespace(text));
      text.clear();
    }
    stack.pop_back();
    const char* itemName = kind == Kind::atom ? "entry" : "item";
    if (item && is(name, itemName)) {
      deliverItem();
      if (halted) return;
    }
    if (stack.empty()) deliverInfo();
  }

  void characters(const char* data, int length) {
    if (halted || capture == Field::none) return;
    if (text.size() + static_cast<std::size_t>(length) > kMaxFieldBytes) {
      fail(FeedErrorCode::limitExceeded,
           "a text field longer than " + std::to_string(kMaxFieldBytes / 1024) + " KiB");
      return;
    }
    text.append(data, static_cast<std::size_t>(length));
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Impl*>(data)->startElement(name, attributes);
  }
  static void onEnd(void* data, const XML_Char* name) { static_cast<Impl*>(data)->endElement(name); }
  static void onCharacters(void* data, const XML_Char* s, int length) {
    static_cast<Impl*>(data)->characters(s, length);
  }
  static void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    self->fail(FeedErrorCode::forbiddenMarkup,
               "entity declarations are not allowed (line " +
                   std::to_string(XML_GetCurrentLineNumber(self->parser.get())) + ")");
  }
  static void onAttributeListDeclaration(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                         const XML_Char*, int) {
    auto* self = static_cast<Impl*>(data);
    self->fail(FeedErrorCode::forbiddenMarkup,
               "attribute list declarations are not allowed (line " +
                   std::to_string(XML_GetCurrentLineNumber(self->parser.get())) + ")");
  }
};

FeedReader::FeedReader(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
                       const std::atomic<bool>* stopRequested)
    : impl_(std::make_unique<Impl>(type, std::move(url), std::move(callbacks), stopRequested)) {}

FeedReader::~FeedReader() = default;

FeedReader::Outcome FeedReader::read(FeedText text, ErrorRef& error) {
  Impl& d = *impl_;
  std::size_t size = text.size();
  if (size == 0) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::noData), "the feed is empty");
    return Outcome::failed;
  }
  if (size > static_cast<std::size_t>(INT_MAX)) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded),
                        "the feed is too large");
    return Outcome::failed;
  }

  // The document names its own encoding only in its (rewritten) declaration; the reader is told
  // UTF-8 as well, so that nothing else can change it.
  d.parser.reset(XML_ParserCreate("UTF-8"));
  XML_Parser parser = d.parser.get();
  if (!parser) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded), "out of memory");
    return Outcome::failed;
  }
  XML_SetHashSalt(parser, randomSalt());
  XML_SetUserData(parser, &d);
  XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
  XML_SetCharacterDataHandler(parser, &Impl::onCharacters);
  XML_SetEntityDeclHandler(parser, &Impl::onEntityDeclaration);
  XML_SetAttlistDeclHandler(parser, &Impl::onAttributeListDeclaration);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // The text goes straight into expat's own buffer and is parsed in one call: feeding a large
  // token in pieces makes expat quadratic, and copying through XML_Parse would hold the text twice.
  void* buffer = XML_GetBuffer(parser, static_cast<int>(size));
  if (!buffer) {
    error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::limitExceeded), "out of memory");
    return Outcome::failed;
  }
  text.copyTo(static_cast<char*>(buffer));
  text = FeedText();  // converted text is not needed twice

  XML_Status status = XML_ParseBuffer(parser, static_cast<int>(size), XML_TRUE);
  if (d.halted) {
    error = d.error;
    return d.outcome;
  }
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(parser);
    std::string message = XML_ErrorString(code) ? XML_ErrorString(code) : "unknown error";
    auto line = std::to_string(XML_GetCurrentLineNumber(parser));
    if (d.kind == Kind::none) {
      error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::notXML),
                          "not XML: " + message + " at line " + line);
    } else {
      error = Error::make(Error::kFeedDomain, static_cast<long>(FeedErrorCode::xmlError),
                          "XML error at line " + line + ": " + message);
    }
    return Outcome::failed;
  }
  return Outcome::finished;
}

}  // namespace feed::detail
