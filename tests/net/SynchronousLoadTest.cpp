#include "net/SynchronousLoad.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "NetTestSupport.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Log.h"
#include "http/URLError.h"

namespace {

using foundation::Error;
using net::LoadLimits;
using net::loadSynchronously;
using testserver::TestServer;

net::URLRequest requestFor(const std::string& url) {
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(url);
  EXPECT_TRUE(request.URL) << url;
  return request;
}

class SynchronousLoadTest : public ::testing::Test {
 protected:
  SynchronousLoadTest() : caFile_("TIDEWELL_CA_FILE", server_.caFile()) {}
  void SetUp() override { ASSERT_TRUE(server_.isRunning()) << server_.startError(); }

  static LoadLimits quickLimits() {
    LoadLimits limits;
    limits.lowSpeedTime = std::chrono::seconds(1);
    limits.totalTime = std::chrono::seconds(20);
    return limits;
  }

  // Logs and temporary files of the tests stay in a container of their own.
  testsupport::ScopedContainer container_;
  TestServer server_;
  testsupport::ScopedEnv caFile_;
};

TEST_F(SynchronousLoadTest, LoadsTheBodyWithTheFixedUserAgent) {
  server_.setFixture("/feed.xml", {"<rss version=\"2.0\"/>", "application/rss+xml", "ISO-8859-1", 200, {}});
  auto result = loadSynchronously(requestFor(server_.url("/feed.xml")));
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.body, "<rss version=\"2.0\"/>");
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode(), 200);
  EXPECT_EQ(result.response->MIMEType(), "application/rss+xml");
  EXPECT_EQ(result.response->textEncodingName(), "ISO-8859-1");
  auto requests = server_.requestsForPath("/feed.xml");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent").value_or("").rfind("Tidewell/", 0), 0u);
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
}

TEST_F(SynchronousLoadTest, FollowsRedirectsToTheFinalURL) {
  server_.setFixture("/feed.xml", {"<rss/>", "text/xml", "", 200, {}});
  foundation::LogCapture log;
  auto result = loadSynchronously(requestFor(server_.url("/redirect/2?to=" + server_.httpURL("/feed.xml"))));
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.body, "<rss/>");
  EXPECT_EQ(result.response->URL()->absoluteString(), server_.httpURL("/feed.xml"));
  // Leaving https is allowed and leaves a trace.
  EXPECT_EQ(log.count("Redirected from https to plain http"), 1u);
  EXPECT_FALSE(loadSynchronously(requestFor(server_.url("/redirect/1"))).error);
  EXPECT_EQ(log.count("Redirected from https to plain http"), 1u);
}

TEST_F(SynchronousLoadTest, ErrorStatusComesBackAsTheResponse) {
  auto result = loadSynchronously(requestFor(server_.url("/nothing-here.xml")), quickLimits());
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode(), 404);
}

TEST_F(SynchronousLoadTest, RefusesOtherSchemesAlsoAfterARedirect) {
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("feed:file:///etc/passwd"),
                                 server_.url("/redirect/2?to=file:///etc/passwd"),
                                 server_.url("/redirect/1?to=gopher://127.0.0.1:6379/_x")}) {
    SCOPED_TRACE(url);
    auto result = loadSynchronously(requestFor(url), quickLimits());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), Error::unsupportedURL);
    EXPECT_NE(result.error->localizedDescription().find("unsupported scheme"), std::string::npos);
    EXPECT_TRUE(result.body.empty());
  }
}

TEST_F(SynchronousLoadTest, LimitsEndSlowTooLongAndTooLargeLoads) {
  struct Case {
    std::string path;
    LoadLimits limits;
    long code;
    std::string words;
  };
  LoadLimits small = quickLimits();
  small.maxBytes = 1000;
  LoadLimits shortTotal = quickLimits();
  shortTotal.lowSpeedTime = std::chrono::seconds(30);
  shortTotal.totalTime = std::chrono::seconds(1);
  LoadLimits noProgress = quickLimits();
  noProgress.totalTime = std::chrono::seconds(60);
  const Case kCases[] = {
      // Nothing at all after the request.
      {"/stall", noProgress, Error::timedOut, "timed out"},
      // Headers and a little body, then nothing.
      {"/media/f?size=100000&stallafter=10", noProgress, Error::timedOut, "timed out"},
      // A steady drip that never stalls long enough for the low-speed limit.
      {"/media/f?size=100000&rate=2000", shortTotal, Error::timedOut, "timed out"},
      {"/media/f?size=5000", small, Error::dataLengthExceedsMaximum, "too large"},
      {"/media/f?size=5000&chunked=1", small, Error::dataLengthExceedsMaximum, "too large"},
      {"/redirect-loop", quickLimits(), Error::httpTooManyRedirects, "too many redirects"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto result = loadSynchronously(requestFor(server_.url(c.path)), c.limits);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), c.code) << result.error->description();
    EXPECT_NE(result.error->localizedDescription().find(c.words), std::string::npos)
        << result.error->localizedDescription();
    EXPECT_NE(result.error->localizedDescription().find("127.0.0.1"), std::string::npos);
  }
}

