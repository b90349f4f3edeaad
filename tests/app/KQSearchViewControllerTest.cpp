/*
 * Drives the podcast search screen from key press to stored selection. Keys injected into the test
 * screen reach the search bar, a fourth character starts a request to the fixture's local server,
 * and the answer comes back through the session's handler and a main-queue step into the list.
 * Canned answers, delays and stored records are set up first, then launch(), openSearch() and the
 * typing follow. Checks on the list, the log or the request count come after a wait, because all
 * of that work is asynchronous. The first two tests need no running app: they call the static URL
 * and answer-parsing functions directly.
 */
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KQSearchViewController.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"

using apptest::AppFixture;
using namespace std::chrono_literals;

namespace {

// {"resultCount":N,"results":[E,E,...]} with N elements, and `tail` after the last one.
std::string manyResults(std::size_t count, const std::string& element, const std::string& tail = "") {
  // resultCount tells only the repeated elements, never what `tail` adds, and `tail` must bring
  // its own comma. For example, count 2, element "1" and tail ",x" give
  // {"resultCount":2,"results":[1,1,x]}, which is not JSON.
  std::string json = "{\"resultCount\":" + std::to_string(count) + ",\"results\":[";
  for (std::size_t i = 0; i < count; ++i)
    json += (i ? "," : "") + element;
  return json + tail + "]}";
}

// Sends every search of these tests to the inherited server_ instead of the public host, and holds
// the steps the tests share for opening the screen, typing and waiting.
class SearchScreenTest : public AppFixture {
 protected:
  // server_ belongs to the base class, so it is already constructed and its port can be read here.
  // The override is a member so that it lasts as long as the fixture does.
  SearchScreenTest() : searchHost_("TIDEWELL_SEARCH_HOST", "127.0.0.1:" + std::to_string(server_.port())) {}

  // Presents the search screen with the episode list's "Search" key.
  std::shared_ptr<KQSearchViewController> openSearch() {
    // Returns a null pointer when the screen did not appear. A function with a return value cannot
    // use ASSERT, so each caller must assert the result before using it.
    screen().injectText("/");
    EXPECT_TRUE(waitUntil([this] { return searchController() != nullptr; }));
    application().displayNow();
    return searchController();
  }
  // Types `text` and waits until the search for it has been answered and applied.
  void typeAndWait(KQSearchViewController& search, const std::string& text, std::size_t answers) {
    // `answers` is the total number of /search requests the server must have seen so far, not the
    // number this text makes: a third search in one test passes 3.
    screen().injectText(text);
    // Once an earlier answer has filled podcasts(), its half of this condition is true from the
    // start, so for later searches it is settleSearch that waits for the new answer.
    EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/search") >= answers && search.podcasts(); }));
    // The answer's main-queue step follows its request; let it land.
    settleSearch(search);
  }
  // Runs the keys typed so far; then, when they started a search, waits until it has ended and its
  // handler and main-queue step have run.
  void settleSearch(KQSearchViewController& search) {
    // The typed keys must be handled first; before that, dataTask() could still be null or belong
    // to an earlier search.
    drainMainQueue();
    // Read once, so that the wait below watches one and the same task throughout.
    auto task = search.dataTask();
    if (!task) return;  // no search was started
    EXPECT_TRUE(waitUntil([&] { return task->state() == net::URLSessionTask::State::completed; }))
        << "the search did not end within 10 s";
    // A completed state does not yet show that the handler has run, so the session is flushed as
    // well before the caller looks at the list.
    flush(*search.session());
  }
  // Builds an answer from name and artist pairs. Both are pasted in without JSON escaping, so they
  // must hold no quote or backslash. The feedUrl is null in each record; a test that needs a feed
  // to load after a selection writes its own body.
  static std::string answer(const std::vector<std::pair<std::string, std::string>>& podcasts) {
    std::string json = "{\"resultCount\":" + std::to_string(podcasts.size()) + ",\"results\":[";
    bool first = true;
    for (const auto& [name, artist] : podcasts) {
      if (!first) json += ",";
      first = false;
      json += "{\"wrapperType\":\"track\",\"collectionName\":\"" + name + "\",\"artistName\":\"" + artist +
              "\",\"feedUrl\":null,\"trackCount\":3}";
    }
    return json + "]}";
  }
  // Zero means that no answer has been applied yet. After the first one it is 1 and stays 1 even
  // when the list is emptied, so the tests use it to tell "not searched" from "nothing found".
  static std::int64_t sections(KQSearchViewController& search) {
    return search.tableView()->numberOfSections();
  }

