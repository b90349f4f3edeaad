// The library under faults, each played on the real binary (TIDEWELL_APP_BINARY) in the fixture's
// container against the local HTTPS server: kill -9 at random moments of a refresh, an import and
// an unfollow; a rename that fails while an unreadable database is moved aside (the fault shim,
// TIDEWELL_FAULT_SHIM); a full disk under the library's folder (a small tmpfs); two refreshes and
// follows at once; a refresh of hundreds of hostile feeds; hostile OPML files.
//
// TIDEWELL_KILL_ROUNDS sets the rounds of each kill soak (the fault matrix runs 30) and
// TIDEWELL_KILL_SEED its seed, which every run prints.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "Library.h"
#include "LibraryRefresh.h"
#include "TestSupport.h"
#include "TmuxSession.h"
#include "sqlite/Database.h"

extern char** environ;

namespace {

using apptest::AppFixture;
using apptest::CommandRun;
using apptest::member;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fixture(const std::string& name) {
  return std::string(TIDEWELL_OPML_DATA) + "/" + name;
}

// A feed of `count` items, one enclosure each under `mediaBase`.
std::string feedOf(int count, const std::string& mediaBase) {
  return apptest::rssFeed(apptest::numberedItems(count, mediaBase));
}

// An OPML file naming `urls`, titled by their index.
std::string opmlOf(const std::vector<std::string>& urls) {
  std::string text = "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><body>\n";
  for (std::size_t i = 0; i < urls.size(); ++i)
    text += "<outline type=\"rss\" text=\"Show " + std::to_string(i) + "\" xmlUrl=\"" + urls[i] + "\"/>\n";
  return text + "</body></opml>\n";
}

std::vector<std::string> exampleURLs(const std::string& host, int count) {
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i)
    urls.push_back("https://" + host + ".example/feed/" + std::to_string(i));
  return urls;
}

using URLSet = std::set<std::string>;

URLSet unionOf(const URLSet& a, const std::vector<std::string>& b) {
  URLSet all = a;
  all.insert(b.begin(), b.end());
  return all;
}

// Starts the binary with `args`, its output thrown away; the caller kills or waits for it.
pid_t spawnTidewell(const std::vector<std::string>& args, const std::string& errPath = "/dev/null") {
  std::vector<char*> argv;
  std::string binary = TIDEWELL_APP_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of a process that ended, or -1 when a signal ended it.
int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- kill -9 at random moments ------------------------------------------------------------------

struct Soak {
  int rounds = 3;
  unsigned seed = 0;
};

Soak soakSettings() {
  Soak soak;
  if (const char* rounds = std::getenv("TIDEWELL_KILL_ROUNDS")) soak.rounds = std::max(1, std::atoi(rounds));
  if (const char* seed = std::getenv("TIDEWELL_KILL_SEED"))
    soak.seed = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
  else
    soak.seed = std::random_device{}();
  return soak;
}

// What a kill soak runs and kills: `start` launches it, `finish` lets a run end as it would
// unkilled and gives the moment it ended, and `kill` sends SIGKILL, true when the run had not
// ended, and waits for the process's end.
struct SoakSubject {
  std::function<void()> start;
  std::function<Clock::time_point()> finish;
  std::function<bool()> kill;
};

// A command of the binary with `args`.
SoakSubject commandSubject(const std::vector<std::string>& args) {
  auto pid = std::make_shared<pid_t>(-1);
  return {[=] {
            *pid = spawnTidewell(args);
            EXPECT_GT(*pid, 0);
          },
          [=] {
            reap(*pid);
            return Clock::now();
          },
          [=] {
            int status = 0;
            if (::waitpid(*pid, &status, WNOHANG) != 0) return false;
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, &status, 0);
            return WIFSIGNALED(status);
          }};
}

