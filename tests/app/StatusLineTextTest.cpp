// What the status line (the screen's last row) and the help screen tell, on the headless screen
// with the real interface definition and controllers.

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KQHelpViewController.h"
#include "KQStatusText.h"
#include "foundation/Container.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"
#include "ui/TextView.h"

using apptest::AppFixture;

namespace {

constexpr int kStatusRow = 15;

class StatusLineTextTest : public AppFixture {
 protected:
  std::string statusLine() { return rowLabel(kStatusRow); }
  // The message over the line, whole (the screen cuts a long one).
  std::string statusMessage() {
    auto line = ui::StatusLine::current();
    return line && line->message() ? *line->message() : std::string();
  }
  bool statusLineShows(const std::string& text) {
    return waitUntil([&] { return statusLine() == text; });
  }
  // The help screen while it is in front, else null.
  std::shared_ptr<KQHelpViewController> help() {
    auto window = application().keyWindow();
    auto* front = window ? dynamic_cast<ui::NavigationController*>(window->frontViewController()) : nullptr;
    return front ? std::dynamic_pointer_cast<KQHelpViewController>(front->topViewController()) : nullptr;
  }
  void openSearch() {
    screen().injectText("/");
    ASSERT_TRUE(waitUntil([this] { return searchController() != nullptr; }));
  }
};

}  // namespace

TEST_F(StatusLineTextTest, AnEmptyFirstStartSaysHowToSearchUntilAPodcastIsChosen) {
  launch();
  EXPECT_EQ(statusLine(), "Press / to search the podcast directory");
  // Nothing of the list takes the last row.
  EXPECT_EQ(controller()->tableView()->frame().size.height, 16 - 1 - 1);
  serveFeed("/feed.xml", apptest::rssFeed({{"One", std::nullopt, {}}}));
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  settle();
  // Details and Delete, the least used, leave first; then Reload.
  EXPECT_EQ(statusLine(), "/ Search  Enter Download  p Play  c Cancel  ? Help  q Quit");
}

TEST_F(StatusLineTextTest, AFailedFeedLoadSaysWhyInPlainWords) {
  serveFeed("/missing.xml", "not here", 404);
  store(apptest::podcastRecord("Show", feedURL("/missing.xml")));
  testsupport::ScopedEnv port("TIDEWELL_SEARCH_HOST", std::nullopt);
  launch();
  settle();
  EXPECT_EQ(statusLine(), "Could not load the feed: HTTP status 404");
  // A host that refuses the connection is named.
  int closed = testsupport::closedLocalPort();
  store(apptest::podcastRecord("Other", "https://127.0.0.1:" + std::to_string(closed) + "/feed.xml"));
  settle();
  EXPECT_EQ(statusMessage(),
            "Could not load the feed: could not connect (127.0.0.1:" + std::to_string(closed) + ")");
  EXPECT_TRUE(statusLine().starts_with("Could not load the feed: could not connect")) << statusLine();
}

TEST_F(StatusLineTextTest, ARefusedFeedRedirectOrAHugeHeaderSaysWhyInPlainWords) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case kCases[] = {
      {"/loop", "too many redirects"},
      {"/redirect/11", "too many redirects"},
      {"/to?u=file:///etc/passwd", "unsupported address"},
      {"/bigheader?size=200K", "header too large"},
  };
  launch();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    store(apptest::podcastRecord("Show " + c.path, feedURL(c.path)));
    settle();
    EXPECT_EQ(statusMessage(), "Could not load the feed: " + c.reason);
  }
}