  testsupport::ScopedEnv searchHost_;
};

}  // namespace

TEST(SearchURLTest, TheRequestURLCarriesTheFormEncodedTerm) {
  // Without a value for the variable the URL must name the public host.
  testsupport::ScopedEnv host("TIDEWELL_SEARCH_HOST", std::nullopt);
  struct Case {
    std::string text;
    std::string term;
  };
  // Form encoding, not plain percent-encoding: a space becomes "+", so a typed "+" has to become
  // %2B to stay distinct, and "~" is escaped while "*", "-", "." and "_" are kept. Characters
  // outside ASCII are escaped byte by byte from their UTF-8 form, so the two bytes C3 A9 give
  // %C3%A9. Spaces are neither trimmed nor merged: "  two  spaces " keeps all five as plus signs.
  const Case kCases[] = {{"a b c d", "a+b+c+d"},
                         {"&", "%26"},
                         {"\xC3\xA9", "%C3%A9"},
                         {"  two  spaces ", "++two++spaces+"},
                         {"*-._~+/?#=", "*-._%7E%2B%2F%3F%23%3D"},
                         {"Radio 4", "Radio+4"},
                         {"\xF0\x9F\x8E\x99", "%F0%9F%8E%99"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto url = KQSearchViewController::urlForQuery(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(),
              "https://itunes.apple.com/search?media=podcast&entity=podcast&term=" + c.term);
  }
  // The host is looked up at each call rather than remembered, so this override takes effect at
  // once. It may carry a port, and the scheme stays https.
  testsupport::ScopedEnv local("TIDEWELL_SEARCH_HOST", "127.0.0.1:8443");
  EXPECT_EQ(KQSearchViewController::urlForQuery("x")->absoluteString(),
            "https://127.0.0.1:8443/search?media=podcast&entity=podcast&term=x");
}

// Separates an answer without usable results, which is an empty list, from a body that is no
// answer at all, which is nullopt. The screen empties its list for the first and leaves it alone
// for the second.
TEST(SearchURLTest, OnlyAnObjectWithAResultsArrayIsAnAnswer) {
  struct Case {
    std::string body;
    // nullopt when the body must be refused; otherwise the number of results kept.
    std::optional<std::size_t> count;
  };
  // Elements that are not objects are skipped without spoiling the rest: of 1, "x", null, [] and
  // one object, one result remains, and 201 numbers give an empty list. 250 objects are cut to the
  // bound. In the last case the 70 brackets are balanced, so it is the nesting depth that gets the
  // body refused, although it lies beyond the elements kept.
  const Case kCases[] = {
      {R"({"results":[{"collectionName":"A"},{"collectionName":"B"}]})", 2},
      {R"({"resultCount":0,"results":[]})", 0},
      {R"({"results":[1,"x",null,[],{"collectionName":"Only"}]})", 1},
      {R"({"resultCount":0})", std::nullopt},
      {R"({"results":"none"})", std::nullopt},
      {R"([{"collectionName":"A"}])", std::nullopt},
      {"42", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt},
      {manyResults(250, "{}"), KQSearchViewController::kMaxSearchResults},
      {manyResults(201, "1"), 0},
      // Past the elements kept, the answer must still be one JSON document.
      {manyResults(250, "{}", ",x"), std::nullopt},
      {manyResults(250, "{}", "," + std::string(70, '[') + std::string(70, ']')), std::nullopt}};
  for (const auto& c : kCases) {
    // The generated bodies hold hundreds of elements, so the trace shows only the start.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto results = KQSearchViewController::resultsFromAnswer(c.body);
    // Has to be an ASSERT: the size check below dereferences c.count, which is valid only when
    // both sides agree on having a value.
    ASSERT_EQ(results.has_value(), c.count.has_value());
    if (results) {
      EXPECT_EQ(results->size(), *c.count);
    }
  }
}

TEST_F(SearchScreenTest, TheScreenAppearsWithTheKeyboardUpAndNoSection) {
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->searchBar()->isFirstResponder());
  EXPECT_EQ(sections(*search), 0);
  // No list at all, as opposed to the empty list that an answer without results leaves.
  EXPECT_FALSE(search->podcasts());
  auto rows = drawnRows();
  EXPECT_NE(rows[0].find("Cancel"), std::string::npos);
}

