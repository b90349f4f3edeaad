/*
 * Drives feed::FeedParser against a local test server and checks what reaches its delegate, which
 * source the bytes came from and when a kept copy replaces the network. A helper creates a parser,
 * attaches a recorder, parses synchronously and returns the recorded callbacks. The tests of kept
 * copies load an address once to store the feed, change or remove the server's answer, and load
 * again: the titles, the source and the logged requests then tell where the second reading came
 * from. Container, server and certificate variable must be in place before a load. Larger
 * generated feeds span several reader chunks, so that decoding, cuts and errors can be tested in
 * mid-stream.
 */
#include "feed/FeedParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "FeedRecorder.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "feed/detail/FeedDecoder.h"
#include "feed/detail/FeedReader.h"
#include "foundation/Container.h"
#include "foundation/Digest.h"

namespace {

using feedtest::FeedRecorder;
using testserver::TestServer;

// Later tests make a changed feed by replacing the first "One" in this text, so the word must not
// occur before the first item's title.
const char kFeed[] =
    "<?xml version=\"1.0\"?><rss><channel><title>Served</title>"
    "<item><title>One</title><enclosure url=\"https://cdn.example/1.mp3\" length=\"1\"/></item>"
    "<item><title>Two</title></item></channel></rss>";

// GoogleTest builds a new fixture object for each test, so a test starts with its own container,
// server and parser and meets no copy stored by another.
class FeedDownloadTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests need not check again that
  // the server started.
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning()) << server_.startError();
    TestServer::Fixture fixture;
    fixture.body = kFeed;
    server_.setFixture("/feed.xml", fixture);
  }

  // Parses `url` with a fresh parser; the recorder holds the callbacks.
  std::shared_ptr<FeedRecorder> load(const std::string& url, feed::FeedLoadLimits limits = {},
                                     std::optional<foundation::Date> copiesReadBefore = std::nullopt) {
    // A malformed address is reported without ending the test, because the fatal assertions work
    // only in functions that return void. The blank recorder spares callers a null check; parser_
    // and result_ keep the values of the previous load.
    auto parsed = foundation::URL::URLWithString(url);
    EXPECT_TRUE(parsed) << url;
    if (!parsed) return std::make_shared<FeedRecorder>();
    parser_ = feed::FeedParser::create(*parsed);
    // Limits, the time of the last reading and the delegate are all set before parse(), which runs
    // to its end before it returns.
    parser_->setLoadLimits(limits);
    parser_->setCopiesReadBefore(copiesReadBefore);
    auto recorder = std::make_shared<FeedRecorder>();
    parser_->setDelegate(recorder);
    result_ = parser_->parse();
    // The parser outlives this call, so that tests can ask it for its source and dates; without a
    // delegate it has no more hold on the recorder.
    parser_->setDelegate({});
    return recorder;
  }

  testsupport::ScopedContainer container_;  // the kept copies go into it
  TestServer server_;
  // Must stay below server_: members are initialized in order of declaration, and the value comes
  // from server_.caFile(). With another authority in this variable the same kind of server is
  // refused, as a test further down shows.
  testsupport::ScopedEnv ca_{"TIDEWELL_CA_FILE", server_.caFile()};
  // Describes the latest load only, as result_ does. A test that compares two loads keeps both
  // recorders and asks for the source before it loads again.
  std::shared_ptr<feed::FeedParser> parser_;
  bool result_ = false;
};

TEST_F(FeedDownloadTest, LoadsAFeedOverHTTPS) {
  auto r = load(server_.url("/feed.xml"));
  EXPECT_TRUE(result_);
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
  EXPECT_EQ(r->items[1]->title, "Two");
  auto requests = server_.requestsForPath("/feed.xml");
  // Guards the index below, and shows that one load costs one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].tls);
  // value_or turns a missing header into a text that fails the check, where dereferencing it would
  // be undefined.
  EXPECT_TRUE(requests[0].header("User-Agent").value_or("").starts_with("Tidewell/"));
}

TEST_F(FeedDownloadTest, ALoadedFeedThatIsNotUTF8IsReadAsLatin1) {
  // No charset and no declared encoding, and bytes that are not UTF-8: the text read as Latin-1
  // still refers to the downloaded bytes, which must stay alive while it is read.
  TestServer::Fixture fixture;
  // \xE9 is an accented e in Latin-1. In UTF-8 it would open a three-byte sequence, and the '<'
  // after it cannot continue one, so the body is not valid UTF-8.
  fixture.body =
      "<rss version=\"2.0\"><channel><title>T</title><item><title>Caf\xE9</title></item>"
      "</channel></rss>";
  fixture.contentType = "application/rss+xml";
  server_.setFixture("/latin1.xml", fixture);
  auto r = load(server_.url("/latin1.xml"));
  EXPECT_TRUE(result_);
  ASSERT_EQ(r->items.size(), 1u);
  // The character is U+00E9, delivered in UTF-8 as the bytes C3 A9.
  EXPECT_EQ(r->items[0]->title, "Caf\xC3\xA9");
}

