#pragma once
// Reads the UTF-8 text of a feed with expat in one pass and builds the feed model as it goes:
// the feed's information and one item at each item's end tag, handed to the callbacks at once.
// No document tree is kept; memory is the text plus the item being built. Hostile markup fails
// the read: parameter, external and unparsed entities, attribute-list declarations, entity
// expansion over expat's amplification bound, nesting deeper than kMaxDepth, more than kMaxItems
// items; a text field over kMaxFieldBytes is cut there. A text that fails only for undeclared HTML
// entities or bare ampersands can be read once more with them rewritten (FeedRecovery.h), without
// delivering again what the first pass delivered. Thread rule: one thread per reader; `stopRequested` may be
// set from any.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feed/FeedItem.h"
#include "feed/FeedParser.h"
#include "feed/detail/FeedDecoder.h"
#include "feed/detail/XMLParser.h"
#include "foundation/Error.h"

namespace feed::detail {

class FeedReader : public TextSink {
 public:
  static constexpr std::size_t kMaxFieldBytes = 64 * 1024;
  // Items one read builds; past them the read fails with what was delivered.
  static constexpr std::size_t kMaxItems = 200000;

  struct Callbacks {
    std::function<void(const FeedInfo&)> info;
    std::function<void(const FeedItemRef&)> item;
  };
  enum class Outcome { finished, stopped, failed };

  FeedReader(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
             const std::atomic<bool>* stopRequested = nullptr);
  ~FeedReader() override;
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // The address relative enclosure addresses are resolved against (with the xml:base in scope):
  // the feed's own, after redirects. Only an http or https address is one; a file's path is none,
  // so that without an address (or an absolute xml:base) a relative one stays as written.
  void setBaseURL(const foundation::URLRef& url);
  // Before begin(): withoutDescriptions leaves every item's summary and content uncollected.
  void setItemFields(FeedItemFields fields);

  // The text arrives in pieces: begin(), then room() and commit() (or write()) as it comes, then
  // end(). It is parsed in chunks written straight into expat's buffer: as long as the text read
  // so far, from kFirstChunkBytes up to kChunkBytes, so that a small feed never costs a buffer
  // much larger than itself; a token still open at the end of a chunk makes the next chunk at
  // least as long, because expat scans an unfinished token again from its start with every chunk.
  static constexpr std::size_t kFirstChunkBytes = std::size_t{64} << 10;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  bool begin();
  // Instead of chunks, the whole text is held in expat's buffer (made `expectedBytes` long at
  // first, times expectTextPerByte(); longer when the text is) and parsed in one final call by end():
  // expat 2.5 counts lines and columns over every byte of a buffer that is not the last one, which this
  // skips. For text whose bytes are at hand anyway. Before begin(); it holds for the restarts and the
  // recovery.
  void collectWhole(std::size_t expectedBytes);
  // In that mode, the first buffer of a reading is made for the most text the bytes can give.
  void expectTextPerByte(unsigned factor) override;
  // Room for `size` bytes of text, to be handed over with commit(); nullptr once the read ended.
  char* room(std::size_t size) override;
  // False once the read has ended (failed, stopped, or finished early for infoOnly).
  bool commit(std::size_t size) override;
  bool write(std::string_view text) override;
  bool ended() const override;
  std::uint64_t textBytes() const override;  // handed over in this pass
  // Parses the rest as the end of the text. `error` is set when the outcome is `failed`.
  Outcome end(foundation::ErrorRef& error);
  // Another reading of the same document from its first byte (the Latin-1 one): what the earlier
  // pass delivered is rebuilt, not delivered again. False when out of memory.
  bool restart() override;
  // The read failed only where undeclared HTML entities or bare ampersands may be the cause.
  bool wantsRecovery() const;
  // Reads `text`, the whole text the failed pass was given, once more with those rewritten, when
  // the rewrite reaches the failure; otherwise the first failure stands.
  Outcome recover(std::string_view text, foundation::ErrorRef& error);

  // Where the first item began in the text, and the end tags that close the elements around the
  // items ("</channel></rss>", as the feed wrote their names). nullopt when no item began, the
  // first began inside an entity's replacement text, or the text was read more than once (another
  // reading or the recovery pass), so that the items delivered may not all share one text.
  // The items of an RSS channel after the first have no span: the first's framing is not theirs.
  struct ItemContext {
    std::uint64_t firstItemOffset = 0;
    std::string closingTags;
  };
  std::optional<ItemContext> itemContext() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed::detail