TEST_F(StatusLineTextTest, TheSearchSaysWhenTheTextIsShortNothingMatchesOrTheSearchFailed) {
  testsupport::ScopedEnv host("TIDEWELL_SEARCH_HOST", "127.0.0.1:" + std::to_string(server_.port()));
  launch();
  openSearch();
  EXPECT_EQ(statusLine(), "Esc Cancel  Down Results  Enter Choose  / Edit  F1 Help");
  screen().injectText("zz");
  EXPECT_TRUE(statusLineShows("Type four or more characters")) << statusLine();
  screen().injectText("zz");
  EXPECT_TRUE(statusLineShows("No podcasts found for 'zzzz'")) << statusLine();
  // Back under four characters the list empties and the line says why again; emptied, it says nothing.
  screen().injectKey(ui::Key::backspace);
  EXPECT_TRUE(statusLineShows("Type four or more characters")) << statusLine();
  for (int i = 0; i < 3; ++i)
    screen().injectKey(ui::Key::backspace);
  EXPECT_TRUE(statusLineShows("Esc Cancel  Down Results  Enter Choose  / Edit  F1 Help")) << statusLine();

  // An answer that is not a list of results is a failure too, not "no results".
  server_.setSearchResult("junk", "not json");
  screen().injectText("junk");
  EXPECT_TRUE(waitUntil([&] {
    return statusMessage() ==
           "Search failed: the answer could not be read (127.0.0.1:" + std::to_string(server_.port()) + ")";
  })) << statusMessage();
  for (int i = 0; i < 4; ++i)
    screen().injectKey(ui::Key::backspace);

  // No server at the search host: the failure, not "no results".
  int closed = testsupport::closedLocalPort();
  testsupport::ScopedEnv closedHost("TIDEWELL_SEARCH_HOST", "127.0.0.1:" + std::to_string(closed));
  screen().injectText("tide");
  EXPECT_TRUE(waitUntil([&] {
    return statusMessage() == "Search failed: could not connect (127.0.0.1:" + std::to_string(closed) + ")";
  })) << statusMessage();
  EXPECT_TRUE(statusLine().starts_with("Search failed: could not connect")) << statusLine();
}

TEST_F(StatusLineTextTest, QuestionMarkAndF1ShowTheHelpWithKeysFoldersAndSettings) {
  launch();
  screen().injectText("?");
  ASSERT_TRUE(waitUntil([&] { return help() != nullptr; }));
  EXPECT_TRUE(barTitle().ends_with("Help")) << barTitle();
  EXPECT_EQ(statusLine(), "Up/Down Scroll  Esc Close");
  std::string all;
  for (const auto& line : help()->textView()->lines())
    all += line.text + "\n";
  for (const char* needle :
       {"/ or s", "Enter or a click", "? or F1", "Esc or q", "TIDEWELL_HOME", "TIDEWELL_SEARCH_HOST",
        "TIDEWELL_CA_FILE", "TIDEWELL_DISK_RESERVE", "Other keys during a load"})
    EXPECT_NE(all.find(needle), std::string::npos) << needle;
  EXPECT_NE(all.find(foundation::Container::homePath() + "/Documents/Episodes"), std::string::npos) << all;
  EXPECT_NE(all.find(foundation::Container::homePath() + "/Library/Logs/tidewell.log"), std::string::npos);
  // Taller than the screen: it scrolls, and the end shows the last setting.
  ASSERT_GT(help()->textView()->lines().size(), 14u);
  screen().injectKey(ui::Key::end);
  EXPECT_TRUE(waitUntil([&] {
    auto rows = drawnRows();
    return rows[kStatusRow - 2].find("TIDEWELL_DISK_RESERVE") != std::string::npos;
  }));
  // q closes it (and does not quit); so does Esc, after F1 from the search field.
  screen().injectText("q");
  ASSERT_TRUE(waitUntil([&] { return help() == nullptr; }));
  EXPECT_FALSE(application().isTerminating());
  openSearch();
  screen().injectKey(ui::Key::f1);
  ASSERT_TRUE(waitUntil([&] { return help() != nullptr; }));
  screen().injectKey(ui::Key::escape);
  ASSERT_TRUE(waitUntil([&] { return help() == nullptr; }));
  EXPECT_TRUE(searchController());
}