// Three characters must not search and the fourth must, with exactly one request.
TEST_F(SearchScreenTest, FourCharactersSearchAndTheAnswerFillsTheList) {
  server_.setSearchResult("morn", answer({{"Morning Show", "Radio One"}, {"Mornings", "Someone Else"}}));
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  screen().injectText("mor");
  settleSearch(*search);
  // A count of zero proves something only because settleSearch has already let the three keys be
  // handled.
  EXPECT_EQ(server_.requestCount("/search"), 0u);
  EXPECT_EQ(sections(*search), 0);
  typeAndWait(*search, "n", 1);
  ASSERT_TRUE(search->podcasts());
  ASSERT_EQ(search->podcasts()->size(), 2u);
  EXPECT_EQ(sections(*search), 1);
  auto requests = server_.requestsForPath("/search");
  ASSERT_EQ(requests.size(), 1u);
  // Compares the whole target, so the order of the parameters is fixed here too.
  EXPECT_EQ(requests[0].target, "/search?media=podcast&entity=podcast&term=morn");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // Name and author, two lines per result, below the bar and the search field.
  auto rows = drawnRows();
  // The drawn rows are joined so that the checks do not depend on which row a text lands on, and
  // so that a failure prints the whole screen.
  std::string all;
  for (const auto& row : rows)
    all += row + "\n";
  EXPECT_NE(all.find("Morning Show"), std::string::npos) << all;
  EXPECT_NE(all.find("Radio One"), std::string::npos) << all;
  EXPECT_NE(all.find("Someone Else"), std::string::npos) << all;
}

TEST_F(SearchScreenTest, ThreeCharactersOrFewerEmptyAnExistingList) {
  server_.setSearchResult("abcd", answer({{"Alpha", "A"}}));
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  typeAndWait(*search, "abcd", 1);
  ASSERT_EQ(search->podcasts()->size(), 1u);
  // Goes from four characters to three, which is below the length that searches.
  screen().injectKey(ui::Key::backspace);
  // The list becomes empty but stays present, so the section remains with no rows and the server
  // sees no second request.
  EXPECT_TRUE(waitUntil([&] { return search->podcasts()->empty(); }));
  EXPECT_EQ(sections(*search), 1);
  EXPECT_EQ(search->tableView()->numberOfRowsInSection(0), 0);
  EXPECT_EQ(server_.requestCount("/search"), 1u);
}

// The microphone character counts as two code units though it is one character and four UTF-8
// bytes. With "a" that makes three and no search; "b" makes it four.
TEST_F(SearchScreenTest, LengthCountsUTF16CodeUnits) {
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  // "a" and a character outside the Basic Multilingual Plane are three code units: no search.
  screen().injectText("a\xF0\x9F\x8E\x99");
  settleSearch(*search);
  EXPECT_EQ(server_.requestCount("/search"), 0u);
  screen().injectText("b");
  // No answer is set up for this text, since the test looks only at the request.
  EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/search") == 1; }));
  EXPECT_EQ(server_.requestsForPath("/search").front().target,
            "/search?media=podcast&entity=podcast&term=a%F0%9F%8E%99b");
}

