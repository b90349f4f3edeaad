// The local server's media route is what the download tests trust to tell a resumed file from a
// spliced one, so its range and validator rules are checked here on their own.

#include "TestServer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "net/SynchronousLoad.h"

namespace {

using testserver::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What one load gave, flattened so a test can compare plain values. A load that got no response
// keeps status 0, which no HTTP answer carries, so a transport failure cannot pass for a status.
struct Answer {
  long status = 0;
  std::string body;
  std::shared_ptr<const net::HTTPURLResponse> response;
  foundation::ErrorRef error;
  // Gives "" both for a header that is absent and for a load without a response. A test that has
  // to tell an absent header from an empty one asks `response` itself, as the gzip test does.
  std::string header(std::string_view name) const {
    return response ? response->valueForHTTPHeaderField(name).value_or("") : "";
  }
};

class TestServerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so `server_` is already built when its
  // `caFile()` is read here. Declaring `caFile_` above `server_` would read from an object that
  // does not exist yet.
  TestServerTest() : caFile_("TIDEWELL_CA_FILE", server_.caFile()) {}

  // Loads a path of the fixture's server over the synchronous loader and copies the result into an
  // `Answer`. Nothing is asserted here: errors and odd statuses go back to the caller, since
  // several tests want exactly those.
  Answer get(const std::string& path, Headers headers = {}) {
    net::URLRequest request;
    request.URL = foundation::URL::URLWithString(server_.url(path));
    request.headers = std::move(headers);
    net::LoadLimits limits;
    // Bounds a load that hangs, so a broken route fails its own test instead of holding up the
    // whole run.
    limits.lowSpeedTime = std::chrono::seconds(2);
    limits.totalTime = std::chrono::seconds(20);
    auto result = net::loadSynchronously(request, limits);
    Answer answer;
    answer.response = result.response;
    answer.status = result.response ? result.response->statusCode() : 0;
    answer.body = std::move(result.body);
    answer.error = result.error;
    return answer;
  }

  // Logs and temporary files of the tests stay in a container of their own.
  testsupport::ScopedContainer container_;
  TestServer server_;
  testsupport::ScopedEnv caFile_;
};

TEST_F(TestServerTest, MediaAnswersRangesOnlyWhenTheValidatorStillHolds) {
  // The validator is computed from the size and the seed, so 1000 and 3 must stay equal to the
  // `size` and `seed` in the paths below. Otherwise the matching If-Range case would turn into a
  // mismatch.
  const std::string etag = TestServer::mediaETag(1000, 3);
  struct Case {
    std::string path;
    Headers headers;
    long status;
    std::uint64_t first;
    std::size_t length;
    std::string contentRange;
  };
  const std::vector<Case> kCases = {
      {"/media/a?size=1000&seed=3", {}, 200, 0, 1000, ""},
      {"/media/a?size=1000&seed=3", {{"Range", "bytes=100-199"}}, 206, 100, 100, "bytes 100-199/1000"},
      {"/media/a?size=1000&seed=3", {{"Range", "bytes=900-"}}, 206, 900, 100, "bytes 900-999/1000"},
      {"/media/a?size=1000&seed=3", {{"Range", "bytes=-10"}}, 206, 990, 10, "bytes 990-999/1000"},
      {"/media/a?size=1000&seed=3",
       {{"Range", "bytes=500-"}, {"If-Range", etag}},
       206,
       500,
       500,
       "bytes 500-999/1000"},
      {"/media/a?size=1000&seed=3",
       {{"Range", "bytes=500-"}, {"If-Range", TestServer::kMediaLastModified}},
       206,
       500,
       500,
       "bytes 500-999/1000"},
      {"/media/a?size=1000&seed=3", {{"Range", "bytes=500-"}, {"If-Range", "\"other\""}}, 200, 0, 1000, ""},
      {"/media/a?size=1000&seed=3", {{"Range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000"},
      {"/media/a?size=1000&seed=3&range=ignore", {{"Range", "bytes=500-"}}, 200, 0, 1000, ""},
      {"/media/a?size=1000&seed=3&chunked=1", {{"Range", "bytes=500-"}}, 200, 0, 1000, ""},
  };
  for (const auto& c : kCases) {
    // The trace shows the value of the first header alone, so Range has to stay ahead of If-Range
    // in the table. The three cases that pair "bytes=500-" with an If-Range on the same path print
    // the same trace.
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.front().second));
    auto answer = get(c.path, c.headers);
    ASSERT_FALSE(answer.error) << answer.error->description();
    EXPECT_EQ(answer.status, c.status);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of binary bytes. The
    // content check matters beside the status: a 206 with the right length but the wrong offset
    // would be caught here.
    EXPECT_TRUE(answer.body == TestServer::mediaBytes(3, c.first, c.length));
    EXPECT_EQ(answer.header("Content-Range"), c.contentRange);
  }
}

