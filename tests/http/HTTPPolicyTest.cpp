#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "foundation/URL.h"
#include "http/Request.h"
#include "http/URLError.h"
#include "http/URLRules.h"

namespace {

using foundation::Error;

TEST(CurlErrorTest, EachResultMapsToOneCodeNamingTheHost) {
  struct Case {
    CURLcode result;
    long code;
    std::string_view words;
  };
  const Case kCases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, Error::unsupportedURL, "unsupported scheme"},
      {CURLE_COULDNT_RESOLVE_HOST, Error::cannotFindHost, "host not found: media.example"},
      {CURLE_COULDNT_CONNECT, Error::cannotConnectToHost, "could not connect to media.example"},
      {CURLE_OPERATION_TIMEDOUT, Error::timedOut, "timed out"},
      {CURLE_TOO_MANY_REDIRECTS, Error::httpTooManyRedirects, "too many redirects"},
      {CURLE_PEER_FAILED_VERIFICATION, Error::serverCertificateUntrusted,
       "certificate not trusted for media.example"},
      // No readable trust store: no server can be verified, which the user sees as untrusted.
      {CURLE_SSL_CACERT_BADFILE, Error::serverCertificateUntrusted,
       "certificate not trusted for media.example"},
      {CURLE_SSL_CONNECT_ERROR, Error::secureConnectionFailed, "secure connection to media.example"},
      {CURLE_RECV_ERROR, Error::networkConnectionLost, "lost"},
      {CURLE_PARTIAL_FILE, Error::networkConnectionLost, "lost"},
      {CURLE_FILESIZE_EXCEEDED, Error::dataLengthExceedsMaximum, "too large"},
      {CURLE_ABORTED_BY_CALLBACK, Error::cancelled, "cancelled"},
      // A header line over libcurl's limit: its header buffer refuses to grow, with no detail.
      {CURLE_OUT_OF_MEMORY, Error::cannotParseResponse, "header too large from media.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(curl_easy_strerror(c.result));
    auto error = http::errorForCurlResult(c.result, "https://media.example/a.mp3", "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), Error::kURLDomain);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_NE(error->localizedDescription().find(c.words), std::string::npos)
        << error->localizedDescription();
  }
}

TEST(CurlErrorTest, AHeaderOverLibcurlsLimitIsToldFromARealShortage) {
  struct Case {
    CURLcode result;
    std::string_view detail;
    long code;
    std::string_view words;
  };
  const Case kCases[] = {
      {CURLE_OUT_OF_MEMORY, "Rejected 204800 bytes header (max is 102400)!", Error::cannotParseResponse,
       "header too large from media.example"},
      {CURLE_RECV_ERROR, "Too large response headers: 307200 > 307200", Error::cannotParseResponse,
       "header too large from media.example"},
      {CURLE_OUT_OF_MEMORY, "out of memory", Error::unknown, "the request to media.example failed"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", Error::networkConnectionLost, "lost"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.detail);
    auto error = http::errorForCurlResult(c.result, "https://media.example/a.mp3", c.detail);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_NE(error->localizedDescription().find(c.words), std::string::npos)
        << error->localizedDescription();
  }
}

TEST(CurlErrorTest, TheDetailFollowsTheCauseAndCredentialsAreLeftOut) {
  auto error = http::errorForCurlResult(CURLE_COULDNT_CONNECT, "http://bob:pw@h:81/x", "Connection refused");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(),
            "could not connect to h (connection refused or unreachable): Connection refused");
  auto failing = error->userInfo()->objectForKey("NSErrorFailingURLStringKey");
  ASSERT_TRUE(failing && failing->stringValue());
  EXPECT_EQ(*failing->stringValue(), "http://h:81/x");
}

TEST(URLRulesTest, OnlyHttpAndHttpsAreLoadableAndTheHostRuleIsTheCallers) {
  struct Case {
    std::string_view url;
    bool anyHost;
    bool withHost;
  };
  const Case kCases[] = {
      {"http://h/a", true, true},  {"HTTPS://h/a", true, true},          {"https:///a", true, false},
      {"ftp://h/a", false, false}, {"file:///etc/passwd", false, false}, {"feed://h/a", false, false},
      {"h/a", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = foundation::URL::URLWithString(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(http::isLoadableURL(*url), c.anyHost);
    EXPECT_EQ(http::isLoadableURL(*url, http::HostRule::required), c.withHost);
  }
  EXPECT_FALSE(http::isSuccess(199));
  EXPECT_TRUE(http::isSuccess(200));
  EXPECT_TRUE(http::isSuccess(299));
  EXPECT_FALSE(http::isSuccess(300));
  EXPECT_FALSE(http::isSuccess(404));
}

TEST(RequestTest, UnusableURLsAreRefusedBeforeAnyHandleIsMade) {
  auto none = http::checkRequestURL(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code(), Error::badURL);
  auto ftp = foundation::URL::URLWithString("ftp://u:secret@h/x");
  auto refused = http::checkRequestURL(ftp.get());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), Error::unsupportedURL);
  EXPECT_NE(refused->localizedDescription().find("unsupported scheme \"ftp\""), std::string::npos);
  EXPECT_EQ(refused->localizedDescription().find("secret"), std::string::npos);
  EXPECT_FALSE(http::checkRequestURL(foundation::URL::URLWithString("https://h/x").get()));
}

TEST(RequestTest, HeadersThatCouldEndALineAreNeverSent) {
  http::HeaderList list = http::makeHeaderList({{"Accept", "text/xml"},
                                                {"X-Injected", "a\r\nHost: evil"},
                                                {"Bad:Name", "v"},
                                                {"", "v"},
                                                {"X-Nul", std::string("a\0b", 3)},
                                                {"X-Empty", ""}});
  std::vector<std::string> lines;
  for (const curl_slist* item = list.get(); item; item = item->next)
    lines.emplace_back(item->data);
  EXPECT_EQ(lines, (std::vector<std::string>{"Accept: text/xml", "X-Empty;"}));
}

TEST(URLErrorTest, ALoggableURLHasNoCredentialsQueryOrFragment) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case kCases[] = {
      {"https://u:secretpw@host/e.mp3?tok=SECRET", "https://host/e.mp3"},
      {"https://host:8443/a/b.mp3#t=10", "https://host:8443/a/b.mp3"},
      {"http://u@h?x", "http://h"},
      {"https://h/a@b?c@d", "https://h/a@b"},
      {"https://h/plain", "https://h/plain"},
      {"not a url?tok=1", "not a url"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::loggableURLString(c.url), c.logged);
  }
}
}  // namespace