// Runs the subject once to the end to learn how long it takes from its start, then `rounds` times killed at a
// moment drawn between its start and a little past that length; `prepare` makes each round's
// library and `judge` checks it after the kill. Gives how many kills landed before the end.
int killSoak(const char* what, const Soak& soak, std::mt19937& random, const SoakSubject& subject,
             const std::function<void()>& prepare, const std::function<void(int round)>& judge) {
  prepare();
  subject.start();
  auto start = Clock::now();
  auto length = std::chrono::duration_cast<std::chrono::microseconds>(subject.finish() - start);
  int killedEarly = 0;
  for (int round = 0; round < soak.rounds; ++round) {
    SCOPED_TRACE(std::string(what) + " round " + std::to_string(round));
    prepare();
    std::uniform_int_distribution<std::int64_t> moment(0, length.count() * 6 / 5);
    auto delay = std::chrono::microseconds(moment(random));
    subject.start();
    std::this_thread::sleep_for(delay);
    if (subject.kill()) ++killedEarly;
    judge(round);
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::printf("kill soak %s: %d rounds, %d killed before the end (a clean run takes %lld ms)\n", what,
              soak.rounds, killedEarly, static_cast<long long>(length.count() / 1000));
  return killedEarly;
}

int killSoak(const char* what, const Soak& soak, std::mt19937& random, const std::vector<std::string>& args,
             const std::function<void()>& prepare, const std::function<void(int round)>& judge) {
  return killSoak(what, soak, random, commandSubject(args), prepare, judge);
}

class LibraryFaultsTest : public AppFixture {
 protected:
  CommandRun tidewell(const std::vector<std::string>& args, int deadlineSeconds = 120) {
    return apptest::runTidewell(args, scratch_.path() + "/stderr.txt", deadlineSeconds);
  }

  std::string writeScratch(const std::string& name, const std::string& text) {
    std::string path = scratch_.path() + "/" + name;
    testsupport::writeFile(path, text);
    return path;
  }

  // What the database follows, read as `tidewell podcasts` reads it.
  URLSet followed() {
    URLSet urls;
    auto podcasts = Library::readFollowed();
    EXPECT_TRUE(podcasts) << (podcasts ? "" : podcasts.error()->localizedDescription());
    if (podcasts)
      for (const auto& podcast : *podcasts)
        urls.insert(podcast.feedURL);
    return urls;
  }

  // What the OPML copy beside the database names.
  static URLSet copyNames() {
    URLSet urls;
    auto outlines = feed::readOPML(testsupport::readFile(Library::opmlPath()));
    if (outlines)
      for (const auto& outline : *outlines)
        urls.insert(outline.feedURL);
    return urls;
  }

  std::map<std::string, FollowedPodcast> podcastsByURL() {
    std::map<std::string, FollowedPodcast> byURL;
    auto podcasts = Library::readFollowed();
    EXPECT_TRUE(podcasts);
    if (podcasts)
      for (auto& podcast : *podcasts)
        byURL[podcast.feedURL] = std::move(podcast);
    return byURL;
  }

  // The episodes the index holds for each podcast, by feed URL.
  static std::map<std::string, std::int64_t> indexedByURL() {
    std::map<std::string, std::int64_t> counts;
    sqlite::OpenOptions readOnly;
    readOnly.mode = sqlite::OpenMode::readOnly;
    auto database = sqlite::Database::open(Library::databasePath(), readOnly);
    EXPECT_TRUE(database);
    if (!database) return counts;
    auto rows = database->prepare(
        "SELECT feed_url, (SELECT count(*) FROM episodes WHERE podcast_id = podcasts.id) FROM podcasts");
    EXPECT_TRUE(rows);
    if (!rows) return counts;
    while (rows->step() == sqlite::Statement::Step::row)
      counts[rows->columnText(0)] = rows->columnInt64(1);
    return counts;
  }

  // The library as a command leaves it after a kill: it opens, and the copy names what it follows
  // once a process has opened it for writing again.
  void expectOpensWithItsCopy() {
    CommandRun listed = tidewell({"podcasts"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    auto library = Library::open();
    ASSERT_TRUE(library) << library.error()->localizedDescription();
    library->reset();
    EXPECT_EQ(copyNames(), followed()) << "the OPML copy names what the database follows";
  }

  void followWithoutLoading(const std::vector<std::string>& urls) {
    std::vector<FollowRequest> requests;
    for (const auto& url : urls)
      requests.push_back(Library::requestForOutline({url, "", "", std::nullopt}));
    auto library = Library::open();
    ASSERT_TRUE(library);
    ASSERT_TRUE((*library)->followAll(requests));
  }

  // Thirty followed podcasts, half of them on another host name of the server, whose feeds grow
  // by one to three items between a first refresh and the one under test.
  static constexpr int kBaseItems = 20;
  void makeGrowingFeeds() {
    for (int i = 0; i < 30; ++i) {
      std::string path = "/kill-" + std::to_string(i) + ".xml";
      growingFeeds_.push_back(i % 2 ? server_.url(path) : server_.localhostURL(path));
      grownBy_[growingFeeds_.back()] = 1 + i % 3;
    }
  }
  void serveGrowingFeeds(bool grown) {
    std::string media = server_.url("/media");
    for (std::size_t i = 0; i < growingFeeds_.size(); ++i) {
      std::string path = "/kill-" + std::to_string(i) + ".xml";
      int count = kBaseItems + (grown ? grownBy_[growingFeeds_[i]] : 0);
      serveFeed(path, feedOf(count, media + "/kill" + std::to_string(i)));
    }
  }
  // A fresh library of the feeds, refreshed once; then the grown feeds served when `grow`.
  void prepareGrowingFeeds(bool grow) {
    fs::remove_all(Library::folderPath());
    // The kept copies go too: a kill between a copy's bytes and its validators leaves the grown
    // bytes under the old ETag, which the server, put back to the old feed, confirms.
    fs::remove_all(fs::path(Library::folderPath()).parent_path() / "Caches");
    serveGrowingFeeds(false);
    followWithoutLoading(growingFeeds_);
    auto library = Library::open();
    ASSERT_TRUE(library);
    auto podcasts = (*library)->podcasts();
    ASSERT_TRUE(podcasts);
    LibraryRefresh engine;
    ASSERT_TRUE(engine.run(**library, *podcasts, {}));
    library->reset();
    if (grow) serveGrowingFeeds(true);
  }
  // Each podcast old (what its first refresh indexed, nothing new) or new (its grown feed
  // indexed, as many new as it grew); nothing followed lost; the library opens with its copy.
  void expectEachPodcastOldOrGrown() {
    auto indexed = indexedByURL();
    auto podcasts = podcastsByURL();
    ASSERT_EQ(podcasts.size(), growingFeeds_.size()) << "nothing followed is lost";
    for (const auto& [url, podcast] : podcasts) {
      SCOPED_TRACE(url);
      int grew = grownBy_[url];
      bool old = podcast.newCount == 0 && indexed[url] == kBaseItems;
      bool renewed = podcast.newCount == grew && indexed[url] == kBaseItems + grew;
      EXPECT_TRUE(old || renewed) << "new " << podcast.newCount << ", indexed " << indexed[url];
      EXPECT_FALSE(podcast.lastFailure) << *podcast.lastFailure;
    }
    expectOpensWithItsCopy();
  }

  // The application on a terminal of tmux, in the fixture's container; one at a time.
  testsupport::TmuxSession& startApplication() {
    app_.reset();  // its tmux server goes first: the next one takes its socket's name
    app_ = applicationOnTerminal("tmux.sock");
    return *app_;
  }
  // Another one, on a tmux server of `socket`'s name.
  std::unique_ptr<testsupport::TmuxSession> applicationOnTerminal(const std::string& socket) {
    auto app = std::make_unique<testsupport::TmuxSession>(scratch_.path() + "/" + socket);
    const char* home = std::getenv("TIDEWELL_HOME");
    EXPECT_TRUE(app->start({{"TIDEWELL_HOME", home ? home : ""},
                            {"TIDEWELL_CA_FILE", server_.caFile()},
                            {"TIDEWELL_TRANSFER_IDLE_MS", "3000"},
                            {"TERM", "xterm-256color"}},
                           TIDEWELL_APP_BINARY));
    return app;
  }
  // Kill -9 of the application; false when it was not running.
  bool killApplication() {
    pid_t pid = app_ ? app_->panePid() : -1;
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    EXPECT_TRUE(app_->waitForExit(std::chrono::seconds(10)));
    return true;
  }
  // The soak's subject: the application started by `start`, let run until `ended` holds for its
  // screen, and then quit; killed at the soak's moments.
  SoakSubject applicationSubject(std::function<void()> start, std::function<bool(const std::string&)> ended) {
    return {std::move(start),
            [this, ended] {
              EXPECT_TRUE(app_->waitForScreen(ended, std::chrono::seconds(60))) << app_->capture();
              auto end = Clock::now();
              app_->sendKeys("Escape");
              EXPECT_TRUE(app_->quit(std::chrono::seconds(10)));
              return end;
            },
            [this, ended] {
              bool done = ended(app_->capture());
              return killApplication() && !done;
            }};
  }

  testsupport::TempDir scratch_;
  std::unique_ptr<testsupport::TmuxSession> app_;
  std::vector<std::string> growingFeeds_;
  std::map<std::string, int> grownBy_;
};

TEST_F(LibraryFaultsTest, AKillAtAnyMomentLeavesEachChangeWholeOrAbsent) {
  Soak soak = soakSettings();
  std::printf("kill soak seed %u (TIDEWELL_KILL_SEED=%u repeats it)\n", soak.seed, soak.seed);
  RecordProperty("seed", std::to_string(soak.seed));
  std::mt19937 random(soak.seed);

  // Import: all the file's podcasts or none of them.
  auto base = exampleURLs("base", 20);
  auto imported = exampleURLs("imported", 400);
  std::string baseFile = writeScratch("base.opml", opmlOf(base));
  std::string importFile = writeScratch("import.opml", opmlOf(imported));
  URLSet before(base.begin(), base.end());
  URLSet after = unionOf(before, imported);
  killSoak(
      "import", soak, random, {"import", importFile},
      [&] {
        fs::remove_all(Library::folderPath());
        ASSERT_EQ(tidewell({"import", baseFile}).status, 0);
      },
      [&](int) {
        URLSet now = followed();
        EXPECT_TRUE(now == before || now == after) << now.size() << " followed";
        expectOpensWithItsCopy();
      });

  // Unfollow of ten: each one done or not, nothing else touched.
  std::vector<std::string> dropped(base.begin(), base.begin() + 10);
  std::vector<std::string> unfollowArgs{"unfollow"};
  unfollowArgs.insert(unfollowArgs.end(), dropped.begin(), dropped.end());
  killSoak(
      "unfollow", soak, random, unfollowArgs,
      [&] {
        fs::remove_all(Library::folderPath());
        ASSERT_EQ(tidewell({"import", baseFile}).status, 0);
      },
      [&](int) {
        URLSet now = followed();
        for (const auto& url : base) {
          bool kept = std::find(dropped.begin(), dropped.end(), url) == dropped.end();
          EXPECT_TRUE(!kept || now.count(url)) << url << " was lost";
        }
        EXPECT_TRUE(std::includes(before.begin(), before.end(), now.begin(), now.end()));
        expectOpensWithItsCopy();
      });

  // Refresh: each podcast old or refreshed whole.
  makeGrowingFeeds();
  killSoak(
      "refresh", soak, random, {"refresh"}, [&] { prepareGrowingFeeds(true); },
      [&](int) { expectEachPodcastOldOrGrown(); });
}

// --- the application killed ------------------------------------------------------------------

// Kill -9 of the application on its terminal at random moments of its refresh at start and of an
// `R` on the library screen: each podcast old or refreshed whole, nothing followed lost, and the
// library opens with its copy right.
TEST_F(LibraryFaultsTest, AKilledApplicationLeavesEachRefreshedPodcastWholeOrOld) {
  if (!testsupport::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Soak soak = soakSettings();
  std::printf("kill soak seed %u (TIDEWELL_KILL_SEED=%u repeats it)\n", soak.seed, soak.seed);
  RecordProperty("seed", std::to_string(soak.seed));
  std::mt19937 random(soak.seed);
  makeGrowingFeeds();
  const std::string refreshed = "Refreshed " + std::to_string(growingFeeds_.size()) + " podcasts";
  auto startEnded = [&](const std::string& screen) { return screen.find(refreshed) != std::string::npos; };
  killSoak(
      "application start", soak, random, applicationSubject([&] { startApplication(); }, startEnded),
      [&] { prepareGrowingFeeds(true); }, [&](int) { expectEachPodcastOldOrGrown(); });

  // The start's refresh finds nothing new; the feeds grow, and `R` on the library screen
  // refreshes them all. Its end: the grown counts on the rows and the status line's end again
  // (the progress replaced the start's end while it ran).
  auto startThenR = [&] {
    auto& app = startApplication();
    app.screenShowing(refreshed, std::chrono::seconds(60));
    serveGrowingFeeds(true);
    app.sendKeys("Left");
    app.screenShowing("Library", std::chrono::seconds(10));
    app.sendText("R");
  };
  auto rEnded = [&](const std::string& screen) {
    return startEnded(screen) && screen.find("3 new") != std::string::npos &&
           screen.find("refreshing") == std::string::npos;
  };
  killSoak(
      "application R", soak, random, applicationSubject(startThenR, rEnded),
      [&] { prepareGrowingFeeds(false); }, [&](int) { expectEachPodcastOldOrGrown(); });
}

// Kill -9 of the application as soon as its screen says that a follow by `a` or an unfollow by
// `D` and `y` is done: the change stays, and the library opens with its copy naming it.
TEST_F(LibraryFaultsTest, AKillRightAfterAFollowOrAnUnfollowOnScreenKeepsIt) {
  if (!testsupport::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  makeGrowingFeeds();
  prepareGrowingFeeds(false);
  std::string fresh = server_.url("/fresh.xml");
  serveFeed("/fresh.xml", feedOf(3, server_.url("/media/fresh")));
  auto openLibraryScreen = [&] {
    auto& app = startApplication();
    app.screenShowing("Refreshed ", std::chrono::seconds(60));
    app.sendKeys("Left");
    app.screenShowing("Library", std::chrono::seconds(10));
    return &app;
  };

  auto* app = openLibraryScreen();
  app->sendText("a");
  app->screenShowing("Feed URL:", std::chrono::seconds(10));
  app->sendText(fresh);
  app->sendKeys("Enter");
  app->screenShowing("Following 'Feed'", std::chrono::seconds(20));
  ASSERT_TRUE(killApplication());
  EXPECT_EQ(followed().count(fresh), 1u) << "the follow on screen was lost";
  EXPECT_EQ(followed().size(), growingFeeds_.size() + 1);
  expectOpensWithItsCopy();

  URLSet before = followed();
  app = openLibraryScreen();
  app->sendText("D");
  app->screenShowing("Downloaded episodes are kept", std::chrono::seconds(10));
  app->sendText("y");
  app->screenShowing("Unfollowed '", std::chrono::seconds(20));
  ASSERT_TRUE(killApplication());
  // One podcast less, and nothing else changed.
  URLSet now = followed();
  EXPECT_EQ(now.size(), before.size() - 1) << "the unfollow on screen was undone";
  EXPECT_TRUE(std::includes(before.begin(), before.end(), now.begin(), now.end()));
  expectOpensWithItsCopy();
}

// --- an unreadable database moved aside --------------------------------------------------------

// Another program holding the database open (a newer Tidewell), so that its last changes stay in
// the WAL when a command closes its own connection; killed, it leaves that WAL behind as it was.
class Holder {
 public:
  Holder(const std::string& database, const std::string& sql, const std::string& outPath) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string program = "sqlite3";
    std::string path = database;
    char* argv[] = {program.data(), path.data(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
    std::string text = sql + "\n.print ready\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return testsupport::readFile(outPath).find("ready") != std::string::npos; },
        std::chrono::seconds(10)));
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(input_);
  }
  ~Holder() { kill(); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// How many rows of `kept` the database at `path` holds with the WAL beside it, read from a copy
// of the two files so that the evidence stays as it is.
std::int64_t keptRows(const std::string& path, const std::string& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::error_code ec;
  fs::copy_file(path, scratch + "/copy.sqlite3", ec);
  if (ec) return -1;
  if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", scratch + "/copy.sqlite3-wal", ec);
  auto database = sqlite::Database::open(scratch + "/copy.sqlite3");
  if (!database) return -1;
  auto count = database->prepare("SELECT count(*) FROM kept");
  if (!count || count->step() != sqlite::Statement::Step::row) return 0;
  return count->columnInt64(0);
}

// The most rows of `kept` that the database, or any copy of it moved aside, holds.
std::int64_t keptAnywhere(const std::string& scratch) {
  std::int64_t most = fs::exists(Library::databasePath()) ? keptRows(Library::databasePath(), scratch) : -1;
  for (const auto& entry : fs::directory_iterator(Library::folderPath())) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("Library.sqlite3.unreadable-")) continue;
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) continue;
    most = std::max(most, keptRows(entry.path().string(), scratch));
  }
  return most;
}

// The database is of a newer version and its last changes are in its WAL, held there by a newer
// program: each rename of the move aside fails in turn. The changes are never lost (nothing moves,
// or the main file moves with its WAL), and the next run without the fault moves it aside whole.
TEST_F(LibraryFaultsTest, AMoveAsideThatFailsHalfwayLeavesTheDatabaseWithItsWAL) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  int failures = 0;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE("rename " + std::to_string(n) + " fails");
    testsupport::ScopedContainer fresh;
    ASSERT_EQ(tidewell({"import", fixture("opml1-flat.opml")}).status, 0);
    {
      auto database = sqlite::Database::open(Library::databasePath());
      ASSERT_TRUE(database);
      ASSERT_FALSE(database->exec("CREATE TABLE kept (n INTEGER); PRAGMA user_version = 99"));
    }
    Holder holder(
        Library::databasePath(),
        "PRAGMA wal_autocheckpoint = 0;\n"
        "INSERT INTO kept WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) "
        "SELECT x FROM n;",
        scratch_.path() + "/holder-" + std::to_string(n) + ".txt");
    ASSERT_TRUE(fs::exists(Library::databasePath() + "-wal"));

    std::string report = scratch_.path() + "/calls-" + std::to_string(n);
    std::string command =
        "env LD_PRELOAD=" + testsupport::shellQuoted(TIDEWELL_FAULT_SHIM) +
        " TIDEWELL_FAULT_ARMED=1 TIDEWELL_FAULT_CALLS=rename TIDEWELL_FAULT_N=" + std::to_string(n) +
        " TIDEWELL_FAULT_ERRNO=EACCES TIDEWELL_FAULT_REPORT=" + testsupport::shellQuoted(report) +
        " ASAN_OPTIONS=" + testsupport::shellQuoted(asan + ":verify_asan_link_order=0") + " " +
        testsupport::shellQuoted(TIDEWELL_APP_BINARY) + " import " +
        testsupport::shellQuoted(fixture("bom.opml")) + " </dev/null >/dev/null 2>" +
        testsupport::shellQuoted(scratch_.path() + "/faulted.txt");
    int status = -1;
    testsupport::runShell(command, &status);
    holder.kill();
    std::string calls = testsupport::readFile(report);
    EXPECT_TRUE(status == 0 || status == 1)
        << status << testsupport::readFile(scratch_.path() + "/faulted.txt");
    EXPECT_EQ(keptAnywhere(scratch_.path() + "/check"), 100) << "the WAL's changes are lost";

    CommandRun again = tidewell({"import", fixture("bom.opml")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(followed().size(), 4u);
    EXPECT_EQ(keptAnywhere(scratch_.path() + "/check"), 100);
    if (calls.find(" -") != std::string::npos) break;  // no rename was left to fail
    ++failures;
  }
  EXPECT_GE(failures, 3) << "the WAL, the shared memory and the main file each failed once";
}

// --- a full disk -------------------------------------------------------------------------------

// Fills the file system of `folder` up to `leave` free bytes with one file; false when it could not.
bool fillUpTo(const std::string& folder, const testsupport::SmallFileSystem& disk, std::int64_t leave) {
  std::int64_t size = disk.freeBytes() - leave;
  if (size <= 0) return leave > 0;
  int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(4096, '\0');
  for (std::int64_t written = 0; written < size;) {
    auto n =
        ::write(fd, block.data(), static_cast<std::size_t>(std::min<std::int64_t>(4096, size - written)));
    if (n <= 0) break;
    written += n;
  }
  ::close(fd);
  return true;
}

// The library's folder on a small file system that is full, or nearly so: an import and a refresh
// fail with "no space left" and leave the library as it was (the refresh: each podcast as it was
// or refreshed whole), and the next run, with room again, works.
TEST_F(LibraryFaultsTest, AFullDiskFailsWithNoSpaceLeftAndTheNextRunWorks) {
  testsupport::SmallFileSystem disk(Library::folderPath(), "2m");
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  std::string media = server_.url("/media");
  std::vector<std::string> feeds;
  auto serve = [&](int items) {
    for (int i = 0; i < 6; ++i)
      serveFeed("/full-" + std::to_string(i) + ".xml", feedOf(items, media + "/full" + std::to_string(i)));
  };
  for (int i = 0; i < 6; ++i)
    feeds.push_back(feedURL("/full-" + std::to_string(i) + ".xml"));
  serve(30);
  ASSERT_EQ(tidewell({"import", writeScratch("feeds.opml", opmlOf(feeds))}).status, 0);
  ASSERT_EQ(tidewell({"refresh"}).status, 0);
  serve(32);  // two new episodes each
  std::string more = writeScratch("more.opml", opmlOf(exampleURLs("more", 800)));
  std::string filler = Library::folderPath() + "/filler";

  // The refresh first: the podcasts the import adds have no feeds to load.
  const std::vector<std::string> commands[] = {{"refresh"}, {"import", more}};
  int noSpace = 0;
  for (const auto& args : commands) {
    for (std::int64_t leave : {0, 8 << 10, 48 << 10, 160 << 10}) {
      SCOPED_TRACE(args[0] + " with " + std::to_string(leave) + " bytes free");
      CommandRun podcastsBefore = tidewell({"podcasts"});
      std::string exportBefore = tidewell({"export"}).out;
      auto indexedBefore = indexedByURL();
      ASSERT_TRUE(fillUpTo(Library::folderPath(), disk, leave));
      CommandRun run = tidewell(args);
      fs::remove(filler);
      if (run.status == 0) {
        EXPECT_NE(leave, 0) << "nothing fits on a full disk";
        continue;  // it fitted
      }
      ++noSpace;
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("no space left"), std::string::npos) << run.err;
      CommandRun podcastsAfter = tidewell({"podcasts"});
      EXPECT_EQ(podcastsAfter.status, 0) << podcastsAfter.err;
      EXPECT_EQ(tidewell({"export"}).out, exportBefore);
      if (args[0] == "import") {
        EXPECT_EQ(podcastsAfter.out, podcastsBefore.out);
        continue;
      }
      // A refresh commits each podcast alone: each is as it was, or refreshed whole.
      auto indexed = indexedByURL();
      for (const auto& [url, podcast] : podcastsByURL()) {
        SCOPED_TRACE(url);
        bool old = indexed[url] == indexedBefore[url];
        bool renewed = indexed[url] == 32 && podcast.newCount == 2;
        EXPECT_TRUE(old || renewed) << indexed[url] << " indexed, " << podcast.newCount << " new";
      }
    }
    // With room again, the command works.
    CommandRun again = tidewell(args);
    EXPECT_EQ(again.status, 0) << again.err;
  }
  EXPECT_GE(noSpace, 2) << "each command met the full disk";
  EXPECT_EQ(followed().size(), feeds.size() + 800);
  auto indexed = indexedByURL();
  for (const auto& [url, podcast] : podcastsByURL()) {
    if (std::find(feeds.begin(), feeds.end(), url) == feeds.end()) continue;
    SCOPED_TRACE(url);
    EXPECT_EQ(indexed[url], 32);
    EXPECT_EQ(podcast.newCount, 2);
    EXPECT_FALSE(podcast.lastFailure);
  }
}

// --- two at once -------------------------------------------------------------------------------

// Two `tidewell refresh` of one library while follows, unfollows and imports come and go: none
// says "locked", and each follow shows in the next read of another process.
TEST_F(LibraryFaultsTest, TwoRefreshesAndFollowsAtOnceNeverFailWithLocked) {
  std::string media = server_.url("/media");
  std::vector<std::string> feeds;
  for (int i = 0; i < 60; ++i) {
    std::string path = "/both-" + std::to_string(i) + ".xml";
    serveFeed(path, feedOf(60, media + "/both" + std::to_string(i)));
    feeds.push_back(i % 2 ? server_.url(path) : server_.localhostURL(path));
  }
  followWithoutLoading(feeds);
  std::string errs[2] = {scratch_.path() + "/refresh-0.txt", scratch_.path() + "/refresh-1.txt"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t refreshes[2] = {spawnTidewell({"refresh"}, errs[0]), spawnTidewell({"refresh"}, errs[1])};
    std::string errors;
    for (int i = 0; i < 6; ++i) {
      std::string url = feeds[(round * 6 + i) % feeds.size()];
      // Feeds the refreshes can load: the server answers a fixture's path whatever its query.
      std::vector<std::string> extras;
      for (int j = 0; j < 50; ++j)
        extras.push_back(server_.url("/both-0.xml?extra=" + std::to_string(round) + "-" + std::to_string(i) +
                                     "-" + std::to_string(j)));
      std::string extra = writeScratch("extra.opml", opmlOf(extras));
      CommandRun imported = tidewell({"import", extra});
      CommandRun unfollowed = tidewell({"unfollow", url});
      CommandRun listed = tidewell({"podcasts"});
      EXPECT_EQ(listed.out.find(url), std::string::npos) << "an unfollow shows at the next read";
      CommandRun followedAgain = tidewell({"follow", url});
      CommandRun listedAgain = tidewell({"podcasts"});
      EXPECT_NE(listedAgain.out.find(url), std::string::npos) << "a follow shows at the next read";
      for (const CommandRun* run : {&imported, &unfollowed, &followedAgain}) {
        EXPECT_EQ(run->status, 0) << run->err;
        errors += run->err;
      }
    }
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(reap(refreshes[side]), 0) << testsupport::readFile(errs[side]);
      errors += testsupport::readFile(errs[side]);
    }
    EXPECT_EQ(errors.find("locked"), std::string::npos) << errors;
  }
  EXPECT_EQ(followed().size(), feeds.size() + 3 * 6 * 50);
  EXPECT_EQ(copyNames(), followed());
}

// Two applications on one container and a `tidewell refresh` from cron, all three refreshing at
// once while each application follows a feed by `a`: no "locked" reaches a screen, the command
// or the log, and each application shows the other's follow when its library screen opens again
// (that open reads the library anew).
TEST_F(LibraryFaultsTest, TwoApplicationsAndACronRefreshAtOnceNeverSayLocked) {
  if (!testsupport::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  makeGrowingFeeds();
  // A row of the library screen names it (a status line's URL holds it too).
  auto showsRow = [](const std::string& screen, const std::string& name) {
    return screen.find("  " + name + "\n") != std::string::npos ||
           screen.find("  " + name + " ") != std::string::npos;
  };
  std::string errors;
  auto noLocked = [&](const std::string& text) {
    if (text.find("locked") != std::string::npos) errors += text;
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    prepareGrowingFeeds(true);
    std::string err = scratch_.path() + "/cron-" + std::to_string(round) + ".txt";
    std::unique_ptr<testsupport::TmuxSession> apps[2] = {applicationOnTerminal("one.sock"),
                                                         applicationOnTerminal("two.sock")};
    pid_t cron = spawnTidewell({"refresh"}, err);
    const std::string names[2] = {"Alpha" + std::to_string(round), "Beta" + std::to_string(round)};
    std::string urls[2];
    for (int side = 0; side < 2; ++side) {
      std::string path = "/" + names[side] + ".xml";
      std::string feed = feedOf(2, server_.url("/media/" + names[side]));
      feed.replace(feed.find("<title>Feed</title>"), 19, "<title>" + names[side] + "</title>");
      serveFeed(path, feed);
      urls[side] = server_.url(path);
    }
    // Each follows its feed while the refreshes run; its row shows when the follow is recorded
    // (the refresh's end may take the status line's "Following" before a look at it).
    for (int side = 0; side < 2; ++side) {
      auto& app = *apps[side];
      app.screenShowing("Tidewell", std::chrono::seconds(20));
      app.sendKeys("Left");
      app.screenShowing("Library", std::chrono::seconds(10));
      app.sendText("a");
      app.screenShowing("Feed URL:", std::chrono::seconds(10));
      app.sendText(urls[side]);
      app.sendKeys("Enter");
    }
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(names[side]);
      std::string screen;
      EXPECT_TRUE(apps[side]->waitForScreen(
          [&](const std::string& text) {
            noLocked(text);
            screen = text;
            return showsRow(text, names[side]) || text.find("Could not follow") != std::string::npos;
          },
          std::chrono::seconds(30)))
          << screen;
      EXPECT_TRUE(showsRow(screen, names[side])) << screen;
    }
    EXPECT_EQ(reap(cron), 0) << testsupport::readFile(err);
    noLocked(testsupport::readFile(err));
    // Both refreshes at start end; then each library screen, opened again, shows the other's.
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(names[side]);
      auto& app = *apps[side];
      std::string screen;
      EXPECT_TRUE(app.waitForScreen(
          [&](const std::string& text) {
            noLocked(text);
            screen = text;
            return text.find("refreshing") == std::string::npos;
          },
          std::chrono::seconds(30)))
          << screen;
      app.sendKeys("Escape");
      EXPECT_TRUE(
          app.waitForScreen([](const std::string& text) { return text.find("Library") == std::string::npos; },
                            std::chrono::seconds(10)));
      app.sendKeys("Left");
      app.screenShowing("Library", std::chrono::seconds(10));
      // The two follows are the last rows: their episodes are as old as the others'.
      app.sendKeys("End");
      EXPECT_TRUE(app.waitForScreen(
          [&](const std::string& text) {
            screen = text;
            return showsRow(text, names[1 - side]);
          },
          std::chrono::seconds(10)))
          << screen;
    }
    URLSet now = followed();
    EXPECT_EQ(now.size(), growingFeeds_.size() + 2) << "a follow the screens showed is lost";
    EXPECT_EQ(now.count(urls[0]) + now.count(urls[1]), 2u);
    for (auto& app : apps) {
      app->sendKeys("Escape");
      EXPECT_TRUE(app->quit(std::chrono::seconds(10)));
    }
    expectOpensWithItsCopy();
  }
  noLocked(testsupport::readFile(std::string(std::getenv("TIDEWELL_HOME")) + "/Library/Logs/tidewell.log"));
  EXPECT_TRUE(errors.empty()) << errors;
}

