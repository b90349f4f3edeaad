#pragma once
// The application under test: a container of its own, the local HTTPS server trusted through
// TIDEWELL_CA_FILE, the UI toolkit on a headless screen, and the real interface definition with
// the real controllers. Feeds are built here from a few fields.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "KQAppDelegate.h"
#include "KQSearchViewController.h"
#include "KQViewController.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "foundation/Value.h"
#include "net/URLSession.h"
#include "net/URLSessionTask.h"
#include "ui/Application.h"
#include "ui/Color.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"

namespace apptest {

struct Enclosure {
  std::string url;
  std::string type = "audio/mpeg";
};

struct Item {
  std::optional<std::string> title{};
  std::optional<std::string> pubDate{};
  std::vector<Enclosure> enclosures{};
};

// An RSS 2.0 document with these items, in order.
std::string rssFeed(const std::vector<Item>& items);
// `count` items "Episode 1" ... with one enclosure each at `mediaBase` + "/episode-<n>.mp3".
std::vector<Item> numberedItems(int count, const std::string& mediaBase);

// A download task of `url` that no session runs, for handing reports to the controller directly.
std::shared_ptr<net::URLSessionDownloadTask> downloadTaskFor(const std::string& url,
                                                             std::uint64_t identifier = 1);

// A podcast record as the directory gives it.
foundation::Record podcastRecord(const std::optional<std::string>& name,
                                 const std::optional<std::string>& feedUrl);

inline const ui::RGB kBarColour{173, 226, 142};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture();

  // Loads the interface definition and shows the window, as the platform does at start.
  void launch();
  std::shared_ptr<KQViewController> controller() const { return harness_.controller(); }
  // The search screen while it is presented, else null.
  std::shared_ptr<KQSearchViewController> searchController() const { return harness_.searchController(); }
  ui::Application& application() const { return harness_.application(); }
  ui::HeadlessBackend& screen() const { return harness_.screen(); }
  std::shared_ptr<KQAppDelegate> appDelegate() const { return harness_.appDelegate(); }

  // Draws now and returns the screen's rows.
  std::vector<std::string> drawnRows();
  std::string drawnRow(int row);
  // The text of a table row's line without the row marker column, trimmed.
  std::string rowLabel(int row);
  // Waits until the progress overlay has faded out.
  void settle();
  // The title line of the navigation bar, trimmed.
  std::string barTitle();
  // How many cells of screen row `row` show the progress bar's colour.
  int barCells(int row);
  // Screen row of the title line of table row `index` (the bar takes the first line).
  static int titleLine(int index) { return 1 + 2 * index; }

  void store(const foundation::Record& record);
  std::string feedURL(const std::string& path) const { return server_.url(path); }
  void serveFeed(const std::string& path, const std::string& body, int status = 200);
  // Puts a file where the episode of `mediaURL` is stored.
  void placeEpisodeFile(const std::string& mediaURL, const std::string& contents = "audio");
  std::string episodesPath() const;
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Runs the main queue, and what its blocks post in turn, until it is empty.
  static void drainMainQueue();
  // Injects a key and runs what it set off on the main queue.
  void press(const std::string& character);
  void press(ui::Key key);
  // Runs the session's queue up to now, then the main queue: a handler the session had queued and
  // the main-queue step it posted have both run when this returns. Each further hop (a main-queue
  // block that asks the session again) takes one more flush.
  void flush(net::URLSession& session);

  testsupport::ScopedContainer container_;
  testserver::TestServer server_;
  testsupport::ScopedEnv caFile_;
  testsupport::ScopedEnv idle_;
  AppHarness harness_{60, 16};
};

}  // namespace apptest