TEST_F(TestServerTest, MediaModesChangeValidatorsAndAnswers) {
  auto plain = get("/media/a?size=10");
  // The path names no seed, and the expected tag shows that the server then takes seed 0.
  EXPECT_EQ(plain.header("ETag"), TestServer::mediaETag(10, 0));
  EXPECT_EQ(plain.header("Last-Modified"), TestServer::kMediaLastModified);
  EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(plain.header("Content-Length"), "10");

  auto none = get("/media/a?size=10&validators=none");
  EXPECT_EQ(none.header("ETag"), "");
  EXPECT_EQ(none.header("Last-Modified"), "");

  auto chunked = get("/media/a?size=10&chunked=1");
  EXPECT_EQ(chunked.header("Content-Length"), "");
  // With no Content-Length the response reports -1, which is how a caller tells an unknown length
  // from an empty body.
  EXPECT_EQ(chunked.response->expectedContentLength(), -1);
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");

  auto closeDelimited = get("/media/a?size=100000&closedelimited=1");
  // With neither a length nor chunked coding, the end of the connection is the sole mark of the
  // end of the body. The byte comparison below is therefore what shows that all 100000 bytes
  // arrived.
  EXPECT_EQ(closeDelimited.header("Content-Length"), "");
  EXPECT_EQ(closeDelimited.header("Transfer-Encoding"), "");
  EXPECT_TRUE(closeDelimited.body == TestServer::mediaBytes(0, 0, 100000));

  // Each request of a changing file is a new version with new bytes.
  auto first = get("/media/c?size=64&etag=changing");
  // Resumes with the validator the first answer gave. As the file has changed since, the range
  // must not be honoured: the client gets 200 and all 64 new bytes, not a 206 with the 54 bytes
  // from offset 10, which would splice two versions.
  auto second =
      get("/media/c?size=64&etag=changing", {{"Range", "bytes=10-"}, {"If-Range", first.header("ETag")}});
  EXPECT_NE(first.header("ETag"), second.header("ETag"));
  EXPECT_EQ(second.status, 200);
  // The two versions are the bytes of seed 0 and seed 1, so this also shows which version each
  // answer carried.
  EXPECT_TRUE(first.body == TestServer::mediaBytes(0, 0, 64));
  EXPECT_TRUE(second.body == TestServer::mediaBytes(1, 0, 64));
}

TEST_F(TestServerTest, FaultsHitTheFirstRequestsOnlyWhenAskedTo) {
  const std::string flaky = "/media/f?size=100&status=503&times=2&retryafter=2";
  // `times=2` makes the fault wear off: two answers of 503, then a normal 200. The loads run one
  // after another, so the order of this list is the order in which the server sees them.
  for (long expected : {503L, 503L, 200L}) {
    auto answer = get(flaky);
    EXPECT_EQ(answer.status, expected);
    if (expected == 503) {
      EXPECT_EQ(answer.header("Retry-After"), "2");
    }
  }
  // The first request loses its connection partway and the second, with the very same URL, gets
  // the whole body. The path differs from the ones above, so its request count below starts from
  // nothing.
  auto dropped = get("/media/d?size=10000&dropfirst=100");
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->code(), foundation::Error::networkConnectionLost);
  auto whole = get("/media/d?size=10000&dropfirst=100");
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.body.size(), 10000u);
  // Two calls made exactly two requests, so the loader did not quietly retry the dropped one. A
  // retry would have hidden the fault from the caller.
  EXPECT_EQ(server_.requestCount("/media/d"), 2u);
}

// A fixture is gzip-coded once and kept, as a feed server keeps a compressed copy: the answer says
// so and decodes to the fixture; a client that refuses gzip gets it plain.
TEST_F(TestServerTest, AFixtureGoesGzipCodedToAClientThatOffersItAndPlainToOneThatRefusesIt) {
  std::string body = "<rss>" + std::string(200000, 'x') + "</rss>";
  TestServer::Fixture fixture;
  fixture.body = body;
  server_.setFixture("/f.xml", fixture);
  // The first pass has the server code the fixture, the second can be answered from the kept copy.
  // Both must look the same to the client.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // No Accept-Encoding is given here, so the offer of gzip comes from the loader, which also
    // decodes the body. That is why `coded.body` equals the plain text although the header still
    // says gzip.
    Answer coded = get("/f.xml");
    ASSERT_EQ(coded.status, 200);
    EXPECT_EQ(coded.response->valueForHTTPHeaderField("Content-Encoding"), "gzip");
    EXPECT_EQ(coded.body, body);
  }
  // Three ways to refuse: gzip with quality zero, a list that names just identity, and a zero
  // written as 0.0 next to an accepted br. The last one must also come back plain, so brotli is
  // not used as a substitute for a fixture.
  for (const char* refusal : {"gzip;q=0", "identity", "br, gzip; q=0.0"}) {
    SCOPED_TRACE(refusal);
    Answer plain = get("/f.xml", {{"Accept-Encoding", refusal}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.response->valueForHTTPHeaderField("Content-Encoding").has_value());
    EXPECT_EQ(plain.body, body);
  }
  // The request log keeps the header as it came.
  EXPECT_EQ(server_.requestsForPath("/f.xml").back().header("Accept-Encoding"), "br, gzip; q=0.0");
}