// Typing on while a search is running must cancel that search, apply only the newer answer and log
// nothing about the cancellation.
TEST_F(SearchScreenTest, ANewCharacterSupersedesTheSearchInFlightSilently) {
  server_.setSearchResult("abcd", answer({{"Four", "A"}}));
  server_.setSearchResult("abcde", answer({{"Five", "B"}, {"Five too", "C"}}));
  // The superseded search would answer long after the one that supersedes it.
  server_.setSearchDelay("abcd", 30s);
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  // Captured from here on, so that lines from the launch do not count against the silence checked
  // at the end.
  foundation::LogCapture log;
  screen().injectText("abcd");
  // The first search is in flight: the server holds its request.
  EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/search") == 1; }));
  drainMainQueue();
  // Held across the next key, because dataTask() will then give the newer search.
  auto superseded = search->dataTask();
  ASSERT_TRUE(superseded);
  EXPECT_EQ(superseded->state(), net::URLSessionTask::State::running);
  screen().injectText("e");
  // The two canned answers differ in length, one result against two, so the size shows which of
  // them filled the list.
  EXPECT_TRUE(waitUntil([&] { return search->podcasts() && search->podcasts()->size() == 2; }));
  settleSearch(*search);
  EXPECT_NE(search->dataTask(), superseded);
  // The first one was cancelled: it ended without its answer, and its handler and main-queue
  // step have run by the time the session's queue and the main queue are drained.
  EXPECT_TRUE(waitUntil([&] { return superseded->state() == net::URLSessionTask::State::completed; }))
      << "the superseded search was left running";
  ASSERT_NE(superseded->error(), nullptr);
  // The cancelled code tells this ending from a timeout or a lost connection, which would also
  // complete the task with an error.
  EXPECT_EQ(superseded->error()->code(), foundation::Error::cancelled);
  flush(*search->session());
  drainMainQueue();
  EXPECT_EQ(server_.requestCount("/search"), 2u);
  ASSERT_TRUE(search->podcasts());
  EXPECT_EQ(search->podcasts()->size(), 2u);
  EXPECT_EQ(search->podcasts()->front()->stringForKey("collectionName"), "Five");
  EXPECT_EQ(log.lines().size(), 0u) << (log.lines().empty() ? "" : log.lines().front());
}

// Covers both starting points: with no list yet, bad answers must leave it absent; with a list on
// screen, a server error must not touch it.
TEST_F(SearchScreenTest, UnreadableAndErrorAnswersLeaveTheListAsItWas) {
  server_.setSearchResult("none", "this is not json");
  server_.setSearchResult("list", R"([{"collectionName":"A"}])");
  server_.setSearchResult("good", answer({{"Kept", "K"}}));
  // The body alone would be a valid empty answer. Only the status 500 keeps it from emptying the
  // list.
  server_.setSearchResult("fail", R"({"resultCount":0,"results":[]})", 500);
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  screen().injectText("none");
  EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/search") == 1; }));
  settleSearch(*search);
  EXPECT_FALSE(search->podcasts());
  EXPECT_EQ(sections(*search), 0);

  // Setting the text from code starts no search, so the four keys that follow make exactly one
  // request and the running count goes from 1 to 2.
  search->searchBar()->setText("");
  screen().injectText("list");
  EXPECT_TRUE(waitUntil([&] { return server_.requestCount("/search") == 2; }));
  settleSearch(*search);
  EXPECT_FALSE(search->podcasts());

  search->searchBar()->setText("");
  typeAndWait(*search, "good", 3);
  ASSERT_TRUE(search->podcasts());
  ASSERT_EQ(search->podcasts()->size(), 1u);

  // Starts after the unreadable answers, so that what they log is not captured here.
  foundation::LogCapture log;
  // Set without telling the delegate, so that only the fourth character is a change.
  search->searchBar()->setText("fai");
  screen().injectText("l");
  // Waits for the log line rather than the list, because the list is expected not to change.
  EXPECT_TRUE(waitUntil([&] { return log.contains("HTTP 500"); }));
  settleSearch(*search);
  ASSERT_EQ(search->podcasts()->size(), 1u);
  EXPECT_EQ(search->podcasts()->front()->stringForKey("collectionName"), "Kept");
}

