#include "EpisodeDetails.h"

#include <memory>
#include <string>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Value.h"

namespace {

std::string_view mediaURLOf(const feed::FeedItem& item) {
  if (!item.enclosures || item.enclosures->empty() || !item.enclosures->front()) return {};
  auto url = item.enclosures->front()->objectForKey("url");
  const std::string* text = url ? url->stringValue() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// Whether `found` is the episode the list showed as `known`: the fields the list holds are all
// equal (the description and content, which it does not hold, are not compared).
bool isSameEpisode(const feed::FeedItem& known, const feed::FeedItem& found) {
  return found.identifier == known.identifier && found.title == known.title && found.link == known.link &&
         found.date == known.date && mediaURLOf(found) == mediaURLOf(known);
}

// Collects the one item a one-item parse delivers.
class OneItem : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    if (!item_) item_ = item;
  }
  feed::FeedItemRef item_;
};

// Looks for the episode in a pass over the copy, stopping at the item the list showed (every field
// it holds equal) or one equal in guid, media URL and title; keeps the first equal in guid and the
// first equal in media URL meanwhile.
class EpisodeSearch : public feed::FeedParserDelegate {
 public:
  explicit EpisodeSearch(const feed::FeedItem& known)
      : known_(known), mediaURL_(mediaURLOf(known)), media_(foundation::URL::URLWithString(mediaURL_)) {}
  void feedParserDidParseFeedItem(feed::FeedParser& parser, const feed::FeedItemRef& item) override {
    if (isSameEpisode(known_, *item)) {
      exact_ = item;
      parser.stopParsing();
      return;
    }
    bool sameGuid = known_.identifier && item->identifier == known_.identifier;
    bool sameMedia = !mediaURL_.empty() && isSameMediaURL(mediaURLOf(*item));
    if (sameGuid && !byGuid_) byGuid_ = item;
    if (sameMedia && !byMedia_) byMedia_ = item;
    if ((sameGuid || !known_.identifier) && (sameMedia || mediaURL_.empty()) && (sameGuid || sameMedia) &&
        item->title == known_.title) {
      exact_ = item;
      parser.stopParsing();
    }
  }
  feed::FeedItemRef found() const { return exact_ ? exact_ : byGuid_ ? byGuid_ : byMedia_; }

 private:
  // The index keeps a media URL as URL writes it again, which may differ from the feed's text.
  bool isSameMediaURL(std::string_view url) const {
    if (url == mediaURL_) return true;
    auto other = media_ && !url.empty() ? foundation::URL::URLWithString(std::string(url)) : nullptr;
    return other && other->isEqual(*media_);
  }

  const feed::FeedItem& known_;
  std::string mediaURL_;
  foundation::URLRef media_;
  feed::FeedItemRef exact_, byGuid_, byMedia_;
};

feed::FeedItemRef itemAtSpan(const foundation::URL& feedURL, const feed::FeedItem& known,
                             const feed::FeedItemFraming& framing) {
  auto parser = feed::FeedParser::create(feedURL);
  auto one = std::make_shared<OneItem>();
  parser->setDelegate(one);
  parser->parseKeptCopyItem(framing, known.span);
  parser->setDelegate({});
  return one->item_ && isSameEpisode(known, *one->item_) ? one->item_ : nullptr;
}

feed::FeedItemRef searchedItem(const foundation::URL& feedURL, const feed::FeedItem& known) {
  // An item that names nothing (no guid, media, title or link) cannot be told from another.
  if (!known.identifier && mediaURLOf(known).empty() && !known.title && !known.link) return nullptr;
  auto parser = feed::FeedParser::create(feedURL);
  auto search = std::make_shared<EpisodeSearch>(known);
  parser->setFeedParseType(feed::FeedParseType::itemsOnly);
  parser->setDelegate(search);
  parser->parseKeptCopy();
  parser->setDelegate({});
  return search->found();
}

}  // namespace

EpisodeDetails EpisodeDetails::load(const foundation::URL& feedURL, feed::FeedItemRef known,
                                    const std::optional<feed::FeedItemFraming>& framing) {
  EpisodeDetails details;
  details.known = known ? std::move(known) : std::make_shared<feed::FeedItem>();
  if (framing && details.known->span.length > 0) {
    details.whole = itemAtSpan(feedURL, *details.known, *framing);
    if (details.whole) {
      details.source = Source::span;
      return details;
    }
  }
  details.whole = searchedItem(feedURL, *details.known);
  details.source = details.whole ? Source::search : Source::none;
  return details;
}

EpisodeDetails EpisodeDetails::load(const foundation::URL& feedURL, const IndexedEpisode& episode) {
  return load(feedURL, itemForIndexedEpisode(episode), std::nullopt);
}

feed::FeedItemRef EpisodeDetails::itemForIndexedEpisode(const IndexedEpisode& episode) {
  auto item = std::make_shared<feed::FeedItem>();
  if (episode.guid) item->identifier = *episode.guid;
  if (episode.title) item->title = *episode.title;
  item->date = episode.date;
  if (episode.duration) item->duration = std::to_string(*episode.duration);
  if (episode.mediaURL) {
    foundation::Value::Members members;
    members.emplace_back("url", foundation::Value::string(*episode.mediaURL));
    if (episode.length) members.emplace_back("length", foundation::Value::integer(*episode.length));
    item->enclosures = std::vector<foundation::Record>{foundation::Value::object(std::move(members))};
  }
  return item;
}
