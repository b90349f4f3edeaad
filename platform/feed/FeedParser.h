#pragma once
// Loads an RSS 2.0, RSS 1.0 or Atom feed and delivers its items one by one, in document order, to
// a delegate held without ownership. A parse reads the document while it arrives (no tree, and the
// body is never held whole), keeps a copy of each feed it loaded whole (Library/Caches/Feeds/ of
// the container) and parses that copy when the server answers 304 Not Modified or cannot be
// reached, refuses hostile
// XML (external and parameter entities, entity expansion over its bound, deep nesting, too many
// items, oversized bodies) with a clear error, and ends
// with exactly one of the finished or failure callbacks. Only http and https addresses are
// loaded. Thread rule: one thread drives a parser; parse() blocks that thread and makes every
// callback on it. stopParsing() may also come from inside a callback.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/FeedItem.h"
#include "feed/FeedParserDelegate.h"
#include "foundation/Date.h"
#include "foundation/Object.h"
#include "foundation/URL.h"

namespace feed {

enum class FeedParseType { full = 0, itemsOnly = 1, infoOnly = 2 };

// Codes of the errors in foundation::Error::kFeedDomain. Download failures keep the URL-loading
// domain and code (time-out, cancelled, too large, ...) under a description that names the cause.
enum class FeedErrorCode : long {
  noData = 1,           // the download or the file gave no bytes
  cannotDecode = 2,     // the declared character set does not decode the bytes
  notXML = 3,           // the text is not XML at all
  notAFeed = 4,         // the root element is not rss, rdf:RDF or feed
  xmlError = 5,         // a syntax error in the document
  forbiddenMarkup = 6,  // external, parameter or unparsed entities, attribute-list declarations
  limitExceeded = 7,    // nesting depth, entity expansion, items, body size or memory over its cap
  httpStatus = 8,       // the server answered with a status outside 2xx
};

// An error of kFeedDomain with `code` and the words that say why.
foundation::ErrorRef feedError(FeedErrorCode code, std::string description);

// Bounds of one feed download. A server that sends nothing for lowSpeedTime, or takes longer
// than totalTime in all, fails the load with a time-out; a body over maxBytes fails it as too
// large while it is still downloading.
struct FeedLoadLimits {
  std::chrono::seconds lowSpeedTime{60};
  std::chrono::seconds totalTime{300};
  std::size_t maxBytes = std::size_t{256} << 20;
};

// Where the bytes of the last parse came from.
enum class FeedSource {
  none,         // no parse yet, or it failed before any bytes
  network,      // the answer's body
  notModified,  // the kept copy, after the server answered 304 Not Modified
  // The server answered 304 Not Modified for a copy received before setCopiesReadBefore()'s
  // time: the copy was not read again, and nothing was delivered.
  notModifiedUnread,
  keptCopy,  // the kept copy, because the server could not be reached (offline)
  data,      // bytes or a file given to parseData()/parseFile(), or parseKeptCopy()
};

class FeedParser : public foundation::Object {
 public:
  // A "feed:" URL is rewritten first: "feed://host/path" becomes "http://host/path" and
  // "feed:https://host/path" becomes "https://host/path". The scheme is checked when parsing.
  static std::shared_ptr<FeedParser> create(const foundation::URL& feedURL);
  ~FeedParser() override;

  void setFeedParseType(FeedParseType type);
  FeedParseType feedParseType() const;
  // Non-owning; an empty pointer detaches the parser from its target.
  void setDelegate(std::weak_ptr<FeedParserDelegate> delegate);
  void setLoadLimits(FeedLoadLimits limits);
  const FeedLoadLimits& loadLimits() const;
  // For a caller that has read every copy received before `time` already (an index of the
  // feed's items): a 304 answer for such a copy ends the parse with the finished callback alone
  // (no feed information, no item; sourceOfLastParse() notModifiedUnread). A copy of unknown
  // age is read as always; none (the default) reads every copy.
  void setCopiesReadBefore(std::optional<foundation::Date> time);

  // Downloads the feed synchronously (on a thread of its own) and parses it while it arrives,
  // making every callback on the calling thread before it returns. Sends the kept copy's
  // validators; a 304 answer, a 5xx answer or a server that cannot be reached (before anything
  // was delivered) parses the kept copy instead (sourceOfLastParse()). True when the parse
  // finished (also after a stop), false after a failure.
  bool parse();
  // Only acts on a parse in progress: cancels the download or aborts the XML parsing, and the
  // parse then ends with the finished callback.
  void stopParsing();
  bool isParsing() const;
  // The address loaded (the rewritten one for a feed: URL); nullptr when the rewrite leaves no
  // well-formed URL.
  const foundation::URLRef& url() const;

  // Parses bytes already in memory (files, fuzzing, tests) with the same decoding and the same
  // callbacks as parse(). httpCharset is the charset the transport declared, if any.
  bool parseData(std::string_view bytes, std::optional<std::string> httpCharset = std::nullopt);
  // Parses a file with the same callbacks: a regular file is mapped and read like parseData(),
  // a pipe or device in pieces straight into the XML reader. A file that cannot be read fails
  // with "cannot read <path>: <reason>".
  bool parseFile(const std::string& path);

  // Whether a load of url() has kept a copy of the feed that can be read (bytes and validators).
  bool hasKeptCopy() const;
  // Parses that copy without the network, decoded as the load that kept it decoded it (the
  // answer's charset first), like parseFile() with the same callbacks: sourceOfLastParse() is
  // then data and keptCopyDate() the copy's date. Without a copy it fails with noData ("no kept
  // copy of the feed").
  bool parseKeptCopy();
  // The removal of the kept copies that no load received or confirmed since `cutoff`, except those
  // of the feed addresses in `wanted` (as given to create()), in the container named now; run it
  // on any thread, later (it lists the folder once). It answers the number of copies removed.
  static std::function<std::size_t()> keptCopyRemoval(foundation::Date cutoff,
                                                      const std::vector<foundation::URLRef>& wanted);

  // Where the last parse's bytes came from, and for the kept copy the time a load last received
  // or confirmed it (what "Offline: showing the copy of <date>" names; also after
  // parseKeptCopy()).
  FeedSource sourceOfLastParse() const;
  std::optional<foundation::Date> keptCopyDate() const;

  struct Impl;
  explicit FeedParser(foundation::URLRef url);

 private:
  std::unique_ptr<Impl> impl_;
};

// The address a feed URL is loaded from: the feed: rewrite applied, every other URL unchanged.
// nullptr when the rewritten text is not a well-formed URL.
foundation::URLRef feedLoadURL(const foundation::URL& feedURL);

}  // namespace feed
