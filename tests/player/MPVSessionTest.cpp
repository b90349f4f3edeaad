#include "player/MPVSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Posix.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kMPV = "/usr/bin/mpv";

struct Report {
  double seconds;
  bool paused;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& report) {
  return out << report.seconds << (report.paused ? " paused" : "");
}

// What a session told its delegate, and hooks the test acts in (on the session's reader thread).
class Recorder : public player::PlaybackDelegate {
 public:
  void playbackDidStart(pid_t pid) override {
    std::lock_guard lock(mutex_);
    started = pid;
  }
  void playbackDidReportPosition(double seconds, bool paused) override {
    {
      std::lock_guard lock(mutex_);
      reports.push_back({seconds, paused});
    }
    if (onReport) onReport(Report{seconds, paused});
  }
  void playbackDidLearnDuration(double seconds) override {
    std::lock_guard lock(mutex_);
    durations.push_back(seconds);
  }
  void playbackIPCDidFail(const foundation::ErrorRef& error) override {
    {
      std::lock_guard lock(mutex_);
      failures.push_back(error);
    }
    if (onFailure) onFailure(error);
  }

  std::function<void(const Report&)> onReport;
  std::function<void(const foundation::ErrorRef&)> onFailure;
  // Read once run() has returned: the reader thread has ended then.
  pid_t started = 0;
  std::vector<Report> reports;
  std::vector<double> durations;
  std::vector<foundation::ErrorRef> failures;

 private:
  std::mutex mutex_;
};

class MPVSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.emplace("XDG_RUNTIME_DIR", runtimeDirectory_.path()); }

  bool haveMPV() const { return ::access(kMPV, X_OK) == 0; }

  // A WAV file of `seconds` of tones.
  std::string wave(const std::string& name, int seconds, std::uint64_t seed = 7) {
    std::uint64_t size =
        44 + static_cast<std::uint64_t>(seconds) * testserver::TestServer::kWaveSampleRate * 2;
    std::string path = media_.file(name);
    testsupport::writeFile(path,
                           testserver::TestServer::waveBytes(seed, size, 0, static_cast<std::size_t>(size)));
    return path;
  }

  // mpv without the user's configuration, sound or picture; four times as fast, so that a test
  // hears 20 s in 5.
  player::PlayRequest mpvRequest(const std::string& target) {
    player::PlayRequest request;
    request.command = {kMPV, "--no-config", "--ao=null", "--vo=null", "--speed=4"};
    request.target = target;
    request.terminal = player::TerminalUse::none;
    return request;
  }

  // The stand-in, sending `bytes` once it was asked for the positions.
  player::PlayRequest standInRequest(const std::string& bytes, std::vector<std::string> options = {}) {
    player::PlayRequest request;
    request.command = {TIDEWELL_MPV_STANDIN};
    request.command.insert(request.command.end(), options.begin(), options.end());
    request.target = media_.file("lines-" + std::to_string(++standIns_));
    testsupport::writeFile(request.target, bytes);
    request.terminal = player::TerminalUse::none;
    return request;
  }

  foundation::Result<player::PlaybackEnd> play(const player::PlayRequest& request,
                                               const std::shared_ptr<Recorder>& recorder,
                                               std::shared_ptr<player::MPVSession>* sessionOut = nullptr) {
    auto session = player::MPVSession::create(request, recorder);
    if (sessionOut) *sessionOut = session;
    return session->run();
  }

  std::string socketFolder() const { return runtimeDirectory_.path() + "/tidewell"; }
  std::vector<std::string> leftInSocketFolder() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(socketFolder(), error))
      names.push_back(entry.path().filename().string());
    return names;
  }

  testsupport::ScopedContainer container_;
  testsupport::TempDir runtimeDirectory_;
  std::optional<testsupport::ScopedEnv> runtime_;
  testsupport::TempDir media_;
  int standIns_ = 0;
};

#define REQUIRE_MPV() \
  if (!haveMPV()) GTEST_SKIP() << "mpv is missing (" << kMPV << "); tools/setup.sh installs it"

