#include "feed/FeedParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FeedRecorder.h"
#include "TestServer.h"
#include "TestSupport.h"

namespace {

using feedtest::FeedRecorder;
using testserver::TestServer;

const char kFeed[] =
    "<?xml version=\"1.0\"?><rss><channel><title>Served</title>"
    "<item><title>One</title><enclosure url=\"https://cdn.example/1.mp3\" length=\"1\"/></item>"
    "<item><title>Two</title></item></channel></rss>";

class FeedDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning()) << server_.startError();
    TestServer::Fixture fixture;
    fixture.body = kFeed;
    server_.setFixture("/feed.xml", fixture);
  }

  // Parses `url` with a fresh parser; the recorder holds the callbacks.
  std::shared_ptr<FeedRecorder> load(const std::string& url, feed::FeedLoadLimits limits = {}) {
    auto parsed = foundation::URL::URLWithString(url);
    EXPECT_TRUE(parsed) << url;
    if (!parsed) return std::make_shared<FeedRecorder>();
    parser_ = feed::FeedParser::create(*parsed);
    parser_->setLoadLimits(limits);
    auto recorder = std::make_shared<FeedRecorder>();
    parser_->setDelegate(recorder);
    result_ = parser_->parse();
    parser_->setDelegate({});
    return recorder;
  }

  testsupport::ScopedContainer container_;  // the kept copies go into it
  TestServer server_;
  testsupport::ScopedEnv ca_{"TIDEWELL_CA_FILE", server_.caFile()};
  std::shared_ptr<feed::FeedParser> parser_;
  bool result_ = false;
};

TEST_F(FeedDownloadTest, LoadsAFeedOverHTTPS) {
  auto r = load(server_.url("/feed.xml"));
  EXPECT_TRUE(result_);
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
  EXPECT_EQ(r->items[1]->title, "Two");
  auto requests = server_.requestsForPath("/feed.xml");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].tls);
  EXPECT_TRUE(requests[0].header("User-Agent").value_or("").starts_with("Tidewell/"));
}

TEST_F(FeedDownloadTest, FollowsRedirectsAndTheFeedRewrite) {
  auto redirected = load(server_.url("/redirect/2?to=" + server_.url("/feed.xml")));
  EXPECT_TRUE(result_) << redirected->errorText();
  EXPECT_EQ(redirected->count("item"), 2);

  auto rewritten = load("feed://127.0.0.1:" + std::to_string(server_.httpPort()) + "/feed.xml");
  EXPECT_TRUE(result_) << rewritten->errorText();
  EXPECT_EQ(rewritten->count("item"), 2);
  ASSERT_TRUE(parser_->url());
  EXPECT_EQ(parser_->url()->scheme(), "http");

  auto toFile = load(server_.url("/redirect/1?to=file:///etc/passwd"));
  EXPECT_FALSE(result_);
  EXPECT_EQ(toFile->events, (std::vector<std::string>{"start", "fail"}));
}

TEST_F(FeedDownloadTest, FailsOnAnErrorStatusOrAnEmptyBody) {
  auto missing = load(server_.url("/status/404"));
  EXPECT_FALSE(result_);
  EXPECT_EQ(missing->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(missing->errorCode(), static_cast<long>(feed::FeedErrorCode::httpStatus));
  EXPECT_EQ(missing->errorText(), "cannot load the feed: HTTP status 404");

  TestServer::Fixture empty;
  server_.setFixture("/empty.xml", empty);
  auto nothing = load(server_.url("/empty.xml"));
  EXPECT_EQ(nothing->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(nothing->errorCode(), static_cast<long>(feed::FeedErrorCode::noData));
}

TEST_F(FeedDownloadTest, TimesOutASilentServerAndADrippingOne) {
  feed::FeedLoadLimits silent;
  silent.lowSpeedTime = std::chrono::seconds(1);
  auto stalled = load(server_.url("/stall"), silent);
  EXPECT_FALSE(result_);
  EXPECT_EQ(stalled->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(stalled->errorCode(), foundation::Error::timedOut);
  EXPECT_NE(stalled->errorText().find("cannot load the feed"), std::string::npos) << stalled->errorText();

  // Bytes keep coming, so only the limit on the whole load stops it.
  feed::FeedLoadLimits total;
  total.totalTime = std::chrono::seconds(1);
  auto dripping = load(server_.url("/media/feed.xml?size=100000&rate=5000&type=text/xml"), total);
  EXPECT_FALSE(result_);
  EXPECT_EQ(dripping->errorCode(), foundation::Error::timedOut);
}

TEST_F(FeedDownloadTest, RefusesABodyOverTheLimitWhileDownloading) {
  feed::FeedLoadLimits small;
  small.maxBytes = 1000;
  auto big = load(server_.url("/media/big.xml?size=5000000&type=text/xml"), small);
  EXPECT_FALSE(result_);
  EXPECT_EQ(big->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_NE(big->errorText().find("too large"), std::string::npos) << big->errorText();
}

TEST_F(FeedDownloadTest, DecodesWithTheHTTPCharset) {
  TestServer::Fixture fixture;
  fixture.body = "<rss><channel><item><title>\xCF\xF0\xE8\xE2\xE5\xF2</title></item></channel></rss>";
  fixture.charset = "windows-1251";
  server_.setFixture("/cp1251.xml", fixture);
  auto r = load(server_.url("/cp1251.xml"));
  ASSERT_EQ(r->items.size(), 1u) << r->errorText();
  EXPECT_EQ(r->items[0]->title, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
}

TEST_F(FeedDownloadTest, StopCancelsTheDownloadAndFinishes) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(server_.url("/stall")));
  auto recorder = std::make_shared<FeedRecorder>();
  parser->setDelegate(recorder);
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_.requestCount("/stall") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    parser->stopParsing();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(parser->parse());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));  // not the 60 s time-out
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_FALSE(parser->isParsing());
}

TEST(FeedDownloadTrustTest, RefusesAnUntrustedCertificate) {
  testsupport::ScopedContainer container;
  TestServer::Options options;
  options.certificate = TestServer::Certificate::untrusted;
  TestServer server(options);
  ASSERT_TRUE(server.isRunning()) << server.startError();
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", server.caFile());
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(server.url("/ok")));
  auto recorder = std::make_shared<FeedRecorder>();
  parser->setDelegate(recorder);
  EXPECT_FALSE(parser->parse());
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail"}));
}

}  // namespace