TEST_F(SynchronousLoadTest, CancellationFromAnotherThreadEndsAStalledLoad) {
  net::LoadCancellation cancellation;
  net::LoadResult result;
  std::atomic<bool> finished{false};
  LoadLimits patient;  // the defaults: a minute without progress
  std::thread loader([&] {
    result = loadSynchronously(requestFor(server_.url("/stall")), patient, &cancellation);
    finished = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server_.requestCount("/stall") > 0; }));
  EXPECT_FALSE(finished);
  cancellation.cancel();
  bool ended = testsupport::runMainLoopUntil([&] { return finished.load(); }, std::chrono::seconds(10));
  loader.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), Error::cancelled);
  EXPECT_TRUE(result.body.empty());

  // A load asked for after the cancellation does not start.
  auto again = loadSynchronously(requestFor(server_.url("/ok")), patient, &cancellation);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code(), Error::cancelled);
  EXPECT_EQ(server_.requestCount("/ok"), 0u);
}

TEST_F(SynchronousLoadTest, BadCertificatesAndRefusedConnectionsFail) {
  for (auto certificate : {TestServer::Certificate::untrusted, TestServer::Certificate::wrongHost,
                           TestServer::Certificate::expired}) {
    SCOPED_TRACE(static_cast<int>(certificate));
    TestServer bad(TestServer::Options{certificate, {}, 0, 0, {}});
    // The bad server's own CA is trusted too, so only the certificate's own fault can fail it.
    testsupport::ScopedEnv caFile("TIDEWELL_CA_FILE", bad.caFile());
    for (const auto& url : {bad.url("/ok"), bad.localhostURL("/ok")}) {
      auto result = loadSynchronously(requestFor(url), quickLimits());
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code(), Error::serverCertificateUntrusted) << result.error->description();
      EXPECT_NE(result.error->localizedDescription().find("certificate not trusted"), std::string::npos);
    }
    EXPECT_EQ(bad.requestCount("/ok"), 0u);
  }

  auto refused = loadSynchronously(
      requestFor("http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/"), quickLimits());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), Error::cannotConnectToHost);
}

TEST_F(SynchronousLoadTest, ErrorsNeverRepeatThePasswordOfTheURL) {
  const std::string url =
      "http://alice:s3cret@127.0.0.1:" + std::to_string(nettest::closedPort()) + "/feed.xml";
  auto result = loadSynchronously(requestFor(url), quickLimits());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->description().find("s3cret"), std::string::npos) << result.error->description();
  auto failing = result.error->userInfo()->objectForKey("NSErrorFailingURLStringKey");
  ASSERT_TRUE(failing);
  ASSERT_TRUE(failing->stringValue());
  EXPECT_EQ(*failing->stringValue(), "http://127.0.0.1:" + url.substr(url.rfind(':') + 1));
  EXPECT_EQ(http::redactedURLString("https://u:p@h:1/a@b?c@d"), "https://h:1/a@b?c@d");
  EXPECT_EQ(http::redactedURLString("https://h/a@b"), "https://h/a@b");
}

TEST_F(SynchronousLoadTest, UnreadableCAFileIsReportedAndTheSystemStoreStaysInUse) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("garbage.pem"), "not a certificate\n");
  testsupport::ScopedEnv garbage("TIDEWELL_CA_FILE", dir.file("garbage.pem"));
  foundation::LogCapture log;
  auto result = loadSynchronously(requestFor(server_.url("/ok")), quickLimits());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), Error::serverCertificateUntrusted);
  EXPECT_TRUE(log.contains("garbage.pem could not be loaded"));
  // Plain HTTP is untouched by the CA file.
  EXPECT_FALSE(loadSynchronously(requestFor(server_.httpURL("/ok")), quickLimits()).error);
}