TEST_F(MPVSessionTest, PlaysFromTheStartPositionToTheEndOfFileAndReportsTheDuration) {
  REQUIRE_MPV();
  auto recorder = std::make_shared<Recorder>();
  auto request = mpvRequest(wave("a.wav", 24));
  request.startSeconds = 13.5;
  auto end = play(request, recorder);
  ASSERT_TRUE(end) << end.error()->description();
  EXPECT_EQ(end->reason, player::EndReason::eof);
  EXPECT_EQ(end->exitStatus, 0);
  EXPECT_FALSE(end->ipcError) << end->ipcError->description();
  EXPECT_GT(recorder->started, 0);
  ASSERT_FALSE(recorder->reports.empty());
  // The first position mpv gives is where it was asked to start, not before it.
  EXPECT_GE(recorder->reports.front().seconds, 13.5);
  EXPECT_LT(recorder->reports.front().seconds, 14.5);
  EXPECT_GE(recorder->reports.size(), 2u);
  ASSERT_EQ(recorder->durations.size(), 1u);
  EXPECT_NEAR(recorder->durations.front(), 24.0, 0.05);
  ASSERT_TRUE(end->duration);
  EXPECT_NEAR(*end->duration, 24.0, 0.05);
  // The last position mpv gave before its end (it says less often than it plays).
  ASSERT_TRUE(end->position);
  EXPECT_GE(*end->position, recorder->reports.back().seconds);
  EXPECT_LE(*end->position, *end->duration + 0.01);
  // mpv removes its socket as it quits; nothing is left.
  EXPECT_TRUE(leftInSocketFolder().empty());
}

TEST_F(MPVSessionTest, AQuitIsReportedWithThePositionItQuitAt) {
  REQUIRE_MPV();
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<player::MPVSession> session;
  bool asked = false;
  // As the user's q would, once the second report (5 s in) came.
  recorder->onReport = [&](const Report& report) {
    if (report.seconds >= 5 && !asked) asked = session->quit();
  };
  auto request = mpvRequest(wave("a.wav", 40));
  auto created = player::MPVSession::create(request, recorder);
  session = created;
  auto end = created->run();
  ASSERT_TRUE(end) << end.error()->description();
  EXPECT_TRUE(asked);
  EXPECT_EQ(end->reason, player::EndReason::quit);
  EXPECT_EQ(end->exitStatus, 0);
  ASSERT_TRUE(end->position);
  ASSERT_GE(recorder->reports.size(), 2u);
  EXPECT_GE(*end->position, recorder->reports.back().seconds);
  EXPECT_LT(*end->position, 35.0);
  // Once it has ended there is nobody to ask.
  EXPECT_FALSE(created->quit());
  EXPECT_EQ(created->pid(), 0);
}

TEST_F(MPVSessionTest, AKilledPlayerEndsWithTheLastPositionItReported) {
  REQUIRE_MPV();
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<player::MPVSession> session;
  recorder->onReport = [&](const Report& report) {
    // pid() is 0 once the player ended: kill(0, ...) would be our whole group's.
    if (pid_t pid = session->pid(); report.seconds >= 5 && pid > 0) ::kill(pid, SIGKILL);
  };
  session = player::MPVSession::create(mpvRequest(wave("a.wav", 40)), recorder);
  auto end = session->run();
  ASSERT_TRUE(end) << end.error()->description();
  // No end was read: it was never played to its end, nor quit.
  EXPECT_EQ(end->reason, player::EndReason::unknown);
  EXPECT_EQ(end->exitStatus, 128 + SIGKILL);
  EXPECT_FALSE(end->ipcError);
  ASSERT_TRUE(end->position);
  ASSERT_GE(recorder->reports.size(), 2u);
  EXPECT_GE(recorder->reports.back().seconds, 5.0);
  EXPECT_GE(*end->position, recorder->reports.back().seconds);
  EXPECT_LT(*end->position - recorder->reports.back().seconds, player::kReportIntervalSeconds);
  // The socket a killed mpv leaves behind is removed.
  EXPECT_TRUE(leftInSocketFolder().empty());
}

