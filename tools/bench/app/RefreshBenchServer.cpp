// The local server of tools/bench/refresh.sh: 500 feeds over plain HTTP, of which 70 % answer
// 304 to their validator (a feed of 50 to 200 items), 25 % a feed of 50 to 500 items without
// validators (always whole), and 5 % fail (404) or are slow (2 s before the answer). Writes their
// URLs, one a line, to FILE, spread over the host names that reach 127.0.0.1, and serves until
// SIGINT or SIGTERM.
// Usage: refresh-bench-server URLS_FILE [HOST...]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TestServer.h"

namespace {

std::string feedOf(int feed, int items) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URLS_FILE [HOST...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> hosts;
  for (int i = 2; i < argc; ++i)
    hosts.push_back(argv[i]);
  if (hosts.empty()) hosts = {"127.0.0.1", "localhost"};
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  testserver::TestServer server;
  if (!server.isRunning()) {
    std::fprintf(stderr, "%s\n", server.startError().c_str());
    return 1;
  }
  std::ofstream urls(argv[1]);
  for (int feed = 0; feed < 500; ++feed) {
    std::string path = "/feeds/" + std::to_string(feed) + ".xml";
    testserver::TestServer::Fixture fixture;
    fixture.contentType = "application/rss+xml";
    int kind = feed % 20;
    if (kind < 14) {
      fixture.body = feedOf(feed, 50 + (feed * 37) % 151);
      fixture.headers.emplace_back("ETag", "\"v-" + std::to_string(feed) + "\"");
      fixture.headers.emplace_back("Last-Modified", "Sun, 03 Mar 2024 10:00:00 GMT");
    } else if (kind < 19) {
      fixture.body = feedOf(feed, 50 + (feed * 37) % 451);
    } else if (feed % 40 == 19) {
      fixture.body = "not found";
      fixture.status = 404;
      fixture.contentType = "text/plain";
    } else {
      fixture.body = feedOf(feed, 100);
      fixture.delay = std::chrono::seconds(2);
    }
    server.setFixture(path, std::move(fixture));
    const std::string& host = hosts[static_cast<std::size_t>(feed) % hosts.size()];
    urls << "http://" << host << ":" << server.httpPort() << path << "\n";
  }
  urls.close();
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