TEST_F(FeedDownloadTest, FollowsRedirectsAndTheFeedRewrite) {
  auto redirected = load(server_.url("/redirect/2?to=" + server_.url("/feed.xml")));
  EXPECT_TRUE(result_) << redirected->errorText();
  EXPECT_EQ(redirected->count("item"), 2);

  // A feed: address is loaded as http:, so it needs the server's plain port and not the TLS one.
  // Afterwards url() reports the rewritten address.
  auto rewritten = load("feed://127.0.0.1:" + std::to_string(server_.httpPort()) + "/feed.xml");
  EXPECT_TRUE(result_) << rewritten->errorText();
  EXPECT_EQ(rewritten->count("item"), 2);
  ASSERT_TRUE(parser_->url());
  EXPECT_EQ(parser_->url()->scheme(), "http");

  // A redirect must not lead from the network to a local file. The load fails before info or an
  // item is delivered.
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

  // An answer without a body has a code of its own, noData, so a caller can tell it from a refused
  // request.
  TestServer::Fixture empty;
  server_.setFixture("/empty.xml", empty);
  auto nothing = load(server_.url("/empty.xml"));
  EXPECT_EQ(nothing->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(nothing->errorCode(), static_cast<long>(feed::FeedErrorCode::noData));
}

TEST_F(FeedDownloadTest, TimesOutASilentServerAndADrippingOne) {
  feed::FeedLoadLimits silent;
  // Limits the silence alone: the server accepts the request and sends nothing, so the load ends
  // after about a second.
  silent.lowSpeedTime = std::chrono::seconds(1);
  auto stalled = load(server_.url("/stall"), silent);
  EXPECT_FALSE(result_);
  EXPECT_EQ(stalled->events, (std::vector<std::string>{"start", "fail"}));
  // A time-out is reported with a code of foundation::Error, while a bad status or an empty body
  // has one of FeedErrorCode.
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
  // The body offered is 5,000,000 bytes, 5000 times the limit. The events show that nothing of it
  // was delivered before the refusal.
  small.maxBytes = 1000;
  auto big = load(server_.url("/media/big.xml?size=5000000&type=text/xml"), small);
  EXPECT_FALSE(result_);
  EXPECT_EQ(big->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_NE(big->errorText().find("too large"), std::string::npos) << big->errorText();
}

TEST_F(FeedDownloadTest, DecodesWithTheHTTPCharset) {
  TestServer::Fixture fixture;
  // The body declares no encoding, so the charset of the HTTP answer alone gives these bytes their
  // meaning. \xCF, for example, is U+041F in windows-1251 and comes out as D0 9F in UTF-8.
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
  // Waits until the server has seen the request, so that the stop arrives during the download and
  // not before parse() has begun. It needs its own thread because parse() blocks this one.
  std::thread stopper([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return server_.requestCount("/stall") > 0; },
                                        std::chrono::seconds(20)));
    parser->stopParsing();
  });
  auto started = std::chrono::steady_clock::now();
  // A stop the caller asked for counts as success: parse() returns true and the recorder sees
  // "finish" and no "fail".
  EXPECT_TRUE(parser->parse());
  // The thread uses the parser and the server by reference, so it must end before they go out of
  // scope.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));  // not the 60 s time-out
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_FALSE(parser->isParsing());
}

// Builds its own server in place of the fixture's, because the certificate is chosen when the
// server is created.
TEST(FeedDownloadTrustTest, RefusesAnUntrustedCertificate) {
  testsupport::ScopedContainer container;
  TestServer::Options options;
  options.certificate = TestServer::Certificate::untrusted;
  TestServer server(options);
  ASSERT_TRUE(server.isRunning()) << server.startError();
  // Set from the server's own caFile(), just as in the tests that succeed, so that the certificate
  // is what makes this load fail.
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", server.caFile());
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(server.url("/ok")));
  auto recorder = std::make_shared<FeedRecorder>();
  parser->setDelegate(recorder);
  EXPECT_FALSE(parser->parse());
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail"}));
}

}  // namespace

namespace {

// An RSS feed of `count` items titled title(i), each with a description that pads it, so that a
// few thousand items span several of the reader's chunks.
std::string bigFeed(int count, const std::function<std::string(int)>& title, std::string_view opening = "",
                    std::string_view extraItem = "") {
  // The opening goes before the rss element, where an XML declaration has to stand. The extra item
  // comes after the numbered ones, which makes count + 1 in all. Titles are inserted as they are,
  // unescaped, so a test can place raw bytes or a bare ampersand in them.
  std::string feed(opening);
  feed += "<rss version=\"2.0\"><channel><title>Big</title>\n";
  for (int i = 0; i < count; ++i) {
    feed += "<item><title>" + title(i) +
            "</title><description>Some words that make the item as long as a real one.</description>"
            "<enclosure url=\"https://cdn.example/" +
            std::to_string(i) + ".mp3\" length=\"1\"/></item>\n";
  }
  feed += extraItem;
  feed += "</channel></rss>\n";
  return feed;
}

// An item without a title becomes "(none)", so the list keeps its length and positions and two
// readings can be compared item by item.
std::vector<std::string> titles(const FeedRecorder& recorder) {
  std::vector<std::string> all;
  for (const auto& item : recorder.items)
    all.push_back(item->title.value_or("(none)"));
  return all;
}

// For two items this gives start, info, item, item, finish. With "fail" as the last event it
// describes a load that broke off after delivering those items.
std::vector<std::string> expectedEvents(std::size_t items, const char* last = "finish") {
  std::vector<std::string> events{"start", "info"};
  events.insert(events.end(), items, "item");
  events.push_back(last);
  return events;
}

TEST_F(FeedDownloadTest, KeepsTheFeedAndParsesTheCopyOnANotModifiedAnswer) {
  const char* lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
  TestServer::Fixture fixture;
  fixture.body = kFeed;
  fixture.headers = {{"ETag", "\"v1\""}, {"Last-Modified", lastModified}};
  server_.setFixture("/kept.xml", fixture);
  auto first = load(server_.url("/kept.xml"));
  ASSERT_TRUE(result_) << first->errorText();
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::network);
  // A feed that came from the network has no copy date: the date speaks of the copy a parse relied
  // on.
  EXPECT_FALSE(parser_->keptCopyDate());