TEST_F(MPVSessionTest, TwoFilesPlayOneAfterTheOtherEachWithItsOwnReports) {
  REQUIRE_MPV();
  const std::pair<int, std::uint64_t> kFiles[] = {{6, 1}, {10, 2}};
  for (auto [seconds, seed] : kFiles) {
    SCOPED_TRACE(seconds);
    auto recorder = std::make_shared<Recorder>();
    auto end = play(mpvRequest(wave("w" + std::to_string(seed) + ".wav", seconds, seed)), recorder);
    ASSERT_TRUE(end) << end.error()->description();
    EXPECT_EQ(end->reason, player::EndReason::eof);
    ASSERT_TRUE(end->duration);
    EXPECT_NEAR(*end->duration, seconds, 0.05);
    ASSERT_FALSE(recorder->reports.empty());
    EXPECT_LT(recorder->reports.front().seconds, 1.0);
    ASSERT_TRUE(end->position);
    EXPECT_GE(*end->position, recorder->reports.back().seconds);
    EXPECT_LE(*end->position, seconds + 0.01);
    EXPECT_TRUE(leftInSocketFolder().empty());
  }
}

TEST_F(MPVSessionTest, ATargetThatLooksLikeAnOptionIsPlayedAsAFile) {
  REQUIRE_MPV();
  std::string file = wave("--start=1", 3);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(media_.path());
  auto recorder = std::make_shared<Recorder>();
  auto end = play(mpvRequest("--start=1"), recorder);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(end) << end.error()->description();
  EXPECT_EQ(end->reason, player::EndReason::eof);
  ASSERT_TRUE(end->duration);
  EXPECT_NEAR(*end->duration, 3.0, 0.05);
  ASSERT_FALSE(recorder->reports.empty());
  EXPECT_LT(recorder->reports.front().seconds, 0.5);
}

TEST_F(MPVSessionTest, AMissingOrFailingPlayerIsAClearError) {
  auto recorder = std::make_shared<Recorder>();
  auto missing = mpvRequest(wave("a.wav", 2));
  missing.command = {"/nonexistent/mpv"};
  auto notStarted = play(missing, recorder);
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error()->code(), ENOENT);
  EXPECT_NE(notStarted.error()->localizedDescription().find("/nonexistent/mpv"), std::string::npos);
  EXPECT_EQ(recorder->started, 0);
  EXPECT_TRUE(leftInSocketFolder().empty());

  REQUIRE_MPV();
  // mpv writes its messages on standard output and only its status line on standard error: its
  // status and its end say why.
  auto unknownOption = mpvRequest(wave("b.wav", 2));
  unknownOption.command.push_back("--no-such-option");
  auto refused = play(unknownOption, recorder);
  ASSERT_TRUE(refused) << refused.error()->description();
  EXPECT_EQ(refused->exitStatus, 1);
  ASSERT_TRUE(refused->ipcError);
  EXPECT_EQ(refused->ipcError->code(), ECONNREFUSED);
  EXPECT_EQ(refused->reason, player::EndReason::unknown);
  EXPECT_TRUE(recorder->reports.empty());

  // It may give up on a missing file before the session has connected and asked for its end:
  // its status says it could not play it, and no other end is made up.
  auto absent = play(mpvRequest(media_.file("absent.wav")), recorder);
  ASSERT_TRUE(absent) << absent.error()->description();
  EXPECT_EQ(absent->exitStatus, 2);
  if (absent->reason == player::EndReason::error) {
    EXPECT_EQ(absent->fileError, "loading failed");
  } else {
    EXPECT_EQ(absent->reason, player::EndReason::unknown);
  }
  EXPECT_TRUE(recorder->reports.empty());
  EXPECT_FALSE(absent->position);
  EXPECT_TRUE(leftInSocketFolder().empty());
}

// Lines as mpv writes them.
std::string timePos(double seconds) {
  std::ostringstream line;
  line << R"({"event":"property-change","id":1,"name":"time-pos","data":)" << seconds << "}\n";
  return line.str();
}
std::string pauseLine(bool paused) {
  return std::string(R"({"event":"property-change","id":3,"name":"pause","data":)") +
         (paused ? "true" : "false") + "}\n";
}
std::string endFile(const std::string& reason, const std::string& extra = "") {
  return R"({"event":"end-file","reason":")" + reason + "\"" + extra + "}\n";
}