// The kept copy of the feed: a 304 shows it as the current list and says nothing; with the server
// gone it shows the same rows and says that the list is the copy of when.
TEST_F(StatusLineTextTest, AnUnreachableServerShowsTheKeptCopyAndSaysOffline) {
  auto feedServer = std::make_unique<testserver::TestServer>();
  ASSERT_TRUE(feedServer->isRunning()) << feedServer->startError();
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", feedServer->caFile());
  testserver::TestServer::Fixture fixture;
  fixture.body = apptest::rssFeed(apptest::numberedItems(3, feedServer->url("/media")));
  fixture.contentType = "application/rss+xml";
  fixture.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  feedServer->setFixture("/kept.xml", fixture);
  const std::string url = feedServer->url("/kept.xml");
  auto rows = [&] {
    std::vector<std::string> labels;
    for (int row = 0; row < 3; ++row)
      labels.push_back(rowLabel(titleLine(row)));
    return labels;
  };
  const std::string keys = "/ Search  Enter Download  p Play  c Cancel  ? Help  q Quit";

  store(apptest::podcastRecord("Show", url));
  launch();
  settle();
  auto first = rows();
  ASSERT_TRUE(first[0].starts_with("Episode 1")) << first[0];
  ASSERT_TRUE(first[2].starts_with("Episode 3")) << first[2];
  EXPECT_EQ(controller()->feedParser()->sourceOfLastParse(), feed::FeedSource::network);
  EXPECT_EQ(statusLine(), keys);

  // New bytes under the same validators: only the kept copy can still give "Episode 1".
  fixture.body = apptest::rssFeed({{"Changed", std::nullopt, {}}});
  feedServer->setFixture("/kept.xml", fixture);
  auto beforeConfirmation = foundation::Date::now();
  store(apptest::podcastRecord("Show", url));
  settle();
  auto requests = feedServer->requestsForPath("/kept.xml");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(controller()->feedParser()->sourceOfLastParse(), feed::FeedSource::notModified);
  EXPECT_EQ(rows(), first);
  EXPECT_EQ(statusMessage(), "");
  EXPECT_EQ(statusLine(), keys);

  // The server stops: its port refuses connections, and the copy stands in.
  feedServer.reset();
  store(apptest::podcastRecord("Show", url));
  settle();
  auto parser = controller()->feedParser();
  ASSERT_EQ(parser->sourceOfLastParse(), feed::FeedSource::keptCopy);
  EXPECT_EQ(rows(), first);
  ASSERT_TRUE(parser->keptCopyDate());
  // The copy is as old as the 304 that confirmed it.
  EXPECT_GE(*parser->keptCopyDate(), beforeConfirmation);
  EXPECT_LE(*parser->keptCopyDate(), foundation::Date::now());
  EXPECT_EQ(statusMessage(), "Offline: showing the copy of " + shortLocalDateText(*parser->keptCopyDate()));
  EXPECT_TRUE(statusLine().starts_with("Offline: showing the copy of ")) << statusLine();
}

namespace {

// Takes the status line's message away, as its lifetime would.
void expireStatusMessage() {
  auto line = ui::StatusLine::current();
  ASSERT_TRUE(line);
  line->clearMessage(line->postMessage("gone"));
}

// `text` centred in `width` columns as the table draws its empty text (the extra column right).
std::string centred(const std::string& text, int width) {
  int pad = (width - static_cast<int>(text.size())) / 2;
  return std::string(static_cast<std::size_t>(pad), ' ') + text;
}

}  // namespace