  // The server's bytes change but not its validators: only the kept copy can give "One" now.
  auto before = foundation::Date::now();
  // find() runs on one temporary string and replace() on another with the same content, so the
  // position fits both.
  fixture.body = std::string(kFeed).replace(std::string(kFeed).find("One"), 3, "New");
  server_.setFixture("/kept.xml", fixture);
  auto second = load(server_.url("/kept.xml"));
  ASSERT_TRUE(result_) << second->errorText();
  EXPECT_EQ(second->events, first->events);
  EXPECT_EQ(titles(*second), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModified);
  ASSERT_TRUE(parser_->keptCopyDate());
  EXPECT_GE(parser_->keptCopyDate()->millisecondsSince1970(), before.millisecondsSince1970());
  auto requests = server_.requestsForPath("/kept.xml");
  ASSERT_EQ(requests.size(), 2u);
  // Nothing was kept at the first request, so it carries no validators. The second sends back both
  // that the first answer gave.
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[1].header("If-Modified-Since"), lastModified);

  // A new version replaces the copy.
  fixture.headers = {{"ETag", "\"v2\""}};
  server_.setFixture("/kept.xml", fixture);
  auto third = load(server_.url("/kept.xml"));
  EXPECT_EQ(titles(*third), (std::vector<std::string>{"New", "Two"}));
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::network);
  // A fourth load shows that the new validators were stored along with the new bytes: "v2" is sent
  // and confirmed.
  load(server_.url("/kept.xml"));
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModified);
  EXPECT_EQ(server_.requestsForPath("/kept.xml").back().header("If-None-Match"), "\"v2\"");
}

// A caller that has read every copy received before a time gets no second reading of such a copy
// on a 304; a copy received later, or kept without its time of receipt, is read as always, and a
// changed feed is delivered whatever the time.
TEST_F(FeedDownloadTest, ACopyTheCallerHasReadIsNotReadAgainOnANotModifiedAnswer) {
  TestServer::Fixture fixture;
  fixture.body = kFeed;
  fixture.headers = {{"ETag", "\"v1\""}};
  server_.setFixture("/read.xml", fixture);
  const std::string url = server_.url("/read.xml");
  // Passes default limits explicitly, just to reach the third parameter of load().
  auto loadReadBefore = [&](std::optional<foundation::Date> readBefore) { return load(url, {}, readBefore); };
  auto before = foundation::Date::now();
  ASSERT_TRUE(loadReadBefore(std::nullopt)->items.size() == 2u);
  // The extra millisecond puts this time after the receipt of the copy, even if both fall in the
  // same millisecond.
  auto after =
      foundation::Date::fromMillisecondsSince1970(foundation::Date::now().millisecondsSince1970() + 1);
  // The file name is the SHA-256 of the address, so the test can find and edit what the parser
  // stored for this feed.
  const std::string validators =
      foundation::Container::libraryPath() + "/Caches/Feeds/" + foundation::sha256Hex(url) + ".json";
  // Saved so that each case can start from the validators of the first load. A confirmation
  // changes them, and the cases would otherwise depend on their order.
  const std::string keptValidators = testsupport::readFile(validators);

  struct Case {
    const char* name;
    std::optional<foundation::Date> readBefore;
    bool withoutReceipt;  // the validators as a copy kept without its time of receipt has them
    feed::FeedSource source;
  };
  // The copy was received between the two times. With the earlier one it counts as unread and is
  // delivered; with the later one it is skipped, unless its validators hold no time of receipt to
  // compare.
  const Case kCases[] = {
      {"read before the copy came", before, false, feed::FeedSource::notModified},
      {"read since the copy came", after, false, feed::FeedSource::notModifiedUnread},
      {"no time", std::nullopt, false, feed::FeedSource::notModified},
      {"a copy of unknown age", after, true, feed::FeedSource::notModified},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The replacement keeps only the ETag, so the request is still conditional and can still be
    // answered with 304.
    testsupport::writeFile(validators, c.withoutReceipt ? "{\"etag\":\"\\\"v1\\\"\"}" : keptValidators);
    server_.clearRequests();
    auto recorder = loadReadBefore(c.readBefore);
    EXPECT_TRUE(result_) << recorder->errorText();
    EXPECT_EQ(parser_->sourceOfLastParse(), c.source);
    ASSERT_EQ(server_.requestsForPath("/read.xml").size(), 1u);
    EXPECT_EQ(server_.requestsForPath("/read.xml")[0].header("If-None-Match"), "\"v1\"");
    if (c.source == feed::FeedSource::notModifiedUnread) {
      // A skipped copy is a successful parse without content: not even info is delivered.
      EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
      ASSERT_TRUE(parser_->keptCopyDate()) << "the copy was confirmed";
      EXPECT_FALSE(*parser_->keptCopyDate() < before);
    } else {
      EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
    }
  }

  // A confirmation is no receipt: the copy read since stays unread after another 304.
  testsupport::writeFile(validators, keptValidators);
  // By now the clock has passed the time given. If the 304 of this load counted as a receipt, the
  // next load would find the copy newer than that time and deliver it again.
  loadReadBefore(after);
  loadReadBefore(after);
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModifiedUnread);
  // A copy of unknown age is read at its first confirmation, which dates it: one who has read
  // it since then need not read it again.
  testsupport::writeFile(validators, "{\"etag\":\"\\\"v1\\\"\"}");
  // Taken before the undated copy is confirmed for the first time. The receipt set by that
  // confirmation is not before it, so a caller who read everything up to here still gets the copy.
  auto dated = foundation::Date::now();
  EXPECT_EQ(loadReadBefore(after)->items.size(), 2u);
  EXPECT_EQ(loadReadBefore(dated)->items.size(), 2u) << "read before it was dated";
  // Later than the confirmation that dated the copy, so with this time the copy counts as read.
  auto since =
      foundation::Date::fromMillisecondsSince1970(foundation::Date::now().millisecondsSince1970() + 1);
  EXPECT_TRUE(loadReadBefore(since)->items.empty());
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModifiedUnread);
  // A changed feed comes whole, and its new copy is read on the next 304 until the caller has
  // read it.
  fixture.body = std::string(kFeed).replace(std::string(kFeed).find("One"), 3, "New");
  fixture.headers = {{"ETag", "\"v2\""}};
  server_.setFixture("/read.xml", fixture);
  // The time given lies before the receipt of the new version, so it holds back neither this load
  // nor the reading of the new copy after it.
  auto changed = loadReadBefore(after);
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::network);
  EXPECT_EQ(titles(*changed), (std::vector<std::string>{"New", "Two"}));
  auto again = loadReadBefore(after);
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModified);
  EXPECT_EQ(titles(*again), (std::vector<std::string>{"New", "Two"}));
}