TEST_F(MPVSessionTest, APositionIsReportedEveryIntervalOfPlayAtEachPauseAndAfterASeek) {
  std::string lines = R"({"request_id":0,"error":"success"})"
                      "\n"
                      R"({"event":"property-change","id":1,"name":"time-pos"})"
                      "\n" +
                      pauseLine(false);
  for (double seconds : {0.0, 1.0, 2.0, 3.0, 4.0, 4.9, 5.0, 7.0, 9.9, 10.1})
    lines += timePos(seconds);
  lines += pauseLine(true) + pauseLine(false);
  for (double seconds : {11.0, 15.2, 2.0, 3.0})
    lines += timePos(seconds);
  lines += R"({"event":"property-change","id":2,"name":"duration","data":20.0})"
           "\n"
           R"({"event":"property-change","id":1,"name":"time-pos"})"
           "\n" +
           endFile("eof");
  auto recorder = std::make_shared<Recorder>();
  auto end = play(standInRequest(lines, {"--then=close"}), recorder);
  ASSERT_TRUE(end) << end.error()->description();
  const std::vector<Report> kExpected = {{0.0, false},  {5.0, false},  {10.1, false}, {10.1, true},
                                         {10.1, false}, {15.2, false}, {2.0, false}};
  EXPECT_EQ(recorder->reports, kExpected);
  EXPECT_EQ(recorder->durations, std::vector<double>{20.0});
  EXPECT_EQ(end->reason, player::EndReason::eof);
  EXPECT_EQ(end->position, 3.0);
  EXPECT_EQ(end->duration, 20.0);
  EXPECT_FALSE(end->ipcError);
}

