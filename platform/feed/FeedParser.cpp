#include "feed/FeedParser.h"

#include <atomic>
#include <new>
#include <utility>

#include "feed/detail/FeedReader.h"
#include "feed/detail/FeedText.h"
#include "foundation/Text.h"
#include "http/URLRules.h"
#include "net/SynchronousLoad.h"

namespace feed {
namespace {

using foundation::Error;
using foundation::ErrorRef;

ErrorRef feedError(FeedErrorCode code, std::string description) {
  return Error::make(Error::kFeedDomain, static_cast<long>(code), std::move(description));
}

// The same error with a description that says it was the feed's download that failed.
ErrorRef downloadError(const ErrorRef& error) {
  return Error::make(error->domain(), error->code(), "cannot load the feed: " + error->localizedDescription(),
                     error->userInfo());
}

}  // namespace

struct FeedParser::Impl {
  foundation::URLRef url;
  FeedParseType type = FeedParseType::full;
  std::weak_ptr<FeedParserDelegate> delegate;
  FeedLoadLimits limits;
  std::atomic<bool> parsing{false};
  std::atomic<bool> stopRequested{false};
  std::shared_ptr<net::LoadCancellation> cancellation;

  template <class Call>
  void notify(Call&& call) {
    if (auto target = delegate.lock()) call(*target);
  }
};

foundation::URLRef feedLoadURL(const foundation::URL& feedURL) {
  if (feedURL.scheme() != "feed") return foundation::URL::URLWithString(feedURL.absoluteString());
  std::string specifier = feedURL.resourceSpecifier();
  if (specifier.starts_with("//")) specifier = "http:" + specifier;
  return foundation::URL::URLWithString(specifier);
}

std::shared_ptr<FeedParser> FeedParser::create(const foundation::URL& feedURL) {
  return std::make_shared<FeedParser>(feedLoadURL(feedURL));
}

FeedParser::FeedParser(foundation::URLRef url) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
}

FeedParser::~FeedParser() = default;

void FeedParser::setFeedParseType(FeedParseType type) {
  impl_->type = type;
}

FeedParseType FeedParser::feedParseType() const {
  return impl_->type;
}

void FeedParser::setDelegate(std::weak_ptr<FeedParserDelegate> delegate) {
  impl_->delegate = std::move(delegate);
}

void FeedParser::setLoadLimits(FeedLoadLimits limits) {
  impl_->limits = limits;
}

const FeedLoadLimits& FeedParser::loadLimits() const {
  return impl_->limits;
}

const foundation::URLRef& FeedParser::url() const {
  return impl_->url;
}

bool FeedParser::isParsing() const {
  return impl_->parsing.load();
}

void FeedParser::stopParsing() {
  if (!impl_->parsing.load()) return;
  impl_->stopRequested.store(true);
  if (auto cancellation = std::atomic_load(&impl_->cancellation)) cancellation->cancel();
}

// The end of every parse: exactly one of the two final callbacks, after the parser has stopped
// counting as parsing (so that a stop from inside them does nothing).
class FeedParserRun {
 public:
  FeedParserRun(FeedParser& parser, FeedParser::Impl& impl) : parser_(parser), impl_(impl) {}

  bool begin() {
    if (impl_.parsing.exchange(true)) return false;
    impl_.stopRequested.store(false);
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidStart(parser_); });
    return true;
  }
  bool stopped() const { return impl_.stopRequested.load(); }
  bool finish() {
    impl_.parsing.store(false);
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidFinish(parser_); });
    return true;
  }
  bool fail(const ErrorRef& error) {
    impl_.parsing.store(false);
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidFailWithError(parser_, error); });
    return false;
  }

  // `source`, when given, holds `bytes` and is released as soon as the reader has its own copy.
  bool read(std::string_view bytes, const std::optional<std::string>& charset,
            std::shared_ptr<const std::string> source = nullptr) {
    if (bytes.size() > impl_.limits.maxBytes) {
      return fail(feedError(FeedErrorCode::limitExceeded,
                            "the feed is larger than " + std::to_string(impl_.limits.maxBytes) + " bytes"));
    }
    if (bytes.empty()) return fail(feedError(FeedErrorCode::noData, "the feed is empty"));
    foundation::Result<detail::FeedText> text = detail::FeedText();
    try {
      text = detail::decodeFeedText(bytes, charset);
    } catch (const std::bad_alloc&) {
      return fail(feedError(FeedErrorCode::limitExceeded, "out of memory"));
    }
    if (!text) return fail(text.error());
    text->source = std::move(source);
    if (stopped()) return finish();
    detail::FeedReader::Callbacks callbacks;
    callbacks.info = [this](const FeedInfo& info) {
      impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidParseFeedInfo(parser_, info); });
    };
    callbacks.item = [this](const FeedItemRef& item) {
      impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidParseFeedItem(parser_, item); });
    };
    detail::FeedReader reader(impl_.type, impl_.url, std::move(callbacks), &impl_.stopRequested);
    ErrorRef error;
    switch (reader.read(std::move(*text), error)) {
      case detail::FeedReader::Outcome::failed:
        return fail(error);
      case detail::FeedReader::Outcome::finished:
      case detail::FeedReader::Outcome::stopped:
        break;
    }
    return finish();
  }

 private:
  FeedParser& parser_;
  FeedParser::Impl& impl_;
};

bool FeedParser::parseData(std::string_view bytes, std::optional<std::string> httpCharset) {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();
  return run.read(bytes, httpCharset);
}

bool FeedParser::parse() {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();

  const auto& url = impl_->url;
  if (!url)
    return run.fail(Error::make(Error::kURLDomain, Error::badURL, "cannot load the feed: not a valid URL"));
  if (!http::isLoadableURL(*url)) {
    return run.fail(Error::make(
        Error::kURLDomain, Error::unsupportedURL,
        "cannot load the feed: unsupported scheme \"" + foundation::escapeForLog(url->scheme(), 32) + "\""));
  }

  net::URLRequest request;
  request.URL = url;
  net::LoadLimits limits;
  limits.lowSpeedTime = impl_->limits.lowSpeedTime;
  limits.totalTime = impl_->limits.totalTime;
  limits.maxBytes = impl_->limits.maxBytes;
  auto cancellation = std::make_shared<net::LoadCancellation>();
  std::atomic_store(&impl_->cancellation, cancellation);
  // A stop that came between the check above and the store must still cancel the load.
  if (run.stopped()) cancellation->cancel();
  net::LoadResult result;
  try {
    result = net::loadSynchronously(request, limits, cancellation.get());
  } catch (const std::bad_alloc&) {
    std::atomic_store(&impl_->cancellation, std::shared_ptr<net::LoadCancellation>());
    return run.fail(feedError(FeedErrorCode::limitExceeded, "cannot load the feed: out of memory"));
  }
  std::atomic_store(&impl_->cancellation, std::shared_ptr<net::LoadCancellation>());

  if (run.stopped()) return run.finish();
  if (result.error) return run.fail(downloadError(result.error));
  if (!result.response)
    return run.fail(feedError(FeedErrorCode::noData, "cannot load the feed: no response"));
  long status = result.response->statusCode();
  if (!http::isSuccess(status)) {
    return run.fail(
        feedError(FeedErrorCode::httpStatus, "cannot load the feed: HTTP status " + std::to_string(status)));
  }
  if (result.body.empty()) return run.fail(feedError(FeedErrorCode::noData, "cannot load the feed: no data"));
  auto body = std::make_shared<const std::string>(std::move(result.body));
  std::string_view bytes = *body;
  return run.read(bytes, result.response->textEncodingName(), std::move(body));
}

}  // namespace feed