// The kept copy read in place of a 304 answer, in pieces, gives what its load gave, also when its
// reading changes from UTF-8 to Latin-1 in the first piece, in a later one or at the end.
TEST_F(FeedDownloadTest, AKeptCopyReadsAsItsLoadWhereverItsReadingChanges) {
  // Enough items for the feed to exceed two chunks, with item 15000 near the middle, so a change
  // of reading there comes after pieces have already been parsed as UTF-8.
  const int count = 30000;
  auto ascii = [](int i) { return "Item " + std::to_string(i); };
  struct Case {
    const char* name;
    std::string body;
  };
  const Case kCases[] = {
      {"UTF-8", bigFeed(count, [](int i) { return "Caf\xC3\xA9 " + std::to_string(i); })},
      {"Latin-1 at the start", bigFeed(count, ascii, "<?xml version=\"1.0\"?><!-- caf\xE9 -->")},
      {"Latin-1 after a piece",
       bigFeed(count, [](int i) { return i == 15000 ? "Caf\xE9" : "Item " + std::to_string(i); })},
      {"Latin-1 at the end", bigFeed(count, ascii, "", "<item><title>Caf\xE9</title></item>")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Guards the meaning of the cases: in a feed of one chunk there would be no later piece for
    // the reading to change in.
    ASSERT_GT(c.body.size(), 2 * feed::detail::FeedReader::kChunkBytes);
    TestServer::Fixture fixture;
    fixture.body = c.body;
    fixture.headers = {{"ETag", "\"v1\""}};
    // A path of its own, so that no case meets the copy of another.
    std::string path = "/copy-" + std::to_string(&c - kCases) + ".xml";
    server_.setFixture(path, fixture);
    auto first = load(server_.url(path));
    ASSERT_TRUE(result_) << first->errorText();
    EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::network);
    auto second = load(server_.url(path));
    EXPECT_TRUE(result_) << second->errorText();
    EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModified);
    // The load itself is the measure here: what counts is that the copy gives the same events and
    // titles, whatever the reading was.
    EXPECT_EQ(second->events, first->events);
    EXPECT_EQ(titles(*second), titles(*first));
  }
}