TEST_F(MPVSessionTest, TheEndIsTheLastEndOfFileRead) {
  struct Case {
    const char* name;
    std::string lines;
    player::EndReason reason;
    const char* fileError;
  };
  const Case kCases[] = {
      {"eof", endFile("eof"), player::EndReason::eof, ""},
      {"stop", endFile("stop"), player::EndReason::stop, ""},
      {"quit", endFile("quit"), player::EndReason::quit, ""},
      {"error", endFile("error", R"(,"file_error":"loading failed")"), player::EndReason::error,
       "loading failed"},
      {"a playlist's entry after its redirect", endFile("redirect") + endFile("eof"), player::EndReason::eof,
       ""},
      {"a reason of a later mpv", endFile("teleported"), player::EndReason::unknown, ""},
      {"none", "", player::EndReason::unknown, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto end = play(standInRequest(c.lines, {"--then=close", "--exit=3"}), recorder);
    ASSERT_TRUE(end) << end.error()->description();
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_EQ(end->fileError, c.fileError);
    EXPECT_EQ(end->exitStatus, 3);
    EXPECT_FALSE(end->ipcError);
  }
}

TEST_F(MPVSessionTest, AnUnreadableOrEndlessLineEndsTheIPCWhileThePlayerPlaysOnAndIsWaitedFor) {
  struct Case {
    const char* name;
    std::string bad;
    int code;
    const char* why;
  };
  const Case kCases[] = {
      {"garbage", "garbage\n", EPROTO, "no JSON object"},
      {"a position that is text",
       R"({"event":"property-change","name":"time-pos","data":"99"})"
       "\n",
       EPROTO, "time-pos that is no number"},
      {"bytes that are no UTF-8", "{\"event\":\"end-file\",\"reason\":\"\xc3\x28\"}\n", EPROTO,
       "no JSON object"},
      {"a line that never ends", std::string(200 * 1024, 'x'), EMSGSIZE, "longer than 64 KiB"},
      {"an endless line that ends", std::string(70 * 1024, '{') + "\n", EMSGSIZE, "longer than 64 KiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    // What follows the bad line is never read: not its position, not its end.
    std::string lines = timePos(7.5) + c.bad + timePos(99) + endFile("eof");
    // The stand-in ends only once the session closed the IPC, with status 0.
    auto end = play(standInRequest(lines), recorder);
    ASSERT_TRUE(end) << end.error()->description();
    EXPECT_EQ(recorder->reports, (std::vector<Report>{{7.5, false}}));
    EXPECT_EQ(end->position, 7.5);
    EXPECT_EQ(end->reason, player::EndReason::unknown);
    EXPECT_EQ(end->exitStatus, 0);
    ASSERT_TRUE(end->ipcError);
    EXPECT_EQ(end->ipcError->code(), c.code);
    EXPECT_NE(end->ipcError->localizedDescription().find(c.why), std::string::npos)
        << end->ipcError->localizedDescription();
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures.front(), end->ipcError);
  }
}

TEST_F(MPVSessionTest, APlayerThatNeverOpensItsSocketPlaysOnWithoutPositions) {
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<player::MPVSession> session;
  // The test ends the stand-in once the session gave up on it.
  recorder->onFailure = [&](const foundation::ErrorRef&) {
    if (pid_t pid = session->pid(); pid > 0) ::kill(pid, SIGTERM);
  };
  auto request = standInRequest("", {"--never-connect"});
  request.connectTimeout = 300ms;
  session = player::MPVSession::create(request, recorder);
  auto end = session->run();
  ASSERT_TRUE(end) << end.error()->description();
  EXPECT_EQ(end->exitStatus, 128 + SIGTERM);
  ASSERT_TRUE(end->ipcError);
  EXPECT_EQ(end->ipcError->code(), ETIMEDOUT);
  EXPECT_NE(end->ipcError->localizedDescription().find("within 0.300 s"), std::string::npos)
      << end->ipcError->localizedDescription();
  EXPECT_TRUE(recorder->reports.empty());
  EXPECT_FALSE(end->position);
}

TEST_F(MPVSessionTest, ASocketHeldByAnotherProcessIsNeverRead) {
  auto recorder = std::make_shared<Recorder>();
  auto end =
      play(standInRequest(timePos(42) + endFile("eof"), {"--other-process", "--then=close"}), recorder);
  ASSERT_TRUE(end) << end.error()->description();
  ASSERT_TRUE(end->ipcError);
  EXPECT_EQ(end->ipcError->code(), EPERM);
  EXPECT_NE(end->ipcError->localizedDescription().find("held by another process"), std::string::npos)
      << end->ipcError->localizedDescription();
  EXPECT_TRUE(recorder->reports.empty());
  EXPECT_FALSE(end->position);
  EXPECT_EQ(end->reason, player::EndReason::unknown);
  EXPECT_EQ(end->exitStatus, 0);
}

TEST_F(MPVSessionTest, ASocketFolderThatIsNotOursIsNeverUsedAndThePlayerStillPlays) {
  std::string elsewhere = runtimeDirectory_.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), socketFolder().c_str()), 0);
  auto recorder = std::make_shared<Recorder>();
  // Without a socket to make, the stand-in ends at once with its status.
  auto end = play(standInRequest(timePos(42), {"--exit=5"}), recorder);
  ASSERT_TRUE(end) << end.error()->description();
  EXPECT_EQ(end->exitStatus, 5);
  ASSERT_TRUE(end->ipcError);
  EXPECT_EQ(end->ipcError->code(), ELOOP);
  ASSERT_EQ(recorder->failures.size(), 1u);
  EXPECT_TRUE(recorder->reports.empty());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
            posix_spawnattr_t* attributes) {
  std::vector<char*> pointers;
  for (const auto& word : argv)
    pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, pointers[0], actions, attributes, pointers.data(), environ);
  return rc == 0 ? pid : -1;
}

