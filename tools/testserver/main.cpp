// tidewell-testserver: the local server for the demo. Serves a catalog directory (feeds at their
// relative paths, /search from search/<term>.json, generated media under /media/...) over HTTPS and
// plain HTTP on 127.0.0.1 until it receives SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "TestServer.h"

namespace {

// Turns the command line into server options, starts the server and then parks the main thread in
// sigwait, so the server lives exactly as long as one local object in main. The order matters:
// signals are blocked before the server is constructed, and the ports are reported only once it is
// running. Exit status 2 means bad usage, 1 a failed start or an unwritable port file, and 0 a
// signal or --help.
int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --catalog DIR [--port-file FILE] [--port N] [--http-port N] [--authority DIR]\n"
               "Serves DIR over HTTPS and HTTP on 127.0.0.1. FILE receives three lines: the HTTPS\n"
               "port, the HTTP port and the path of the CA certificate (PEM) to trust. --authority\n"
               "keeps the certificate authority in that directory from one start to the next.\n",
               program);
  return 2;
}

// The whole text must be a decimal number: "8080x" stops at the x and is refused, as is 65536. On
// failure port keeps its old value.
bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testserver::TestServer::Options options;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value matches no branch below and ends in the usage
    // message.
    bool hasValue = i + 1 < argc;
    if (arg == "--catalog" && hasValue) {
      options.catalogDirectory = argv[++i];
    } else if (arg == "--port-file" && hasValue) {
      portFile = argv[++i];
    } else if (arg == "--port" && hasValue) {
      if (!parsePort(argv[++i], options.httpsPort)) return usage(argv[0]);
    } else if (arg == "--http-port" && hasValue) {
      if (!parsePort(argv[++i], options.httpPort)) return usage(argv[0]);
    } else if (arg == "--authority" && hasValue) {
      options.authorityDirectory = argv[++i];
    } else if (arg == "--help") {
      usage(argv[0]);
      return 0;
    } else {
      return usage(argv[0]);
    }
  }
  if (options.catalogDirectory.empty()) return usage(argv[0]);

  // Block the signals before the server's threads start so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this, writing to a connection the client has closed could end the process instead of
  // failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  testserver::TestServer server(options);
  if (!server.isRunning()) {
    std::fprintf(stderr, "tidewell-testserver: %s\n", server.startError().c_str());
    return 1;
  }
  std::string summary = std::to_string(server.port()) + "\n" + std::to_string(server.httpPort()) + "\n" +
                        server.caFile() + "\n";
  if (!portFile.empty()) {
    // The rename puts the finished file in place in one step, so a script polling for portFile
    // never reads half of the three lines. The inner block closes the stream first.
    std::string temporary = portFile + ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << summary;
      if (!out.flush()) {
        std::fprintf(stderr, "tidewell-testserver: cannot write %s\n", temporary.c_str());
        return 1;
      }
    }
    if (std::rename(temporary.c_str(), portFile.c_str()) != 0) {
      std::fprintf(stderr, "tidewell-testserver: cannot write %s\n", portFile.c_str());
      return 1;
    }
  }
  std::printf("https port %d\nhttp port %d\nca %s\n", server.port(), server.httpPort(),
              server.caFile().c_str());
  // Output to a pipe is buffered, and the process is about to sleep; without the flush a reader
  // would wait for these lines.
  std::fflush(stdout);

  int received = 0;
  // A signal that arrived during startup is still pending and ends the wait at once. Returning
  // then destroys the server.
  sigwait(&signals, &received);
  return 0;
}