TEST_F(SearchScreenTest, AnAnswerOfMoreThanTheBoundShowsTheFirstResultsAndLogsOnce) {
  std::vector<std::pair<std::string, std::string>> podcasts;
  // Names run from "Podcast 1000" to "Podcast 1249". With 200 kept the last is 1199, the first one
  // dropped is 1200, and 50 are skipped. Starting at 1000 gives every name four digits, so none is
  // the beginning of another and a text search cannot match the wrong one.
  for (int i = 0; i < 250; ++i)
    podcasts.emplace_back("Podcast " + std::to_string(1000 + i), "Artist");
  server_.setSearchResult("long", answer(podcasts));
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  foundation::LogCapture log;
  typeAndWait(*search, "long", 1);
  ASSERT_TRUE(search->podcasts());
  ASSERT_EQ(search->podcasts()->size(), KQSearchViewController::kMaxSearchResults);
  EXPECT_EQ(search->tableView()->numberOfRowsInSection(0), 200);
  EXPECT_EQ(search->podcasts()->back()->stringForKey("collectionName"), "Podcast 1199");
  EXPECT_EQ(log.count("Search answer holds more than 200 results; 50 were skipped."), 1u);
  // One line for the whole answer, not one per skipped result.
  EXPECT_EQ(log.lines().size(), 1u);
  // The last row on screen is the last one kept.
  screen().injectKey(ui::Key::down);
  // The keyboard has to be down before End is sent, so that the key moves the list and not the
  // cursor in the field.
  EXPECT_TRUE(waitUntil([&] { return !search->searchBar()->isFirstResponder(); }));
  screen().injectKey(ui::Key::end);
  drainMainQueue();
  application().displayNow();
  std::string all;
  for (const auto& row : drawnRows())
    all += row + "\n";
  EXPECT_NE(all.find("Podcast 1199"), std::string::npos) << all;
  EXPECT_EQ(all.find("Podcast 1200"), std::string::npos) << all;
}

TEST_F(SearchScreenTest, NoNetworkLogsOneLinePerSearchAndKeepsTheList) {
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  // Fills the list directly, without a request, so that there is something for the failed search
  // to leave alone.
  search->processResults({foundation::makeObject({{"collectionName", foundation::Value::string("Old")}})});
  // A closed port on the loopback: the connection is refused.
  testsupport::ScopedEnv host("TIDEWELL_SEARCH_HOST", "127.0.0.1:1");
  foundation::LogCapture log;
  // With "abc" set silently, only the "d" typed next is a change, which makes one search and
  // therefore one log line.
  search->searchBar()->setText("abc");
  screen().injectText("d");
  EXPECT_TRUE(waitUntil([&] { return log.lines().size() >= 1; }));
  // The wait above ends at the first line. Letting the search finish gives a second line the
  // chance to appear before the count is checked.
  settleSearch(*search);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines().front().find("Error Domain="), std::string::npos) << log.lines().front();
  ASSERT_EQ(search->podcasts()->size(), 1u);
  EXPECT_EQ(search->podcasts()->front()->stringForKey("collectionName"), "Old");
}

TEST_F(SearchScreenTest, ScrollingTakesTheKeyboardDownAndSlashBringsItBack) {
  server_.setSearchResult("many", answer({{"A", "a"},
                                          {"B", "b"},
                                          {"C", "c"},
                                          {"D", "d"},
                                          {"E", "e"},
                                          {"F", "f"},
                                          {"G", "g"},
                                          {"H", "h"},
                                          {"I", "i"}}));
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  typeAndWait(*search, "many", 1);
  // Without this the wait below could pass although the key had done nothing.
  ASSERT_TRUE(search->searchBar()->isFirstResponder());
  screen().injectKey(ui::Key::pageDown);
  EXPECT_TRUE(waitUntil([&] { return !search->searchBar()->isFirstResponder(); }));
  EXPECT_EQ(search->searchBar()->text(), "many");
  // A second page key scrolls on and must not bring the keyboard back.
  screen().injectKey(ui::Key::pageDown);
  drainMainQueue();
  EXPECT_FALSE(search->searchBar()->isFirstResponder());
  screen().injectText("/");
  EXPECT_TRUE(waitUntil([&] { return search->searchBar()->isFirstResponder(); }));
  // The slash only moves the focus: it must not be added to the text.
  EXPECT_EQ(search->searchBar()->text(), "many");
}

TEST_F(SearchScreenTest, CancelClosesTheScreenAndStoresNothing) {
  // Stored before the launch, so that the episode list opens with it and a changed value would
  // show.
  auto before = apptest::podcastRecord("Before", std::nullopt);
  store(before);
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  screen().injectKey(ui::Key::escape);
  EXPECT_TRUE(waitUntil([&] { return searchController() == nullptr; }));
  auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  EXPECT_TRUE(foundation::isSameObject(stored, before));
  EXPECT_EQ(barTitle(), "Before");
}

