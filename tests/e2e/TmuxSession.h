#pragma once
// The real tidewell binary (or any program) in a tmux server of its own, for the tests that drive
// the application on a terminal: the screen is read with capture-pane and keys are sent with
// send-keys.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

inline bool haveTmux() {
  int status = 0;
  runShell("command -v tmux >/dev/null 2>&1", &status);
  return status == 0;
}

// One tmux server of our own (its own socket), one session running tidewell.
class TmuxSession {
 public:
  explicit TmuxSession(std::string socket) : socket_(std::move(socket)) {}
  ~TmuxSession() { runShell(tmux() + " kill-server >/dev/null 2>&1"); }

  bool start(const std::vector<std::pair<std::string, std::string>>& environment,
             const std::string& program) {
    // exec: the pane's process is the program itself, not a shell waiting for it.
    std::string command = "exec env";
    for (const auto& [name, value] : environment)
      command += " " + name + "=" + shellQuoted(value);
    command += " " + shellQuoted(program);
    int status = 0;
    runShell(tmux() + " -f /dev/null new-session -d -s app -x 80 -y 24 " + shellQuoted(command) + " 2>&1",
             &status);
    return status == 0;
  }
  std::string capture(bool withColours = false) {
    return runShell(tmux() + " capture-pane -p " + (withColours ? "-e " : "") + "-t app 2>/dev/null");
  }
  void sendKeys(const std::string& keys) {
    runShell(tmux() + " send-keys -t app " + keys + " >/dev/null 2>&1");
  }
  void sendText(const std::string& text) {
    runShell(tmux() + " send-keys -t app -l " + shellQuoted(text) + " >/dev/null 2>&1");
  }
  // The process the pane runs (the program itself: env execs it), or -1.
  pid_t panePid() {
    std::string out = runShell(tmux() + " list-panes -t app -F '#{pane_pid}' 2>/dev/null");
    return out.empty() ? -1 : static_cast<pid_t>(std::atol(out.c_str()));
  }
  bool isRunning() {
    int status = 0;
    runShell(tmux() + " has-session -t app >/dev/null 2>&1", &status);
    return status == 0;
  }
  // Polls the screen until `done` holds for it, or the deadline passes.
  bool waitForScreen(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout,
                     bool withColours = false) {
    return eventually([&] { return done(capture(withColours)); }, timeout, std::chrono::milliseconds(100));
  }
  // The screen once it shows `needle`; after `timeout` without it, a failure and the last screen.
  std::string screenShowing(const std::string& needle, std::chrono::seconds timeout) {
    std::string screen;
    EXPECT_TRUE(waitForScreen(
        [&](const std::string& text) {
          screen = text;
          return text.find(needle) != std::string::npos;
        },
        timeout))
        << screen;
    return screen;
  }
  // Waits until the progress overlay is gone and the screen stays the same for two polls, so that
  // the next key reaches the list instead of a feed load, which swallows keys.
  bool settle(std::chrono::seconds timeout) {
    std::string last;
    return eventually(
        [&] {
          std::string now = capture(true);
          bool spinner = now.find("\xE2\xA0") != std::string::npos;
          bool same = now == last;
          last = std::move(now);
          return !spinner && same;
        },
        timeout, std::chrono::milliseconds(150));
  }
  // Presses q until the program ends (a key typed while a feed loads is swallowed).
  bool quit(std::chrono::seconds timeout) {
    return eventually(
        [&] {
          sendText("q");
          return waitForExit(std::chrono::seconds(1));
        },
        timeout, std::chrono::milliseconds(0));
  }
  bool waitForExit(std::chrono::seconds timeout) {
    return eventually([&] { return !isRunning(); }, timeout, std::chrono::milliseconds(100));
  }

 private:
  std::string tmux() const { return "tmux -S " + shellQuoted(socket_); }
  std::string socket_;
};

}  // namespace testsupport
