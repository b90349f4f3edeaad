#pragma once
// The feeds of the refresh benchmarks (tools/bench/refresh.sh's server and bench_library): feed
// number `feed` in the mix a library meets, 70 % with validators (a later load answers 304) and
// a feed of 50 to 200 items, 25 % without (always whole) and 50 to 500 items, 5 % failing (404)
// or slow (2 s before the answer).

#include <chrono>
#include <cstdio>
#include <string>

#include "TestServer.h"

namespace bench {

inline std::string refreshBenchFeed(int feed, int items) {
  std::string text = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>Feed " +
                     std::to_string(feed) +
                     "</title><link>https://example.org/</link><description>A podcast</description>\n";
  for (int i = 0; i < items; ++i) {
    std::string id = std::to_string(feed) + "-" + std::to_string(i);
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d Mar 2024 %02d:00:00 GMT", "Sun", 1 + i % 28, i % 24);
    text += "<item><title>Episode " + id + "</title><guid>" + id + "</guid><pubDate>" + date +
            "</pubDate><description>Notes of the episode " + id +
            ", a few sentences long, as a feed has them.</description>"
            "<enclosure url=\"https://media.example.org/" +
            id + ".mp3\" type=\"audio/mpeg\" length=\"12345678\"/></item>\n";
  }
  return text + "</channel></rss>\n";
}

inline testserver::TestServer::Fixture refreshBenchFixture(int feed) {
  testserver::TestServer::Fixture fixture;
  fixture.contentType = "application/rss+xml";
  int kind = feed % 20;
  if (kind < 14) {
    fixture.body = refreshBenchFeed(feed, 50 + (feed * 37) % 151);
    fixture.headers.emplace_back("ETag", "\"v-" + std::to_string(feed) + "\"");
    fixture.headers.emplace_back("Last-Modified", "Sun, 03 Mar 2024 10:00:00 GMT");
  } else if (kind < 19) {
    fixture.body = refreshBenchFeed(feed, 50 + (feed * 37) % 451);
  } else if (feed % 40 == 19) {
    fixture.body = "not found";
    fixture.status = 404;
    fixture.contentType = "text/plain";
  } else {
    fixture.body = refreshBenchFeed(feed, 100);
    fixture.delay = std::chrono::seconds(2);
  }
  return fixture;
}

}  // namespace bench