// Follows a selection through to the end: the record is stored, the episode list reloads from its
// feed, and the search screen closes.
TEST_F(SearchScreenTest, ASelectionStoresTheWholeRecordReloadsTheListAndCloses) {
  serveFeed("/chosen.xml", apptest::rssFeed({{.title = "Chosen one"}, {.title = "Chosen two"}}));
  std::string feed = feedURL("/chosen.xml");
  // Written by hand because answer() cannot express it: a real feed address, a null field and an
  // array holding a null, all of which must survive being stored.
  server_.setSearchResult(
      "chos",
      R"({"resultCount":1,"results":[{"wrapperType":"track","collectionName":"Chosen","artistName":"Me",)"
      R"("feedUrl":")" +
          feed + R"(","artworkUrl600":null,"genres":["Talk",null],"trackCount":2}]})");
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  typeAndWait(*search, "chos", 1);
  ASSERT_EQ(search->podcasts()->size(), 1u);
  // Kept for comparison, as the record has to be stored whole and not just the fields the screen
  // shows.
  auto chosen = search->podcasts()->front();
  // Scroll takes the keyboard down so that Enter taps the highlighted row.
  screen().injectKey(ui::Key::down);
  EXPECT_TRUE(waitUntil([&] { return !search->searchBar()->isFirstResponder(); }));
  screen().injectKey(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return searchController() == nullptr; }));
  auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isEqual(*chosen));
  EXPECT_EQ(controller()->title(), "Chosen");
  // No further wait stands between the closing of the screen and these checks, so they pass only
  // if the feed has been loaded by then.
  ASSERT_TRUE(controller()->episodes());
  EXPECT_EQ(controller()->episodes()->size(), 2u);
  EXPECT_EQ(barTitle(), "Chosen");
  EXPECT_EQ(rowLabel(1), "Chosen one");
  // Stored whole and durably: a fresh read of the file gives the same record, nulls included.
  foundation::UserDefaults::resetStandardUserDefaults();
  auto reread = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->isEqual(*chosen)) << reread->description();
}

TEST_F(SearchScreenTest, ValuesThatAreNotStringsShowEmptyLabels) {
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  // A number, a null and, in the second record, a missing artistName: none of them may be shown as
  // text or stop the row from appearing.
  search->processResults({foundation::makeObject({{"collectionName", foundation::Value::integer(7)},
                                                  {"artistName", foundation::Value::null()}}),
                          foundation::makeObject({{"collectionName", foundation::Value::string("Named")}})});
  auto tableView = search->tableView();
  ASSERT_EQ(tableView->numberOfRowsInSection(0), 2);
  application().displayNow();
  // Index paths are written row first: {1, 0} below is row 1 of section 0.
  auto first = tableView->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(first);
  // Either no text or an empty one will do.
  EXPECT_EQ(first->textLabel()->text().value_or(""), "");
  EXPECT_EQ(first->detailTextLabel()->text().value_or(""), "");
  auto second = tableView->cellForRowAtIndexPath({1, 0});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->textLabel()->text(), "Named");
  EXPECT_FALSE(search->tableViewCanEditRowAtIndexPath(*tableView, {0, 0}));
  EXPECT_FALSE(search->tableViewCanMoveRowAtIndexPath(*tableView, {0, 0}));
}