// A failed load that left the list empty keeps saying why in the list's body after the status
// line's message has gone, until a load succeeds.
TEST_F(StatusLineTextTest, AnEmptyListAfterAFailedLoadSaysWhyUntilALoadSucceeds) {
  serveFeed("/missing.xml", "not here", 404);
  serveFeed("/feed.xml", apptest::rssFeed({{"One", std::nullopt, {}}}));
  int closed = testsupport::closedLocalPort();
  const std::string refused = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string feedURL;
    std::string cause;
  };
  const Case cases[] = {
      {feedURL("/missing.xml"), "HTTP status 404"},
      {"https://" + refused + "/feed.xml", "could not connect (" + refused + ")"},
  };
  launch();
  settle();
  const std::string keys = "/ Search  Enter Download  p Play  c Cancel  ? Help  q Quit";
  // The body is rows 1 to 14; two lines sit in its middle, at table lines 6 and 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feedURL);
    store(apptest::podcastRecord("Show", c.feedURL));
    settle();
    expireStatusMessage();
    auto rows = drawnRows();
    ASSERT_EQ(rows.size(), 16u);
    for (int row = 1; row < 15; ++row) {
      SCOPED_TRACE(row);
      std::string expected;
      if (row == 7) expected = centred("Could not load the feed: " + c.cause, 60);
      if (row == 8) expected = centred("r tries again", 60);
      EXPECT_EQ(drawnRow(row), expected);
    }
    EXPECT_EQ(statusLine(), keys);
  }
  // A load that succeeds shows its rows and nothing of the failure.
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  settle();
  EXPECT_TRUE(rowLabel(titleLine(0)).starts_with("One")) << rowLabel(titleLine(0));
  for (int row = 3; row < 15; ++row)
    EXPECT_EQ(drawnRow(row), "") << row;
  // An empty feed that loaded is no failure.
  serveFeed("/empty.xml", apptest::rssFeed({}));
  store(apptest::podcastRecord("Show", feedURL("/empty.xml")));
  settle();
  for (int row = 1; row < 15; ++row)
    EXPECT_EQ(drawnRow(row), "") << row;
}

// A list from the kept copy keeps "[offline]" in the navigation bar after the status line's
// message has gone, until a load from the network succeeds.
TEST_F(StatusLineTextTest, AListFromTheKeptCopyStaysMarkedOfflineUntilALoadSucceeds) {
  // An authority kept in the container, so that the server started again is trusted again.
  testserver::TestServer::Options options;
  options.authorityDirectory = container_.path() + "/authority";
  auto feedServer = std::make_unique<testserver::TestServer>(options);
  ASSERT_TRUE(feedServer->isRunning()) << feedServer->startError();
  testsupport::ScopedEnv ca("TIDEWELL_CA_FILE", feedServer->caFile());
  testserver::TestServer::Fixture fixture;
  fixture.body = apptest::rssFeed(apptest::numberedItems(2, feedServer->url("/media")));
  fixture.contentType = "application/rss+xml";
  fixture.headers = {{"ETag", "\"v1\""}};
  feedServer->setFixture("/kept.xml", fixture);
  const std::string url = feedServer->url("/kept.xml");
  options.httpsPort = feedServer->port();

  store(apptest::podcastRecord("Show", url));
  launch();
  settle();
  EXPECT_EQ(barTitle(), "Show");
  feedServer.reset();
  screen().injectText("r");
  settle();
  ASSERT_EQ(controller()->feedParser()->sourceOfLastParse(), feed::FeedSource::keptCopy);
  expireStatusMessage();
  EXPECT_EQ(barTitle(), "[offline] Show");
  EXPECT_TRUE(rowLabel(titleLine(0)).starts_with("Episode 1")) << rowLabel(titleLine(0));
  // Reloading while the server is still away keeps the mark.
  screen().injectText("r");
  settle();
  expireStatusMessage();
  EXPECT_EQ(barTitle(), "[offline] Show");

  // The server is back on the same port: the load succeeds and the mark goes.
  feedServer = std::make_unique<testserver::TestServer>(options);
  ASSERT_TRUE(feedServer->isRunning()) << feedServer->startError();
  fixture.body = apptest::rssFeed({{"Fresh", std::nullopt, {}}});
  fixture.headers = {{"ETag", "\"v2\""}};
  feedServer->setFixture("/kept.xml", fixture);
  screen().injectText("r");
  settle();
  EXPECT_EQ(controller()->feedParser()->sourceOfLastParse(), feed::FeedSource::network);
  EXPECT_EQ(barTitle(), "Show");
  EXPECT_TRUE(rowLabel(titleLine(0)).starts_with("Fresh")) << rowLabel(titleLine(0));
}