// The kept copy read on its own, as a command does that lists the episodes without the network:
// the charset of the answer that gave the bytes decides their decoding, as it did for the load.
TEST_F(FeedDownloadTest, ParsesTheKeptCopyWithoutTheNetworkDecodedAsItsLoadWas) {
  const std::string url = server_.url("/kept-1251.xml");
  // Created before anything is kept and used again later. hasKeptCopy() goes from false to true on
  // the same object, so it looks at the store anew.
  auto reader = feed::FeedParser::create(*foundation::URL::URLWithString(url));
  auto none = std::make_shared<FeedRecorder>();
  reader->setDelegate(none);
  EXPECT_FALSE(reader->hasKeptCopy());
  // Without a copy this is an ordinary failure with start and fail, so a delegate needs no special
  // case for it.
  EXPECT_FALSE(reader->parseKeptCopy());
  EXPECT_EQ(none->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(none->errorCode(), static_cast<long>(feed::FeedErrorCode::noData));
  EXPECT_EQ(none->errorText(), "no kept copy of the feed");

  TestServer::Fixture fixture;
  fixture.body = "<rss><channel><item><title>\xCF\xF0\xE8\xE2\xE5\xF2</title></item></channel></rss>";
  fixture.charset = "windows-1251";
  server_.setFixture("/kept-1251.xml", fixture);
  auto loaded = load(url);
  ASSERT_TRUE(result_) << loaded->errorText();
  // The server now has another title. If the parser went to the network after all, the reading
  // below would give "changed".
  fixture.body = "<rss><channel><item><title>changed</title></item></channel></rss>";
  server_.setFixture("/kept-1251.xml", fixture);

  auto kept = std::make_shared<FeedRecorder>();
  reader->setDelegate(kept);
  EXPECT_TRUE(reader->hasKeptCopy());
  // Taken after the load. The copy's date must not be later, so reading the copy leaves its date
  // alone, unlike a confirmation by the server.
  auto before = foundation::Date::now();
  EXPECT_TRUE(reader->parseKeptCopy()) << kept->errorText();
  EXPECT_EQ(kept->events, loaded->events);
  EXPECT_EQ(titles(*kept), (std::vector<std::string>{"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}));
  // Reading the copy on request reports data. The value keptCopy is what parse() reports when it
  // falls back after a failed load.
  EXPECT_EQ(reader->sourceOfLastParse(), feed::FeedSource::data);
  ASSERT_TRUE(reader->keptCopyDate());
  EXPECT_LE(reader->keptCopyDate()->millisecondsSince1970(), before.millisecondsSince1970());
  // The one request is that of the load; neither hasKeptCopy() nor parseKeptCopy() made another.
  EXPECT_EQ(server_.requestCount("/kept-1251.xml"), 1u);
}

// Relative enclosure addresses mean the address the bytes came from: the one after the redirects,
// also when the kept copy is read (on a 304 through the same redirect, or without the network).
TEST_F(FeedDownloadTest, ResolvesRelativeEnclosuresAgainstTheAddressAfterRedirects) {
  TestServer::Fixture fixture;
  fixture.body =
      "<rss><channel><item><title>One</title><enclosure url=\"ep1.mp3\"/><enclosure url=\"/media/ep2.mp3\"/>"
      "<enclosure url=\"https://cdn.example/ep3.mp3\"/></item></channel></rss>";
  fixture.headers = {{"ETag", "\"r1\""}};
  server_.setFixture("/shows/a/feed.xml", fixture);
  const std::string start = server_.url("/redirect/1?to=" + server_.url("/shows/a/feed.xml"));
  // "ep1.mp3" joins the folder /shows/a/, "/media/ep2.mp3" starts at the root, and the absolute
  // address stays as it is. Resolved against the starting address, the first would become
  // /redirect/ep1.mp3.
  const std::vector<std::string> expected = {server_.url("/shows/a/ep1.mp3"), server_.url("/media/ep2.mp3"),
                                             "https://cdn.example/ep3.mp3"};
  // value_or() lets an item without enclosures add nothing. Each enclosure must have a url, as the
  // result is dereferenced unchecked.
  auto urls = [](const FeedRecorder& r) {
    std::vector<std::string> found;
    for (const auto& item : r.items)
      for (const auto& enclosure : item->enclosures.value_or(std::vector<foundation::Record>{}))
        found.push_back(*enclosure->stringForKey("url"));
    return found;
  };

  auto loaded = load(start);
  ASSERT_TRUE(result_) << loaded->errorText();
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::network);
  EXPECT_EQ(urls(*loaded), expected);

  auto confirmed = load(start);
  ASSERT_TRUE(result_) << confirmed->errorText();
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::notModified);
  EXPECT_EQ(urls(*confirmed), expected);

  // A new parser knows only the starting address, so the address after the redirect has to be
  // stored with the copy for the relative ones to resolve.
  auto reader = feed::FeedParser::create(*foundation::URL::URLWithString(start));
  auto kept = std::make_shared<FeedRecorder>();
  reader->setDelegate(kept);
  EXPECT_TRUE(reader->parseKeptCopy()) << kept->errorText();
  EXPECT_EQ(urls(*kept), expected);
}

TEST_F(FeedDownloadTest, AServerErrorParsesTheCopyButAClientErrorFails) {
  TestServer::Fixture fixture;
  fixture.body = kFeed;
  server_.setFixture("/flaky.xml", fixture);
  // The left side of && runs first, so result_ is read after this load has set it. The fixture
  // sets neither ETag nor Last-Modified, and the copy is kept all the same.
  ASSERT_TRUE(load(server_.url("/flaky.xml")) && result_);

  // The HTML body of the error answer must not reach the parser: two items come out, and they are
  // those of the copy.
  fixture.status = 503;
  fixture.body = "<html>down for maintenance</html>";
  server_.setFixture("/flaky.xml", fixture);
  auto offline = load(server_.url("/flaky.xml"));
  EXPECT_TRUE(result_) << offline->errorText();
  EXPECT_EQ(offline->events, expectedEvents(2));
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::keptCopy);
  EXPECT_TRUE(parser_->keptCopyDate());

  // The copy is still there, yet a 404 is an answer about the address itself and is passed on as a
  // failure, with none as the source.
  fixture.status = 404;
  server_.setFixture("/flaky.xml", fixture);
  auto missing = load(server_.url("/flaky.xml"));
  EXPECT_FALSE(result_);
  EXPECT_EQ(missing->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(missing->errorText(), "cannot load the feed: HTTP status 404");
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::none);
}

// Loads of one feed from a server of its own, which a test may stop or replace.
class FeedOfflineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->isRunning()) << server_->startError();
    TestServer::Fixture fixture;
    fixture.body = kFeed;
    server_->setFixture("/feed.xml", fixture);
    url_ = foundation::URL::URLWithString(server_->url("/feed.xml"));
  }

  // Keeps the parser next to the outcome, so a test can question several loads side by side; the
  // other fixture remembers just the last one.
  struct Load {
    bool ok;
    std::shared_ptr<FeedRecorder> recorder;
    std::shared_ptr<feed::FeedParser> parser;
  };
  Load loadOnce(const foundation::URL& url, feed::FeedLoadLimits limits = {}) {
    auto parser = feed::FeedParser::create(url);
    parser->setLoadLimits(limits);
    auto recorder = std::make_shared<FeedRecorder>();
    parser->setDelegate(recorder);
    bool ok = parser->parse();
    return {ok, recorder, parser};
  }

  testsupport::ScopedContainer container_;
  // Held by pointer so that a test can end the server in mid-test with reset(). After that server_
  // is null, and whatever is needed from it must have been read before.
  std::unique_ptr<TestServer> server_ = std::make_unique<TestServer>();
  // The path is read from the server once, at construction, so this must follow server_.
  testsupport::ScopedEnv ca_{"TIDEWELL_CA_FILE", server_->caFile()};
  foundation::URLRef url_;
};