TEST_F(SearchScreenTest, AnAnswerAfterTheScreenClosedFillsOnlyThatScreensList) {
  server_.setSearchResult("late", answer({{"Late", "L"}}));
  auto before = apptest::podcastRecord("Before", std::nullopt);
  store(before);
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  // Both inputs are sent without a wait between them, so the screen is told to close while its
  // search is still under way. The test's own shared pointer keeps the controller alive for the
  // answer.
  screen().injectText("late");
  screen().injectKey(ui::Key::escape);
  EXPECT_TRUE(waitUntil([&] { return searchController() == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return search->podcasts().has_value(); }));
  EXPECT_EQ(search->podcasts()->size(), 1u);
  EXPECT_TRUE(foundation::isSameObject(
      foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast"), before));
}

TEST_F(SearchScreenTest, DownFromTheFieldLandsOnTheFirstResultAndEnterPicksTheHighlightedOne) {
  server_.setSearchResult("many", answer({{"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}, {"E", "e"}}));
  // Only two results, so a highlight left on row 2 from the first list would point past the end.
  server_.setSearchResult("manyx", answer({{"X", "x"}, {"Y", "y"}}));
  launch();
  auto search = openSearch();
  ASSERT_TRUE(search);
  typeAndWait(*search, "many", 1);
  auto tableView = search->tableView();
  // Down takes the keyboard down onto the first result, not past it.
  screen().injectKey(ui::Key::down);
  EXPECT_TRUE(waitUntil([&] { return !search->searchBar()->isFirstResponder(); }));
  ASSERT_TRUE(tableView->highlightedIndexPath());
  EXPECT_EQ(tableView->highlightedIndexPath()->row, 0);
  // Further down in the list, back to the field, more text: the new results start at their top,
  // and Enter in the field picks their first.
  screen().injectKey(ui::Key::down);
  // Two more steps from row 0 give row 2.
  screen().injectKey(ui::Key::down);
  EXPECT_TRUE(waitUntil([&] { return tableView->highlightedIndexPath()->row == 2; }));
  screen().injectText("/");
  EXPECT_TRUE(waitUntil([&] { return search->searchBar()->isFirstResponder(); }));
  // Typed after the existing text, which makes "manyx" and the second request of the test.
  typeAndWait(*search, "x", 2);
  ASSERT_EQ(search->podcasts()->size(), 2u);
  EXPECT_EQ(tableView->highlightedIndexPath()->row, 0);
  EXPECT_TRUE(search->searchBar()->isFirstResponder());
  screen().injectKey(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return searchController() == nullptr; }));
  auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(stored);
  // "X" is the first of the new results. "A" would mean the old list was used, "Y" that the
  // highlight was off by one.
  EXPECT_EQ(stored->stringForKey("collectionName"), "X");
}

// Without results there is nothing to pick: neither before any search (too few characters), nor
// after a search answered with an empty list, nor after results that a later search emptied.
TEST_F(SearchScreenTest, EnterInTheFieldWithoutResultsPicksNothing) {
  server_.setSearchResult("none", R"({"resultCount":0,"results":[]})");
  server_.setSearchResult("some", answer({{"Some", "S"}}));
  server_.setSearchResult("somex", R"({"resultCount":0,"results":[]})");
  struct Case {
    std::vector<std::string> typed;  // typed in turn, each search answered before the next
    std::size_t searches;            // requests the text makes
  };
  // "ab" is too short to search. "some" followed by "x" makes two searches, the second of which
  // empties the filled list.
  const Case cases[] = {{{"ab"}, 0}, {{"none"}, 1}, {{"some", "x"}, 2}};
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.back());
    auto search = openSearch();
    ASSERT_TRUE(search);
    // The server is shared by the cases, so the count has to start from zero in each.
    server_.clearRequests();
    for (const auto& text : c.typed) {
      screen().injectText(text);
      // Settled after every text, so that the second search follows an applied answer instead of
      // superseding the first.
      settleSearch(*search);
    }
    EXPECT_EQ(server_.requestCount("/search"), c.searches);
    if (c.searches > 0) {
      ASSERT_TRUE(search->podcasts()) << "the search was not answered";
      EXPECT_TRUE(search->podcasts()->empty());
      EXPECT_EQ(sections(*search), 1);
      EXPECT_EQ(search->tableView()->numberOfRowsInSection(0), 0);
    }
    screen().injectKey(ui::Key::enter);
    // There is no change to wait for, so the queue is drained to make sure Enter has been handled
    // before checking that nothing happened.
    drainMainQueue();
    EXPECT_TRUE(searchController());
    EXPECT_TRUE(search->searchBar()->isFirstResponder());
    EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast"));
    // Closes the screen and waits until it is gone; otherwise openSearch() in the next case would
    // find the old one still there.
    screen().injectKey(ui::Key::escape);
    EXPECT_TRUE(waitUntil([&] { return searchController() == nullptr; }));
  }
}
