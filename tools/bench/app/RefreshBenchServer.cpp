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

#include "RefreshBenchFeeds.h"
#include "TestServer.h"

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
    testserver::TestServer::Fixture fixture = bench::refreshBenchFixture(feed);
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
