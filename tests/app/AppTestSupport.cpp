/*
 * Builds the feeds, records and tasks the application tests need, then drives the running
 * application and reads its state back from the screen. A test serves a feed, stores a podcast
 * record, launches, presses keys and reads rows as text or counts coloured cells. The functions
 * that read the screen first wait for the progress overlay to go, then draw, then read. Waiting
 * runs the main loop against a timeout, while draining runs only the blocks on the main queue.
 */
#include "AppTestSupport.h"

#include <atomic>
#include <filesystem>

#include "EpisodeFileName.h"
#include "foundation/Container.h"
#include "foundation/UserDefaults.h"
#include "ui/ProgressHUD.h"

namespace apptest {

std::string rssFeed(const std::vector<Item>& items) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed</title>\n";
  for (const auto& item : items) {
    xml += "<item>";
    // An unset title or date leaves its element out, while an empty string still writes an empty
    // element. Escaping matters for URLs too: the '&' between query parameters would otherwise
    // make the feed malformed.
    if (item.title) xml += "<title>" + testserver::xmlEscaped(*item.title) + "</title>";
    if (item.pubDate) xml += "<pubDate>" + testserver::xmlEscaped(*item.pubDate) + "</pubDate>";
    for (const auto& enclosure : item.enclosures)
      xml += "<enclosure url=\"" + testserver::xmlEscaped(enclosure.url) + "\" type=\"" +
             testserver::xmlEscaped(enclosure.type) + "\" length=\"1000\"/>";
    xml += "</item>\n";
  }
  xml += "</channel></rss>\n";
  return xml;
}

std::vector<Item> numberedItems(int count, const std::string& mediaBase) {
  std::vector<Item> items;
  // Numbering starts at 1, so items[25] is "Episode 26"; a count of 0 gives an empty list.
  for (int n = 1; n <= count; ++n)
    items.push_back({.title = "Episode " + std::to_string(n),
                     .pubDate = "Sun, 19 May 2002 15:21:36 GMT",
                     .enclosures = {{.url = mediaBase + "/episode-" + std::to_string(n) + ".mp3"}}});
  return items;
}

std::shared_ptr<net::URLSessionDownloadTask> downloadTaskFor(const std::string& url,
                                                             std::uint64_t identifier) {
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(url);
  return std::make_shared<net::URLSessionDownloadTask>(identifier, request,
                                                       std::weak_ptr<net::detail::SessionBackend>());
}

foundation::Record podcastRecord(const std::optional<std::string>& name,
                                 const std::optional<std::string>& feedUrl) {
  foundation::Value::Members members{{"wrapperType", foundation::Value::string("track")},
                                     {"artistName", foundation::Value::string("Someone")}};
  // A missing name or feed URL leaves the member out altogether, rather than storing an empty
  // string.
  if (name) members.emplace_back("collectionName", foundation::Value::string(*name));
  if (feedUrl) members.emplace_back("feedUrl", foundation::Value::string(*feedUrl));
  return foundation::Value::object(std::move(members));
}

// The members' declaration order matters: server_ comes before caFile_, which needs its
// certificate path, and harness_ comes last, so both variables are set before it is built.
AppFixture::AppFixture()
    : caFile_("TIDEWELL_CA_FILE", server_.caFile()), idle_("TIDEWELL_TRANSFER_IDLE_MS", "3000") {}

void AppFixture::launch() {
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // itself.
  ASSERT_TRUE(harness_.launch()) << "the interface definition made no window";
}

std::vector<std::string> AppFixture::drawnRows() {
  settle();
  application().displayNow();
  return screen().screenText();
}

std::string AppFixture::drawnRow(int row) {
  settle();
  application().displayNow();
  std::string text = screen().rowText(row);
  // Only trailing blanks go, so callers can test a row's end with ends_with while the marker
  // column stays in place for rowLabel().
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

std::string AppFixture::rowLabel(int row) {
  std::string text = drawnRow(row);
  // The first column holds the table's row marker; labels start after it.
  std::size_t skip = 0;
  if (!text.empty()) {
    skip = 1;
    // The marker may take several UTF-8 bytes: for E2 96 B8, skip goes from 1 to 3, past the two
    // continuation bytes.
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
      ++skip;
  }
  text.erase(0, skip);
  auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

void AppFixture::settle() {
  // The overlay fades out on timers after a load; wait until it is gone.
  EXPECT_TRUE(waitUntil([] { return !ui::ProgressHUD::isVisible(); }, std::chrono::milliseconds(5000)))
      << "the progress overlay is still up after 5 s";
}

std::string AppFixture::barTitle() {
  std::string line = drawnRow(0);
  // The title sits between the bar's buttons; the buttons are at the ends.
  auto search = line.rfind("Search");
  // With "   Show  Search" the cut falls at 9, then first is 3 and last is 6, which gives the four
  // characters "Show". A blank line gives an empty string.
  if (search != std::string::npos) line.erase(search);
  auto first = line.find_first_not_of(' ');
  auto last = line.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

int AppFixture::barCells(int row) {
  settle();
  application().displayNow();
  // Cells count by exact background colour. On the 60-column screen a quarter of a download is 15
  // cells.
  int count = 0;
  for (int column = 0; column < screen().columns(); ++column)
    if (screen().cellAt(column, row).background == kBarColour) ++count;
  return count;
}

void AppFixture::store(const foundation::Record& record) {
  foundation::UserDefaults::standardUserDefaults()->setObject(record, "KQPodcast");
}

void AppFixture::serveFeed(const std::string& path, const std::string& body, int status) {
  testserver::TestServer::Fixture fixture;
  fixture.body = body;
  fixture.contentType = "application/rss+xml";
  fixture.status = status;
  server_.setFixture(path, fixture);
}

std::string AppFixture::episodesPath() const {
  return foundation::Container::documentsPath() + "/Episodes";
}

void AppFixture::placeEpisodeFile(const std::string& mediaURL, const std::string& contents) {
  auto url = foundation::URL::URLWithString(mediaURL);
  // The check guards the dereference below. The name comes from episodeFileNameForURL, and a file
  // placed after the feed was parsed is noticed only when the feed is loaded again.
  ASSERT_TRUE(url);
  std::filesystem::create_directories(episodesPath());
  testsupport::writeFile(episodesPath() + "/" + episodeFileNameForURL(*url), contents);
}

bool AppFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testsupport::runMainLoopUntil(done, timeout);
}

void AppFixture::drainMainQueue() {
  // A bound, so that a block that keeps posting itself shows as a failure instead of a hang.
  for (int round = 0; round < 1000; ++round)
    if (foundation::MainQueue::shared().drain() == 0) return;
  ADD_FAILURE() << "the main queue is still not empty after 1000 rounds";
}

void AppFixture::press(const std::string& character) {
  screen().injectKey(ui::KeyEvent::character(character));
  drainMainQueue();
}

void AppFixture::press(ui::Key key) {
  screen().injectKey(ui::KeyEvent::named(key));
  drainMainQueue();
}

void AppFixture::flush(net::URLSession& session) {
  // A task listing is answered on the session's queue, in order after the listings asked for
  // before it and after what the queue held: the marker a background session also honours.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The handler shares ownership of the flag because it may still run after a timed-out wait has
  // returned. The flag is atomic because it is set on the session's queue and read by the main
  // loop.
  session.getTasksWithCompletionHandler([answered](auto, auto, auto) { *answered = true; });
  EXPECT_TRUE(waitUntil([&] { return answered->load(); }))
      << "the session did not list its tasks within 10 s";
  drainMainQueue();
}

}  // namespace apptest