// Starts `argv` with its standard input on /dev/null and its standard output on a pipe we read.
pid_t spawnWithOutput(const std::vector<std::string>& argv, foundation::FileDescriptor& output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  output.reset(ends[0]);
  foundation::FileDescriptor writeEnd(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  pid_t pid = spawn(argv, &actions, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts `argv` as the leader of a new session whose terminal is a pseudo-terminal we hold the
// other side of (`terminal`), its standard streams on it.
pid_t spawnOnTerminal(const std::vector<std::string>& argv, foundation::FileDescriptor& terminal) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return -1;
  terminal.reset(master);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  foundation::FileDescriptor childSide(slave);
  std::string name = ::ttyname(slave);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The first terminal a session leader opens becomes its controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, name.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  pid_t pid = spawn(argv, &actions, &attributes);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The next whole line from `fd`, waiting at most until `deadline`.
std::optional<std::string> readLine(int fd, std::string& buffer,
                                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST_F(MPVSessionTest, AKilledPlayingProcessTakesItsPlayerWithIt) {
  REQUIRE_MPV();
  // The orphaned mpv comes to this process, which can then see it end and how.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A minute at its own pace: only the lifeline can end it within the test.
  foundation::FileDescriptor output;
  pid_t runner = spawnWithOutput(
      {TIDEWELL_PLAYER_RUN, wave("long.wav", 60), kMPV, "--no-config", "--ao=null", "--vo=null"}, output);
  ASSERT_GT(runner, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string buffer;
  pid_t mpv = 0;
  bool playing = false;
  while (!playing) {
    auto line = readLine(output.get(), buffer, deadline);
    if (!line) break;
    if (line->starts_with("pid ")) mpv = static_cast<pid_t>(std::stol(line->substr(4)));
    if (line->starts_with("position ")) playing = true;
  }
  ASSERT_GT(mpv, 0);
  ASSERT_TRUE(playing);
  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  int mpvStatus = 0;
  bool ended = testsupport::eventually([&] { return ::waitpid(mpv, &mpvStatus, WNOHANG) == mpv; }, 10s);
  if (!ended) ::kill(mpv, SIGKILL);
  ASSERT_TRUE(ended) << "mpv was left playing";
  // It quit as it quits at q, putting the terminal back as it found it.
  EXPECT_TRUE(WIFEXITED(mpvStatus) && WEXITSTATUS(mpvStatus) == 0) << mpvStatus;
}

// Waits for the lines that name the runner and its player and for the first position; false
// when they did not come in time.
bool readUntilPlaying(int fd, pid_t& runner, pid_t& mpv) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string buffer;
  while (auto line = readLine(fd, buffer, deadline)) {
    // A terminal's lines may carry the status line mpv redraws in front of them.
    std::size_t at;
    if ((at = line->find("runner ")) != std::string::npos)
      runner = static_cast<pid_t>(std::stol(line->substr(at + 7)));
    if ((at = line->find("pid ")) != std::string::npos)
      mpv = static_cast<pid_t>(std::stol(line->substr(at + 4)));
    if (line->find("position ") != std::string::npos) return runner > 0 && mpv > 0;
  }
  return false;
}

TEST_F(MPVSessionTest, AKilledPlayingProcessGivesTheTerminalBackAsItWas) {
  REQUIRE_MPV();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A shell leads the terminal's session, as a user's does, and runs the runner in its own
  // process group (no job control), so that nothing but the lifeline tells mpv the runner died.
  foundation::FileDescriptor terminal;
  pid_t shell = spawnOnTerminal(
      {"/bin/sh", "-c", "\"$@\"; echo; echo runner-gone; exec sleep 60", "sh", TIDEWELL_PLAYER_RUN,
       wave("long.wav", 60), kMPV, "--no-config", "--ao=null", "--vo=null"},
      terminal);
  ASSERT_GT(shell, 0);
  pid_t runner = 0;
  pid_t mpv = 0;
  bool playing = readUntilPlaying(terminal.get(), runner, mpv);
  termios whilePlaying{};
  ASSERT_EQ(::tcgetattr(terminal.get(), &whilePlaying), 0);
  if (playing) ::kill(runner, SIGKILL);
  int mpvStatus = 0;
  bool ended =
      playing && testsupport::eventually([&] { return ::waitpid(mpv, &mpvStatus, WNOHANG) == mpv; }, 10s);
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal.get(), &after), 0);
  if (mpv > 0 && !ended) ::kill(mpv, SIGKILL);
  ::kill(shell, SIGKILL);
  int status = 0;
  ::waitpid(shell, &status, 0);
  ASSERT_TRUE(playing);
  ASSERT_TRUE(ended) << "mpv was left playing";
  // mpv had the terminal for its keys (no echo, a key at a time), and gave it back.
  EXPECT_FALSE(whilePlaying.c_lflag & ECHO);
  EXPECT_FALSE(whilePlaying.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(after.c_lflag & ICANON);
}

}  // namespace
