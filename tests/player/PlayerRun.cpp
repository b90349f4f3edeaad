// Plays TARGET with the player COMMAND... in a session of its own and writes what the session
// reports, one line each, as it comes: "runner N" (its own pid), "pid N" (the player's),
// "position SECONDS", "end REASON POSITION". The tests of a process killed while its player plays
// kill this one.
// Usage: player-run TARGET COMMAND...

#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/Posix.h"
#include "player/MPVSession.h"

namespace {

void say(const std::string& line) {
  (void)foundation::writeAll(STDOUT_FILENO, line + "\n");
}

class Printer : public player::PlaybackDelegate {
 public:
  void playbackDidStart(pid_t pid) override { say("pid " + std::to_string(pid)); }
  void playbackDidReportPosition(double seconds, bool) override {
    say("position " + std::to_string(seconds));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: player-run TARGET COMMAND...\n");
    return 2;
  }
  say("runner " + std::to_string(::getpid()));
  player::PlayRequest request;
  request.target = argv[1];
  request.command.assign(argv + 2, argv + argc);
  auto printer = std::make_shared<Printer>();
  auto session = player::MPVSession::create(request, printer);
  auto end = session->run();
  if (!end) {
    std::fprintf(stderr, "%s\n", end.error()->description().c_str());
    return 1;
  }
  say("end " + std::to_string(static_cast<int>(end->reason)) + " " +
      std::to_string(end->position.value_or(-1)));
  return 0;
}
