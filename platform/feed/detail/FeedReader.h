#pragma once
// Reads the UTF-8 text of a feed with expat in one pass and builds the feed model as it goes:
// the feed's information and one item at each item's end tag, handed to the callbacks at once.
// No document tree is kept; memory is the text plus the item being built. Hostile markup fails
// the read: parameter, external and unparsed entities, attribute-list declarations, entity
// expansion over expat's amplification bound, nesting deeper than kMaxDepth, more than kMaxItems
// items; a text field over kMaxFieldBytes is cut there. A text that fails only for undeclared HTML
// entities or bare ampersands is read once more with them rewritten (FeedRecovery.h), without
// delivering again what the first pass delivered. Thread rule: one thread per reader; `stopRequested` may be
// set from any.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "feed/FeedItem.h"
#include "feed/FeedParser.h"
#include "feed/detail/FeedText.h"
#include "foundation/Error.h"

namespace feed::detail {

class FeedReader {
 public:
  static constexpr int kMaxDepth = 256;
  static constexpr std::size_t kMaxFieldBytes = 64 * 1024;
  // Items one read builds; past them the read fails with what was delivered.
  static constexpr std::size_t kMaxItems = 200000;
  // Entity expansion: expat's bound on the ratio of expanded to document bytes, from the point
  // where expansion has produced kEntityActivationBytes.
  static constexpr float kMaxEntityAmplification = 40.0f;
  static constexpr unsigned long long kEntityActivationBytes = 4ull << 20;

  struct Callbacks {
    std::function<void(const FeedInfo&)> info;
    std::function<void(const FeedItemRef&)> item;
  };
  enum class Outcome { finished, stopped, failed };

  FeedReader(FeedParseType type, foundation::URLRef url, Callbacks callbacks,
             const std::atomic<bool>* stopRequested = nullptr);
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // Parses the whole text in one call. `error` is set when the outcome is `failed`.
  Outcome read(FeedText text, foundation::ErrorRef& error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed::detail