TEST(TestServerCatalogTest, ServesTheCatalogTreeAndItsSearchAnswersButNothingOutsideIt) {
  testsupport::TempDir catalog;
  std::filesystem::create_directories(catalog.file("feeds"));
  std::filesystem::create_directories(catalog.file("search"));
  testsupport::writeFile(catalog.file("feeds/show.xml"), "<rss/>");
  std::string large = "<rss>" + std::string(200000, 'x') + "</rss>";
  testsupport::writeFile(catalog.file("feeds/large.xml"), large);
  testsupport::writeFile(catalog.file("search/news.json"), R"({"resultCount":1,"results":[{}]})");
  testsupport::writeFile(catalog.file(".hidden"), "secret");
  TestServer::Options options;
  options.catalogDirectory = catalog.path();
  TestServer server(options);
  testsupport::ScopedEnv caFile("TIDEWELL_CA_FILE", server.caFile());
  // Uses the plain HTTP address and the loader's default limits, unlike the fixture's `get`.
  auto load = [&](const std::string& path) {
    net::URLRequest request;
    request.URL = foundation::URL::URLWithString(server.httpURL(path));
    return net::loadSynchronously(request);
  };
  auto feed = load("/feeds/show.xml");
  ASSERT_FALSE(feed.error);
  EXPECT_EQ(feed.body, "<rss/>");
  EXPECT_EQ(feed.response->MIMEType(), "text/xml");
  // Compressed as feed servers do, with gzip: brotli at the library's quality takes seconds.
  auto compressed = load("/feeds/large.xml");
  ASSERT_FALSE(compressed.error);
  EXPECT_EQ(compressed.body, large);
  EXPECT_EQ(compressed.response->valueForHTTPHeaderField("Content-Encoding"), "gzip");
  // A file is read and coded once, but a changed file is served as it is now.
  std::string changed = "<rss>" + std::string(300000, 'y') + "</rss>";
  testsupport::writeFile(catalog.file("feeds/large.xml"), changed);
  auto again = load("/feeds/large.xml");
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.body, changed);
  // The term is "News" while the file is news.json, so the lookup ignores the case of the term.
  EXPECT_EQ(load("/search?term=News").body, R"({"resultCount":1,"results":[{}]})");
  EXPECT_EQ(load("/search?term=other").body, R"({"resultCount":0,"results":[]})");
  // The term decodes to a path that climbs out of the search folder. It gets the same empty result
  // as an unknown term, so the answer does not tell whether such a file exists.
  EXPECT_EQ(load("/search?term=..%2F..%2Fetc%2Fpasswd").body, R"({"resultCount":0,"results":[]})");
  // The file was written above and lies inside the catalog, so this 404 is a refusal and not a
  // missing file. The next two ask for it through a parent step, once plain and once
  // percent-coded.
  EXPECT_EQ(load("/.hidden").response->statusCode(), 404);
  EXPECT_EQ(load("/feeds/../.hidden").response->statusCode(), 404);
  EXPECT_EQ(load("/feeds/%2E%2E/.hidden").response->statusCode(), 404);
}

TEST(TestServerAuthorityTest, AKeptAuthorityIsTrustedAgainByALaterServer) {
  testsupport::TempDir dir;
  std::string trusted = dir.file("trusted.pem");
  TestServer::Options options;
  // Nothing in this test creates the directory, so the first server has to make it along with the
  // authority.
  options.authorityDirectory = dir.file("authority");
  {
    // The inner scope ends the first server before the second starts, so what carries over can
    // come from the directory alone. The certificate is copied out because comparing `ca.pem` with
    // itself later would prove nothing if the second start had rewritten it.
    TestServer first(options);
    ASSERT_TRUE(first.isRunning()) << first.startError();
    EXPECT_EQ(first.caFile(), dir.file("authority") + "/ca.pem");
    std::filesystem::copy_file(first.caFile(), trusted);
  }
  // The mask keeps the group bits, so `none` means that the group may neither read, write nor
  // execute the kept private key.
  EXPECT_EQ((std::filesystem::status(dir.file("authority") + "/ca-key.pem").permissions() &
             std::filesystem::perms::group_all),
            std::filesystem::perms::none);
  // A client that still holds the first start's authority, as a transfer service would.
  testsupport::ScopedEnv caFile("TIDEWELL_CA_FILE", trusted);
  TestServer second(options);
  ASSERT_TRUE(second.isRunning()) << second.startError();
  // Equal bytes show that the second start took up the kept authority. The load below then shows
  // that its server certificate really chains to it.
  EXPECT_EQ(testsupport::readFile(second.caFile()), testsupport::readFile(trusted));
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(second.url("/ok"));
  auto answer = net::loadSynchronously(request);
  ASSERT_FALSE(answer.error) << answer.error->localizedDescription();
  EXPECT_EQ(answer.response->statusCode(), 200);

  // Without a kept authority every start makes a new one, which the old file does not vouch for.
  TestServer throwaway;
  // TIDEWELL_CA_FILE still names the first authority's copy here, which is what makes this load
  // fail. The check also guards the one above: a client that skipped verification would pass that
  // and fail this.
  request.URL = foundation::URL::URLWithString(throwaway.url("/ok"));
  auto refused = net::loadSynchronously(request);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), foundation::Error::serverCertificateUntrusted);
}

}  // namespace