// --- a hostile refresh -------------------------------------------------------------------------

// 500 followed podcasts on the local server, of which some answer 404, some never answer, some
// send 100 MB of garbage and some redirect for ever: the refresh ends within the load limits,
// records each failure in plain words, and refreshes the rest.
TEST_F(LibraryFaultsTest, AHostileRefreshOfFiveHundredRecordsEachFailureAndRefreshesTheRest) {
  std::string media = server_.url("/media");
  struct Kind {
    const char* name;
    int count;
    std::function<std::string(int)> path;
    const char* failure;  // none: a good feed
  };
  const Kind kinds[] = {
      {"404", 25, [](int i) { return "/status/404?n=" + std::to_string(i); }, "HTTP status 404"},
      {"hang", 10, [](int i) { return "/stall?n=" + std::to_string(i); }, "timed out"},
      {"garbage", 5, [](int i) { return "/gen?size=100M&seed=" + std::to_string(i); }, "not XML"},
      {"redirect loop", 10, [](int i) { return "/redirect-loop?n=" + std::to_string(i); },
       "too many redirects"},
      {"good", 450, [](int i) { return "/good-" + std::to_string(i) + ".xml"; }, nullptr},
  };
  std::map<std::string, const Kind*> kindOf;
  std::vector<std::string> urls;
  for (const auto& kind : kinds)
    for (int i = 0; i < kind.count; ++i) {
      std::string path = kind.path(i);
      if (!kind.failure) serveFeed(path, feedOf(5, media + "/good" + std::to_string(i)));
      urls.push_back(i % 2 ? server_.url(path) : server_.localhostURL(path));
      kindOf[urls.back()] = &kind;
    }
  followWithoutLoading(urls);

  RefreshOptions options;
  options.limits.lowSpeedTime = std::chrono::seconds(2);
  options.limits.totalTime = std::chrono::seconds(10);
  auto library = Library::open();
  ASSERT_TRUE(library);
  auto podcasts = (*library)->podcasts();
  ASSERT_TRUE(podcasts);
  auto start = Clock::now();
  LibraryRefresh engine(options);
  auto results = engine.run(**library, *podcasts, {});
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(results) << results.error()->localizedDescription();
  EXPECT_EQ(results->size(), urls.size());
  std::printf("hostile refresh of %zu podcasts: %lld ms (stall limit %llds, total %llds)\n", urls.size(),
              static_cast<long long>(wall.count()),
              static_cast<long long>(options.limits.lowSpeedTime.count()),
              static_cast<long long>(options.limits.totalTime.count()));
  library->reset();

  auto after = podcastsByURL();
  ASSERT_EQ(after.size(), urls.size());
  std::map<std::string, int> failedOfKind;
  for (const auto& [url, podcast] : after) {
    const Kind& kind = *kindOf[url];
    SCOPED_TRACE(std::string(kind.name) + " " + url);
    if (!kind.failure) {
      EXPECT_FALSE(podcast.lastFailure) << *podcast.lastFailure;
      EXPECT_TRUE(podcast.lastSuccessAt);
      EXPECT_TRUE(podcast.latestEpisodeDate);
      continue;
    }
    ASSERT_TRUE(podcast.lastFailure);
    EXPECT_EQ(podcast.lastFailure->rfind(kind.failure, 0), 0u) << *podcast.lastFailure;
    EXPECT_FALSE(podcast.lastSuccessAt);
  }
  // The command lists each failure as it was recorded.
  CommandRun listed = tidewell({"podcasts"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  int failures = 0;
  for (const auto& line : listed.lines())
    if (line && line->objectForKey("lastFailure") && !line->objectForKey("lastFailure")->isNull()) ++failures;
  EXPECT_EQ(failures, 50);
}

// --- hostile OPML ------------------------------------------------------------------------------

// Files that are refused whole: nothing of them is followed, the library is not even opened, and
// the error names the cause.
TEST_F(LibraryFaultsTest, HostileOPMLIsRefusedWholeAtTheCommand) {
  ASSERT_EQ(tidewell({"import", fixture("opml1-flat.opml")}).status, 0);
  std::string exportBefore = tidewell({"export"}).out;
  std::string databaseBefore = testsupport::readFile(Library::databasePath());

  auto outlines = [](int count, const std::string& last) {
    std::string text = "<opml version=\"2.0\"><body>\n";
    for (int i = 0; i < count; ++i)
      text +=
          "<outline type=\"rss\" text=\"n\" xmlUrl=\"https://many.example/" + std::to_string(i) + "\"/>\n";
    return text + last + "</body></opml>\n";
  };
  std::string deep = "<opml version=\"2.0\"><body>";
  for (int i = 0; i < 100000; ++i)
    deep += "<outline text=\"c\">";
  std::string padded = outlines(3, "") + "<!--" + std::string(20 << 20, 'x') + "-->";
  std::string fifo = scratch_.path() + "/fifo.opml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* what;
    std::string path;
    const char* error;
  };
  const Row rows[] = {
      {"100,000 outlines", writeScratch("many.opml", outlines(100000, "")), "more than 10000 outlines"},
      {"20 MiB", writeScratch("big.opml", padded), "over 16 MiB"},
      {"a javascript: URL after 5,000 good ones",
       writeScratch("js.opml", outlines(5000, "<outline text=\"js\" xmlUrl=\"javascript:alert(1)\"/>\n")),
       "is not an http or https URL"},
      {"a file: URL deep in a category",
       writeScratch("file.opml", outlines(50,
                                          "<outline text=\"cat\"><outline text=\"sub\"><outline text=\"f\" "
                                          "url=\"file:///etc/passwd\"/></outline></outline>\n")),
       "file:///etc/passwd"},
      {"nested 100,000 deep", writeScratch("deep.opml", deep), "nested deeper than"},
      {"an entity expanded in an attribute",
       writeScratch("entity.opml",
                    "<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
                        outlines(2, "<outline text=\"&b;&b;\" xmlUrl=\"https://e.example/\"/>")),
       "entity declarations are not allowed"},
      {"a FIFO", fifo, "cannot read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CommandRun run = tidewell({"import", row.path}, 30);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out.substr(0, 200);
    EXPECT_EQ(tidewell({"export"}).out, exportBefore);
    EXPECT_EQ(testsupport::readFile(Library::databasePath()), databaseBefore) << "the library was written";
  }
}

}  // namespace
