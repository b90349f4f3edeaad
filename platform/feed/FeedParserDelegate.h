#pragma once
// The callback target of a FeedParser. Every callback is optional: the default bodies do nothing.
// Callbacks arrive on the thread that called parse() or parseData(), before that call returns.

#include "feed/FeedItem.h"
#include "foundation/Error.h"

namespace feed {

class FeedParser;

class FeedParserDelegate {
 public:
  virtual ~FeedParserDelegate() = default;
  virtual void feedParserDidStart(FeedParser& /*parser*/) {}
  virtual void feedParserDidParseFeedInfo(FeedParser& /*parser*/, const FeedInfo& /*info*/) {}
  virtual void feedParserDidParseFeedItem(FeedParser& /*parser*/, const FeedItemRef& /*item*/) {}
  virtual void feedParserDidFinish(FeedParser& /*parser*/) {}
  virtual void feedParserDidFailWithError(FeedParser& /*parser*/, const foundation::ErrorRef& /*error*/) {}
};

}  // namespace feed
