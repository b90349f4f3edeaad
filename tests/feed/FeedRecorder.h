/*
 * Turns a parse into data a test can examine afterwards: the callbacks append words to one ordered
 * list, and the parsed values go to fields of their own. parseBytes joins a new parser to a new
 * recorder, runs the bytes through and returns the recorder, so two calls share no recorded state.
 */
#pragma once
// A delegate that records every callback of a feed parser, for the tests to compare.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feed/FeedParser.h"

namespace feedtest {

class FeedRecorder : public feed::FeedParserDelegate {
 public:
  void feedParserDidStart(feed::FeedParser&) override { events.push_back("start"); }
  void feedParserDidParseFeedInfo(feed::FeedParser&, const feed::FeedInfo& feedInfo) override {
    events.push_back("info");
    info = feedInfo;
  }
  void feedParserDidParseFeedItem(feed::FeedParser& parser, const feed::FeedItemRef& item) override {
    events.push_back("item");
    items.push_back(item);
    // Called after the item is stored, so a hook already finds it in the list. It gets the parser,
    // which lets a test act on it in mid-parse. An empty std::function would throw if called,
    // hence the check.
    if (onItem) onItem(parser);
  }
  void feedParserDidFinish(feed::FeedParser&) override { events.push_back("finish"); }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& failure) override {
    events.push_back("fail");
    error = failure;
  }

  // Without an error the text is empty and the code is 0.
  std::string errorText() const { return error ? error->localizedDescription() : std::string(); }
  long errorCode() const { return error ? error->code() : 0; }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events)
      n += e == event;
    return n;
  }

  std::vector<std::string> events;
  std::vector<feed::FeedItemRef> items;
  std::optional<feed::FeedInfo> info;
  foundation::ErrorRef error;
  std::function<void(feed::FeedParser&)> onItem;
};

// Parses `bytes` with a fresh parser for `address` and a fresh recorder.
inline std::shared_ptr<FeedRecorder> parseBytes(std::string_view bytes,
                                                std::optional<std::string> charset = std::nullopt,
                                                feed::FeedParseType type = feed::FeedParseType::full,
                                                std::string_view address = "https://example.com/feed.xml") {
  auto url = foundation::URL::URLWithString(address);
  auto parser = feed::FeedParser::create(*url);
  auto recorder = std::make_shared<FeedRecorder>();
  parser->setFeedParseType(type);
  parser->setDelegate(recorder);
  parser->parseData(bytes, std::move(charset));
  // Detached once the parse returns, so the recorder holds what came during parseData.
  parser->setDelegate({});
  return recorder;
}

}  // namespace feedtest