TEST_F(FeedOfflineTest, ParsesTheKeptCopyWhenTheServerIsGone) {
  auto first = loadOnce(*url_);
  ASSERT_TRUE(first.ok) << first.recorder->errorText();

  server_.reset();  // connections to its port are refused from now on
  auto offline = loadOnce(*url_);
  EXPECT_TRUE(offline.ok) << offline.recorder->errorText();
  EXPECT_EQ(offline.recorder->events, first.recorder->events);
  EXPECT_EQ(titles(*offline.recorder), titles(*first.recorder));
  EXPECT_EQ(offline.parser->sourceOfLastParse(), feed::FeedSource::keptCopy);
  ASSERT_TRUE(offline.parser->keptCopyDate());

  // Without a copy the same failure is a failed load, as it always was.
  auto lone = loadOnce(*foundation::URL::URLWithString(url_->absoluteString() + "?other"));
  EXPECT_FALSE(lone.ok);
  EXPECT_EQ(lone.recorder->events, (std::vector<std::string>{"start", "fail"}));
  EXPECT_EQ(lone.recorder->errorCode(), foundation::Error::cannotConnectToHost);
}

TEST_F(FeedOfflineTest, AnImpossibleDateOfTheKeptCopyIsNoDate) {
  auto first = loadOnce(*url_);
  ASSERT_TRUE(first.ok) << first.recorder->errorText();
  // With the server gone the loads below all fall back on the copy, which is when its date is
  // shown to a user.
  server_.reset();
  const std::string validators = foundation::Container::libraryPath() + "/Caches/Feeds/" +
                                 foundation::sha256Hex(url_->absoluteString()) + ".json";
  // Makes sure the member the cases overwrite is one the parser really writes under this name.
  ASSERT_TRUE(testsupport::readFile(validators).find("\"date\"") != std::string::npos);
  const std::int64_t now = foundation::Date::now().millisecondsSince1970();
  const std::int64_t hour = 3600 * 1000;
  struct Case {
    std::string date;  // the member as written, or empty for none
    std::optional<std::int64_t> shown;
  };
  // The values go into the JSON as they stand, so the text case brings its own quotes. An hour
  // ahead is accepted and 48 hours are not; the limit in between is not fixed here. The negative
  // value is one day before 1970.
  const Case kCases[] = {
      {std::to_string(now - hour), now - hour},
      {std::to_string(now + hour), now + hour},  // a clock a little ahead
      {"9223372036854775807", std::nullopt},
      {std::to_string(now + 48 * hour), std::nullopt},
      {"-86400000", std::nullopt},
      {"\"17 Aug 292278994\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    // An empty date stands for the member left out, which leaves an empty object.
    testsupport::writeFile(validators, c.date.empty() ? "{}" : "{\"date\":" + c.date + "}");
    auto offline = loadOnce(*url_);
    EXPECT_TRUE(offline.ok) << offline.recorder->errorText();
    // A date that cannot be believed costs the date alone: the copy is still parsed in full.
    EXPECT_EQ(titles(*offline.recorder), titles(*first.recorder));
    EXPECT_EQ(offline.parser->sourceOfLastParse(), feed::FeedSource::keptCopy);
    auto date = offline.parser->keptCopyDate();
    EXPECT_EQ(date ? std::optional(date->millisecondsSince1970()) : std::nullopt, c.shown);
  }
}

// A server that takes the connection and never says a word: TLS never starts, so only a
// time-out ends a load from it.
class SilentListener {
 public:
  // Tries for a few seconds: another process's connection may hold the port for a moment.
  explicit SilentListener(int port) {
    // The close-on-exec flag keeps a process started meanwhile from inheriting the socket and so
    // holding the port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port has just been in use, and its old connections may linger in TIME_WAIT; without
    // SO_REUSEADDR, bind() could be refused for that reason.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The chain stops at the first failure, so bind() is not tried without a socket, nor listen()
    // without a bound port. No accept() follows: the kernel completes connections from the
    // backlog, so a client gets connected and then waits for bytes that do not come.
    listening_ = fd_ >= 0 &&
                 testsupport::eventually(
                     [&] {
                       if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                         return true;
                       // Saved at once, because calls between two attempts may change errno.
                       error_ = errno;
                       return false;
                     },
                     std::chrono::seconds(5)) &&
                 ::listen(fd_, 8) == 0;
    // Leaves an errno that was saved from bind() in place.
    if (!listening_ && !error_) error_ = errno;
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor, and a copy would close it a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool isListening() const { return listening_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  int error_ = 0;
};

TEST_F(FeedOfflineTest, TheKeptCopyStandsInForAnUntrustedServerAndATimeOut) {
  auto first = loadOnce(*url_);
  ASSERT_TRUE(first.ok) << first.recorder->errorText();

  {
    // The server's certificate is no longer trusted: only another authority is.
    TestServer stranger;
    ASSERT_TRUE(stranger.isRunning()) << stranger.startError();
    // Replaces the authority for this block only. The address stays the same and the server is
    // still up, so trust is the one thing that has changed.
    testsupport::ScopedEnv otherAuthority("TIDEWELL_CA_FILE", stranger.caFile());
    auto untrusted = loadOnce(*url_);
    EXPECT_TRUE(untrusted.ok) << untrusted.recorder->errorText() << " (code "
                              << untrusted.recorder->errorCode() << ")";
    EXPECT_EQ(titles(*untrusted.recorder), titles(*first.recorder));
    EXPECT_EQ(untrusted.parser->sourceOfLastParse(), feed::FeedSource::keptCopy);
  }

  // The port answers no more than the connection.
  int port = server_->port();
  server_.reset();
  // Takes over the very port of the old server, so the address is unchanged and leads to the same
  // kept copy.
  SilentListener silent(port);
  ASSERT_TRUE(silent.isListening()) << "port " << port << ": " << std::strerror(silent.error());
  feed::FeedLoadLimits limits;
  // The connection succeeds and then nothing comes, so this limit is what ends the load and lets
  // the copy stand in.
  limits.totalTime = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto timedOut = loadOnce(*url_, limits);
  EXPECT_TRUE(timedOut.ok) << timedOut.recorder->errorText() << " (code " << timedOut.recorder->errorCode()
                           << ")";
  EXPECT_EQ(timedOut.recorder->events, first.recorder->events);
  EXPECT_EQ(titles(*timedOut.recorder), titles(*first.recorder));
  EXPECT_EQ(timedOut.parser->sourceOfLastParse(), feed::FeedSource::keptCopy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(FeedDownloadTest, ACutStreamKeepsWhatWasDeliveredAndNeverReplacesTheCopy) {
  const int count = 30000;
  std::string feed = bigFeed(count, [](int i) { return "Item " + std::to_string(i); });
  // With more than two chunks in the feed, the cut at three quarters lies beyond one and a half
  // chunks, so a whole chunk has been parsed by then.
  ASSERT_GT(feed.size(), 2 * feed::detail::FeedReader::kChunkBytes);
  TestServer::Fixture fixture;
  fixture.body = feed;
  server_.setFixture("/big.xml", fixture);
  auto whole = load(server_.url("/big.xml"));
  ASSERT_TRUE(result_) << whole->errorText();
  EXPECT_EQ(whole->count("item"), count);

  // Cut after more than a chunk: the items parsed so far stay delivered, and the load fails.
  server_.cutFixture("/big.xml", feed.size() * 3 / 4);
  auto cut = load(server_.url("/big.xml"));
  EXPECT_FALSE(result_);
  EXPECT_GT(cut->count("item"), 0);
  EXPECT_LT(cut->count("item"), count);
  // A copy exists at this point but is not used: the delegate already has items, and reading the
  // copy would deliver them again.
  EXPECT_EQ(cut->events, expectedEvents(static_cast<std::size_t>(cut->count("item")), "fail"));
  EXPECT_NE(cut->errorText().find("cannot load the feed"), std::string::npos) << cut->errorText();

  // Cut before any item came: the kept copy (still the whole feed) stands in.
  server_.cutFixture("/big.xml", 100);
  auto early = load(server_.url("/big.xml"));
  EXPECT_TRUE(result_) << early->errorText();
  // One start and one info, so the change from the broken stream to the copy does not show in the
  // callbacks. The full count also proves that the cut load before did not replace the copy.
  EXPECT_EQ(early->events, expectedEvents(count));
  EXPECT_EQ(parser_->sourceOfLastParse(), feed::FeedSource::keptCopy);
}

// Each case is read as it arrives over the network, from a file in pieces and from memory, and
// must give the items the whole text gives when it is decoded first and parsed in one piece.
TEST_F(FeedDownloadTest, DecodesAStreamAsTheWholeTextIsDecoded) {
  const int count = 8000;
  auto ascii = [](int i) { return "Item " + std::to_string(i); };
  auto russian = [](int i) { return "\xCF\xF0\xE8\xE2\xE5\xF2 " + std::to_string(i); };   // windows-1251
  // Mixes characters of two and three bytes, and the growing numbers shift their positions, so
  // that a chunk may end inside one.
  auto accented = [](int i) { return "Caf\xC3\xA9 \xE2\x82\xAC " + std::to_string(i); };  // UTF-8
  // Writes the byte-order mark FF FE and then two bytes per character, the low one first. C3 A9
  // becomes ((C3 & 1F) << 6) | (A9 & 3F) = E9 and is written as E9 00.
  auto toUTF16LE = [](const std::string& utf8) {
    std::string wide = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size();) {  // the feeds here hold only ASCII and 2-byte characters
      // Goes through unsigned char, because a plain char may be signed, and C3 would then turn
      // into a huge unsigned number.
      unsigned code = static_cast<unsigned char>(utf8[i]);
      if (code >= 0xC0) {
        code = ((code & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
        i += 2;
      } else {
        i += 1;
      }
      wide += static_cast<char>(code & 0xFF);
      wide += static_cast<char>(code >> 8);
    }
    return wide;
  };
  // Latin-1 bytes only after more than a chunk of ASCII, so that items were delivered as UTF-8
  // before the reading has to change.
  std::string lateLatin1 =
      bigFeed(count, ascii, "<?xml version=\"1.0\"?>", "<item><title>Caf\xE9 at the end</title></item>");
  // lastTitle is the expected UTF-8 title of the last item. It ties the reference to a known text,
  // so that all readings being wrong alike would not pass.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> charset;
    std::string lastTitle;
  };
  // The numbered feeds end at 7999, which is count - 1. In the last case \x81 has no character in
  // windows-1252 and comes out as U+0081, written C2 81.
  const Case cases[] = {
      {"HTTP charset", bigFeed(count, russian), "windows-1251",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 7999"},
      {"byte-order mark",
       toUTF16LE(bigFeed(count, [](int i) { return "\xC3\xA9t\xC3\xA9 " + std::to_string(i); })),
       std::nullopt, "\xC3\xA9t\xC3\xA9 7999"},
      {"declaration", bigFeed(count, russian, "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"),
       std::nullopt, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 7999"},
      {"UTF-8 cut anywhere", bigFeed(count, accented), std::nullopt, "Caf\xC3\xA9 \xE2\x82\xAC 7999"},
      {"Latin-1 after a chunk", lateLatin1, std::nullopt, "Caf\xC3\xA9 at the end"},
      {"undeclared windows-1252 byte",
       bigFeed(count, ascii, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
               "<item><title>x\x81y</title></item>"),
       std::nullopt, "x\xC2\x81y"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes the whole text at once, and the next step parses it as UTF-8. The piecewise readings
    // are then measured against this result.
    auto text = feed::detail::decodeFeedText(c.bytes, c.charset);
    ASSERT_TRUE(text);
    auto reference = feedtest::parseBytes(*text, std::string("utf-8"));
    ASSERT_EQ(reference->events.back(), "finish") << reference->errorText();
    // back() on an empty list would be undefined, so the test ends here if nothing was parsed.
    ASSERT_FALSE(reference->items.empty());
    EXPECT_EQ(reference->items.back()->title, c.lastTitle);

    auto fromMemory = feedtest::parseBytes(c.bytes, c.charset);
    EXPECT_EQ(fromMemory->events, reference->events) << fromMemory->errorText();
    EXPECT_EQ(titles(*fromMemory), titles(*reference));

    TestServer::Fixture fixture;
    fixture.body = c.bytes;
    fixture.charset = c.charset.value_or("");
    server_.setFixture("/case.xml", fixture);
    auto served = load(server_.url("/case.xml"));
    EXPECT_EQ(served->events, reference->events) << served->errorText();
    EXPECT_EQ(titles(*served), titles(*reference));

    // A file brings no charset from an HTTP header, so just the cases whose bytes speak for
    // themselves are read this way.
    if (!c.charset) {
      std::string path = dir.path() + "/case.xml";
      testsupport::writeFile(path, c.bytes);
      auto parser = feed::FeedParser::create(*foundation::URL::fileURLWithPath(path));
      auto fromFile = std::make_shared<FeedRecorder>();
      parser->setDelegate(fromFile);
      parser->parseFile(path);
      EXPECT_EQ(fromFile->events, reference->events) << fromFile->errorText();
      EXPECT_EQ(titles(*fromFile), titles(*reference));

      // A pipe cannot be mapped or read twice: it is read in pieces, and collected.
      std::string fifo = dir.path() + "/case.fifo";
      // The name is used again by the next case, and mkfifo() fails if it exists, so the pipe is
      // removed after each reading.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
      // thread while the parser reads here.
      std::thread writer([&] { testsupport::writeFile(fifo, c.bytes); });
      auto fromPipe = std::make_shared<FeedRecorder>();
      parser->setDelegate(fromPipe);
      parser->parseFile(fifo);
      writer.join();
      ::unlink(fifo.c_str());
      EXPECT_EQ(fromPipe->events, reference->events) << fromPipe->errorText();
      EXPECT_EQ(titles(*fromPipe), titles(*reference));
    }
  }
}

TEST_F(FeedDownloadTest, MendsBareAmpersandsFoundLateInAStream) {
  const int count = 20000;
  // &nbsp; is not among the entities XML itself defines, and the bare & in "Q&A" is not
  // well-formed. Both come after 20000 good items, when many have already been delivered.
  std::string feed = bigFeed(
      count, [](int i) { return "Item " + std::to_string(i); }, "",
      "<item><title>Q&A&nbsp;time</title></item>");
  TestServer::Fixture fixture;
  fixture.body = feed;
  server_.setFixture("/amp.xml", fixture);
  auto r = load(server_.url("/amp.xml"));
  EXPECT_TRUE(result_) << r->errorText();
  // The exact count shows that the mending neither repeats nor loses items delivered before the
  // ampersand was met.
  EXPECT_EQ(r->events, expectedEvents(count + 1));
  ASSERT_EQ(r->items.size(), static_cast<std::size_t>(count + 1));
  EXPECT_EQ(r->items[count - 1]->title, "Item " + std::to_string(count - 1));
  // The entity becomes a no-break space, U+00A0, in UTF-8 C2 A0, while the bare ampersand stays as
  // text.
  EXPECT_EQ(r->items[count]->title, "Q&A\xC2\xA0time");
}

TEST_F(FeedDownloadTest, AnInvalidByteInTheHTTPCharsetFailsAfterTheItemsBeforeIt) {
  const int count = 20000;
  TestServer::Fixture fixture;
  // ISO-2022-JP is 7-bit: a byte over 0x7F is no text of it.
  fixture.body = bigFeed(
      count, [](int i) { return "Item " + std::to_string(i); }, "", "<item><title>\xFF</title></item>");
  // The charset named by HTTP is binding: \xFF could be read as Latin-1, but the parser does not
  // fall back to that here and reports cannotDecode.
  fixture.charset = "ISO-2022-JP";
  server_.setFixture("/bad.xml", fixture);
  auto r = load(server_.url("/bad.xml"));
  EXPECT_FALSE(result_);
  EXPECT_EQ(r->errorCode(), static_cast<long>(feed::FeedErrorCode::cannotDecode));
  // The number of items is taken from the recording, as it depends on how much was decoded before
  // the bad byte. What is fixed is the order, the final "fail" and that at least one item came
  // first.
  EXPECT_EQ(r->events, expectedEvents(r->items.size(), "fail"));
  EXPECT_GT(r->items.size(), 0u);
}

}  // namespace