// Connections share one store of trusted certificates; a different file at the same path (a
// new CA, as a new test server or a new demo writes) must be read again, and the old one forgotten.
TEST_F(SynchronousLoadTest, ACAFileReplacedAtTheSamePathIsTrustedInsteadOfTheOldOne) {
  TestServer other;
  testsupport::TempDir dir;
  const std::string path = dir.file("ca.pem");
  auto install = [&](const std::string& from) {
    testsupport::writeFile(path + ".new", testsupport::readFile(from));
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  auto untrusted = [&](const std::string& url) {
    auto result = loadSynchronously(requestFor(url), quickLimits());
    return result.error && result.error->code() == Error::serverCertificateUntrusted;
  };
  install(server_.caFile());
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", path);
  EXPECT_FALSE(loadSynchronously(requestFor(server_.url("/ok")), quickLimits()).error);
  EXPECT_TRUE(untrusted(other.url("/ok")));

  install(other.caFile());
  EXPECT_FALSE(loadSynchronously(requestFor(other.url("/ok")), quickLimits()).error);
  EXPECT_TRUE(untrusted(server_.url("/ok")));

  {
    testsupport::ScopedEnv none("TIDEWELL_CA_FILE", "");
    EXPECT_TRUE(untrusted(other.url("/ok")));
  }
  EXPECT_FALSE(loadSynchronously(requestFor(other.url("/ok")), quickLimits()).error);
}

}  // namespace

namespace {

// A body handler that records what it was given, and refuses after `refuseAfter` bytes.
struct BodyRecord {
  std::string bytes;
  std::size_t pieces = 0;
  std::vector<long> statuses;
  std::size_t refuseAfter = SIZE_MAX;
  net::BodyHandler handler() {
    return [this](const net::HTTPURLResponse& response, std::string_view piece) {
      bytes.append(piece);
      ++pieces;
      statuses.push_back(response.statusCode());
      return bytes.size() < refuseAfter;
    };
  }
};

TEST_F(SynchronousLoadTest, HandsTheBodyToAHandlerAsItArrives) {
  const std::string url = server_.url("/media/a.bin?size=3000000&seed=4");
  BodyRecord record;
  auto result = loadSynchronously(requestFor(url), quickLimits(), nullptr, record.handler());
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_TRUE(result.body.empty());
  EXPECT_EQ(record.bytes, TestServer::mediaBytes(4, 0, 3000000));
  EXPECT_GT(record.pieces, 1u);  // pieces, not the whole body at the end
  EXPECT_EQ(record.statuses.front(), 200);

  // After redirects the handler sees only the last answer's body, with that answer.
  BodyRecord redirected;
  result = loadSynchronously(requestFor(server_.url("/redirect/2?to=" + server_.url("/media/b.bin"))),
                             quickLimits(), nullptr, redirected.handler());
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(redirected.bytes, TestServer::mediaBytes(0, 0, 1024));
  ASSERT_FALSE(redirected.statuses.empty());
  EXPECT_EQ(redirected.statuses.back(), 200);

  // An error status's body comes to the handler too, with its status.
  BodyRecord missing;
  result =
      loadSynchronously(requestFor(server_.url("/status/404")), quickLimits(), nullptr, missing.handler());
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode(), 404);
  ASSERT_FALSE(missing.statuses.empty());
  EXPECT_EQ(missing.statuses.front(), 404);
}

TEST_F(SynchronousLoadTest, AHandlerThatRefusesEndsTheLoadAndTheCapStillHolds) {
  BodyRecord record;
  record.refuseAfter = 100000;
  auto result = loadSynchronously(requestFor(server_.url("/media/a.bin?size=5000000")), quickLimits(),
                                  nullptr, record.handler());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), Error::cancelled);
  EXPECT_LT(record.bytes.size(), 5000000u);

  // Without a declared size only the bytes counted on the way can hold the body to its cap.
  LoadLimits small = quickLimits();
  small.maxBytes = 50000;
  BodyRecord capped;
  result = loadSynchronously(requestFor(server_.url("/media/a.bin?size=5000000&chunked=1")), small, nullptr,
                             capped.handler());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), Error::dataLengthExceedsMaximum);
  EXPECT_LE(capped.bytes.size(), 50000u);
}

}  // namespace