namespace {

// Reads four bytes with the lowest first, by shifting them in from the highest address down. The
// bytes 2C 01 00 00 give 0x012C, or 300. The cast to an unsigned byte stops a value of 0x80 or
// more from spreading its sign over the upper bits. The caller makes sure that `at + 4` stays
// within the string.
std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int b = 3; b >= 0; --b)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(b)]);
  return value;
}

}  // namespace

// The demo's media are playable: a PCM WAV file whose header gives its own size, with sound in
// it, and every slice the server sends (a range, a throttled slice) is that file's.
TEST_F(TestServerTest, WaveMediaAreAPlayableFileInEverySlice) {
  // 44 is the bare header with no sound, 1000 leaves 956 bytes of samples, and 300000 is long
  // enough to judge the sound.
  for (std::uint64_t size : {std::uint64_t{44}, std::uint64_t{1000}, std::uint64_t{300000}}) {
    SCOPED_TRACE(size);
    std::string whole = TestServer::waveBytes(7, size, 0, static_cast<std::size_t>(size));
    ASSERT_EQ(whole.size(), size);
    EXPECT_EQ(whole.substr(0, 4), "RIFF");
    // The RIFF length leaves out the tag and the length field itself, 8 bytes together: a file of
    // 1000 bytes says 992.
    EXPECT_EQ(littleEndian32(whole, 4), size - 8);
    EXPECT_EQ(whole.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(littleEndian32(whole, 16), 16u);
    EXPECT_EQ(littleEndian32(whole, 24), TestServer::kWaveSampleRate);
    EXPECT_EQ(whole.substr(36, 4), "data");
    // The sample data start at byte 44, so 1000 gives 956 and the bare header gives 0.
    EXPECT_EQ(littleEndian32(whole, 40), size - 44);
    // Not silence: some sample is loud.
    int loudest = 0;
    // Steps through 16-bit samples. The `at + 1` bound keeps an odd last byte from being read as
    // half a sample, and a 44-byte file makes no pass at all.
    for (std::size_t at = 44; at + 1 < whole.size(); at += 2) {
      // The low byte comes first. Both go through an unsigned byte before they are joined, and the
      // outer cast brings the sign back: FF FF becomes 65535 and then -1.
      auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(whole[at]) |
                                              (static_cast<std::uint8_t>(whole[at + 1]) << 8));
      loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    }
    // The short files hold at most 478 samples, so loudness is asked of the long one alone.
    if (size > 1000) {
      EXPECT_GT(loudest, 4000);
    }
    // The slices begin at the start, inside the RIFF tag, in the middle, and at the last byte,
    // where a single byte is left. Each must equal the tail of the whole file, so a generator that
    // depended on where it started would fail.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{3}, size / 2, size - 1})
      EXPECT_EQ(TestServer::waveBytes(7, size, offset, static_cast<std::size_t>(size - offset)),
                whole.substr(static_cast<std::size_t>(offset)))
          << offset;
  }
  // Another seed, another tune.
  EXPECT_NE(TestServer::waveBytes(8, 300000, 44, 100000), TestServer::waveBytes(7, 300000, 44, 100000));

  auto answer = get("/media/a.wav?size=300000&seed=7&format=wav&rate=1000000");
  ASSERT_FALSE(answer.error) << answer.error->description();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "audio/wav");
  EXPECT_TRUE(answer.body == TestServer::waveBytes(7, 300000, 0, 300000));
  // 1001 lies 957 bytes into the samples, which is the second half of one. A server that rounded
  // the start to a whole sample would send the wrong bytes.
  auto range = get("/media/a.wav?size=300000&seed=7&format=wav", {{"Range", "bytes=1001-"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == TestServer::waveBytes(7, 300000, 1001, 300000 - 1001));
}
