#include "http/RedirectPolicy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Log.h"
#include "http/Request.h"

namespace {

TEST(RedirectPolicyTest, LoopbackPrivateAndLinkLocalAddressesAreLocal) {
  struct Case {
    std::string_view address;
    bool local;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"203.0.113.7", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"192.0.0.8", true},
      {"192.0.1.1", false},
      {"192.0.2.1", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.1.1", true},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::192.168.1.1", true},
      {"64:ff9b::100.64.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"::2", false},
      {"not an address", true},
      {"", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(http::isLocalAddress(c.address), c.local);
  }
}

TEST(RedirectPolicyTest, OnlyARequestThatStartedPublicIsKeptFromLocalAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string_view> addresses;  // the origin first, then each redirect's
    std::optional<std::string_view> refused;
  };
  const Case kCases[] = {
      {"public to loopback", {"203.0.113.7", "127.0.0.1"}, "127.0.0.1"},
      {"public to private after a public hop",
       {"203.0.113.7", "198.51.100.1", "192.168.0.10"},
       "192.168.0.10"},
      {"public to link-local IPv6", {"2001:db8::1", "fe80::1"}, "fe80::1"},
      {"public to public", {"203.0.113.7", "198.51.100.1"}, std::nullopt},
      {"loopback to loopback", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, std::nullopt},
      {"private to public to private", {"10.0.0.1", "203.0.113.7", "10.0.0.2"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::RedirectGuard guard;
    bool allowedAll = true;
    for (auto address : c.addresses)
      allowedAll = guard.allows(address) && allowedAll;
    EXPECT_EQ(allowedAll, !c.refused.has_value());
    EXPECT_EQ(guard.refusedAddress(), c.refused ? std::optional<std::string>(*c.refused) : std::nullopt);
  }
}

// Every handle carries the guard, and libcurl asks it before each request goes out: here the
// handle's first request is taken to have gone to a public address, so the next one, to the
// test server on 127.0.0.1, must never be sent.
TEST(RedirectPolicyTest, EveryHandleAsksItsGuardBeforeARequestIsSent) {
  testserver::TestServer server;
  ASSERT_TRUE(server.isRunning()) << server.startError();
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", server.caFile());
  foundation::LogCapture log;
  for (bool startedPublic : {false, true}) {
    SCOPED_TRACE(startedPublic ? "started at a public address" : "started at the loopback address");
    server.clearRequests();
    http::EasyHandle easy = http::makeEasy();
    ASSERT_TRUE(easy);
    ASSERT_TRUE(easy.get_deleter().guard);
    if (startedPublic) {
      ASSERT_TRUE(easy.get_deleter().guard->allows("203.0.113.7"));
    }
    http::Request request;
    request.url = server.url("/redirect/1?to=/ok");
    http::HeaderList headers;
    http::setUpRequest(easy.get(), request, headers);
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    CURLcode result = curl_easy_perform(easy.get());
    if (startedPublic) {
      EXPECT_EQ(result, CURLE_ABORTED_BY_CALLBACK);
      EXPECT_EQ(http::refusedRedirect(easy), std::optional<std::string>("127.0.0.1"));
      EXPECT_EQ(server.requests().size(), 0u);
      EXPECT_TRUE(log.contains("Refusing a redirect from a public address to the local address 127.0.0.1"));
      auto error = http::refusedRedirectError(request.url, "127.0.0.1");
      EXPECT_EQ(error->code(), foundation::Error::cannotConnectToHost);
    } else {
      EXPECT_EQ(result, CURLE_OK);
      EXPECT_EQ(http::refusedRedirect(easy), std::nullopt);
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

}  // namespace
