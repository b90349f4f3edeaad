#include "net/HTTPURLResponse.h"

#include <gtest/gtest.h>

#include "net/detail/ResponseHead.h"

namespace {

using net::HTTPURLResponse;

std::shared_ptr<const HTTPURLResponse> responseWith(HTTPURLResponse::HeaderFields headers) {
  return HTTPURLResponse::create(foundation::URL::URLWithString("https://h/feed"), 200, std::move(headers));
}

TEST(HTTPURLResponseTest, ReadsTypeCharsetAndLengthFromHeaders) {
  struct Case {
    HTTPURLResponse::HeaderFields headers;
    std::string mime;
    std::optional<std::string> charset;
    std::int64_t length;
  };
  const Case kCases[] = {
      {{{"content-type", "Text/XML; Charset=\"ISO-8859-1\""}, {"Content-Length", "42"}},
       "text/xml",
       "ISO-8859-1",
       42},
      {{{"Content-Type", "application/rss+xml;charset=utf-8"}}, "application/rss+xml", "utf-8", -1},
      {{{"Content-Type", "text/plain; format=flowed"}, {"Content-Length", "12x"}},
       "text/plain",
       std::nullopt,
       -1},
      {{{"Content-Length", "-5"}}, "", std::nullopt, -1},
      {{{"Content-Length", "100"}, {"Content-Encoding", "gzip"}}, "", std::nullopt, -1},
      {{{"Content-Length", " 7 "}, {"Content-Encoding", "identity"}}, "", std::nullopt, 7},
  };
  for (const auto& c : kCases) {
    auto response = responseWith(c.headers);
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(response->MIMEType(), c.mime);
    EXPECT_EQ(response->textEncodingName(), c.charset);
    EXPECT_EQ(response->expectedContentLength(), c.length);
  }
}

TEST(HTTPURLResponseTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  auto response = responseWith({{"ETag", "\"a\""}, {"etag", "\"b\""}});
  EXPECT_EQ(response->valueForHTTPHeaderField("ETAG"), "\"a\"");
  EXPECT_FALSE(response->valueForHTTPHeaderField("Last-Modified"));
}

TEST(ResponseHeadTest, KeepsOnlyTheLastAnswerOfARedirectChain) {
  net::detail::ResponseHead head;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Set-Cookie: x=1\r\n", "\r\n",
                           "HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/2 200\r\n",
                           "content-type: text/xml\r\n", "X-Folded: a\r\n", " b\r\n", "\r\n"})
    head.addLine(line);
  EXPECT_TRUE(head.complete());
  EXPECT_EQ(head.statusCode(), 200);
  auto response = head.makeResponse(foundation::URL::URLWithString("https://h/b"));
  EXPECT_FALSE(response->valueForHTTPHeaderField("Location"));
  EXPECT_FALSE(response->valueForHTTPHeaderField("Set-Cookie"));
  EXPECT_EQ(response->MIMEType(), "text/xml");
  EXPECT_EQ(response->valueForHTTPHeaderField("x-folded"), "a b");
  EXPECT_EQ(response->URL()->absoluteString(), "https://h/b");
}

}  // namespace
