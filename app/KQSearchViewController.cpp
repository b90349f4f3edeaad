/*
 * Searches for podcasts while the user types and stores the chosen one in the user defaults. A
 * text change goes to resetSearch or performSearch depending on its length; performSearch cancels
 * the running request, starts a new one and hands the answer to readSearchAnswer. Usable results
 * travel to the main queue, where processResults replaces podcasts_ and reloads the table. A
 * failed search leaves the list alone and is reported on the status line. Choosing a row writes
 * its record to the defaults and closes the screen.
 */
#include "KQSearchViewController.h"

#include <cstdlib>
#include <utility>

#include "AppShared.h"
#include "KQStatusText.h"
#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/UserDefaults.h"
#include "http/URLRules.h"
#include "net/HTTPURLResponse.h"
#include "net/URLSessionConfiguration.h"
#include "ui/StatusLine.h"
#include "ui/TableViewCell.h"

using foundation::dispatch_async;
using foundation::dispatch_get_main_queue;
using foundation::NSLog;

static const char* const SearchCell = "SearchCell";

namespace {

// Shows `text` on the key window's status line, when there is one.
void postStatus(const std::string& text, ui::StatusMessageKind kind = ui::StatusMessageKind::failure) {
  if (auto line = ui::StatusLine::current()) line->postMessage(text, kind);
}

// The host the search goes to, as the status line names it.
std::string searchHostName() {
  // A variable that is set but empty counts as unset. It is read at each call, for the request and
  // for the failure text alike.
  const char* host = std::getenv("TIDEWELL_SEARCH_HOST");
  return host && *host ? host : "itunes.apple.com";
}

}  // namespace

std::shared_ptr<KQSearchViewController> KQSearchViewController::create() {
  return std::make_shared<KQSearchViewController>();
}

void KQSearchViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  // Puts the keyboard in the field, so the user can type at once.
  if (auto bar = searchBar_.lock()) bar->becomeFirstResponder();
}

void KQSearchViewController::viewWillDisappear(bool animated) {
  ui::ViewController::viewWillDisappear(animated);
  // "No podcasts found" is about this screen; it goes with it.
  if (auto line = ui::StatusLine::current(); line && answerMessage_) line->clearMessage(*answerMessage_);
  // Forgets the message after clearing it, so that a later clear does not act on one that is gone.
  answerMessage_.reset();
}

std::int64_t KQSearchViewController::numberOfSectionsInTableView(ui::TableView&) {
  // No section before the first answer. After that there is one, even with zero rows, because
  // resetSearch empties the list without resetting the optional.
  return podcasts_ ? 1 : 0;
}

std::int64_t KQSearchViewController::tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) {
  return podcasts_ ? static_cast<std::int64_t>(podcasts_->size()) : 0;
}

std::shared_ptr<ui::TableViewCell> KQSearchViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  auto cell = tableView.dequeueReusableCellWithIdentifier(SearchCell, indexPath);
  const foundation::Record* row = elementForRow(podcasts_, indexPath);
  // A missing row becomes a null record, and both labels are then cleared, which matters because
  // the cell may be a reused one.
  foundation::Record podcast = row ? *row : nullptr;
  // A member that is missing or not a string shows an empty label.
  cell->textLabel()->setText(podcast ? podcast->stringForKey("collectionName") : std::nullopt);
  cell->detailTextLabel()->setText(podcast ? podcast->stringForKey("artistName") : std::nullopt);
  return cell;
}

bool KQSearchViewController::tableViewCanEditRowAtIndexPath(ui::TableView&, const ui::IndexPath&) {
  return false;
}

bool KQSearchViewController::tableViewCanMoveRowAtIndexPath(ui::TableView&, const ui::IndexPath&) {
  return false;
}

void KQSearchViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& tableView,
                                                              const ui::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  const foundation::Record* row = elementForRow(podcasts_, indexPath);
  if (!row) return;
  // Holds its own reference to the record, as `row` points into podcasts_ and the write below runs
  // other code before it returns.
  foundation::Record podcast = *row;
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  // The episode list observes this key and loads the new podcast's feed inside the write.
  defaults->setObject(podcast, kPodcastKey);
  defaults->synchronize();
  dismissViewControllerAnimated(true, nullptr);
}

bool KQSearchViewController::keyPressed(const ui::KeyEvent& event) {
  // From the field, Down takes the keyboard down onto the first result rather than past it.
  auto bar = searchBar_.lock();
  auto tableView = tableView_.lock();
  // The section count is tested before the row count because section 0 does not exist until a
  // first answer is in. Without a result to move to, the key takes its normal path.
  if (event.key == ui::Key::down && bar && bar->isFirstResponder() && tableView &&
      tableView->numberOfSections() > 0 && tableView->numberOfRowsInSection(0) > 0) {
    bar->resignFirstResponder();
    tableView->setHighlightedIndexPath(ui::IndexPath{0, 0});
    return true;
  }
  return ui::ViewController::keyPressed(event);
}

void KQSearchViewController::scrollViewDidScroll(ui::ScrollView&) {
  auto bar = searchBar_.lock();
  // Scrolling the results takes the keyboard away from the field.
  if (bar && bar->isFirstResponder()) bar->resignFirstResponder();
}

void KQSearchViewController::searchBarTextDidChange(ui::SearchBar&,
                                                    const std::optional<std::string>& searchText) {
  foundation::assertMainThread();
  if (!searchText) return;
  // Counted in UTF-16 units, not bytes or visible characters: "café" is 4, and a single emoji
  // outside the basic plane is 2.
  auto length = foundation::utf16Length(*searchText);
  // A short text searches nothing; the status line says why while it stays short.
  // What the line said of the last answer is old news once the text changes.
  if (auto line = ui::StatusLine::current(); line && answerMessage_) line->clearMessage(*answerMessage_);
  answerMessage_.reset();
  // An empty field gets no prompt, lengths 1 to 3 get the hint, and 4 or more removes it and
  // searches. So "abc" empties the list and "abcd" sends a request.
  navigationItem().setPrompt(length > 0 && length <= 3 ? std::optional<std::string>(kShortSearchText)
                                                       : std::nullopt);
  if (length <= 3)
    resetSearch();
  else
    performSearch();
}

void KQSearchViewController::cancel(const std::shared_ptr<foundation::Object>&) {
  dismissViewControllerAnimated(true, nullptr);
}

void KQSearchViewController::resetSearch() {
  foundation::assertMainThread();
  // Empties the list but keeps the optional set. Before any answer there is nothing to clear, and
  // the table is still reloaded.
  if (podcasts_) podcasts_->clear();
  if (auto tableView = tableView_.lock()) tableView->reloadData();
}

const std::shared_ptr<net::URLSession>& KQSearchViewController::session() {
  // Made at the first search and reused by later ones.
  if (!session_) session_ = makeSearchSession();
  return session_;
}

std::shared_ptr<net::URLSession> KQSearchViewController::makeSearchSession() {
  auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
  configuration->setHTTPAdditionalHeaders({{"Accept", "application/json"}});
  return net::URLSession::sessionWithConfiguration(configuration);
}

// Encodes the bytes of the text as a form value: a space becomes a plus sign, letters, digits and
// * - . _ stay, and other bytes become a percent sign with two hex digits. "a b&c" gives
// "a+b%26c", and the two UTF-8 bytes of "é" give "%C3%A9". Without this, an & in the text would
// end the term and start another parameter.
std::string KQSearchViewController::formEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Three characters for each byte is the worst case, so the string does not have to grow in the
  // loop.
  out.reserve(text.size() * 3);
  for (char c : text) {
    // Through unsigned char, because a plain char can be negative for bytes from 0x80 up, and the
    // shift below would then give a negative index into kHex.
    auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') {
      out += '+';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      // High half first: for & (0x26) the shift gives 2 and the mask gives 6.
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The query is encoded but the host is inserted as it stands, so an unusable host setting can
// yield null, which performSearch checks.
foundation::URLRef KQSearchViewController::urlForQuery(const std::string& query) {
  return foundation::URL::URLWithString("https://" + searchHostName() +
                                        "/search?media=podcast&entity=podcast&term=" + formEncode(query));
}

// Returns nullopt when the body is not an object with a results array, and an empty vector when
// the array holds no objects. The caller treats the first as a failed search and the second as no
// match.
std::optional<std::vector<foundation::Record>> KQSearchViewController::resultsFromAnswer(
    const std::string& body) {
  // The limit is given to the reader, which counts the elements of the array beyond it as skipped.
  auto reading = foundation::JSONSerialization::JSONObjectWithData(body, {"results", kMaxSearchResults});
  auto answer = reading.object;
  if (!answer) return std::nullopt;
  auto results = answer->objectForKey("results");
  if (!results || !results->isArray()) return std::nullopt;
  if (reading.skippedElements > 0)
    NSLog("Search answer holds more than %zu results; %zu were skipped.", kMaxSearchResults,
          reading.skippedElements);
  std::vector<foundation::Record> podcasts;
  // Elements that are null or not objects are dropped, so the table and the selection deal with
  // object records only.
  for (const auto& element : *results->arrayValue())
    if (element && element->isObject()) podcasts.push_back(element);
  return podcasts;
}

// Sorts an answer into a failure or results, testing the transport error first, then the HTTP
// status, then the body. Both members are empty when the request succeeded but its body could not
// be understood; the handler in performSearch reports that case separately.
KQSearchViewController::SearchAnswer KQSearchViewController::readSearchAnswer(
    const std::shared_ptr<const std::string>& data,
    const std::shared_ptr<const net::HTTPURLResponse>& response, const foundation::ErrorRef& error) {
  if (error) return {error, std::nullopt};
  // An error answer is a failed search: its body must not wipe the list.
  if (response && !http::isSuccess(response->statusCode()))
    return {foundation::Error::make(foundation::Error::kURLDomain, foundation::Error::badServerResponse,
                                    "search failed: HTTP " + std::to_string(response->statusCode())),
            std::nullopt};
  return {nullptr, resultsFromAnswer(data ? *data : std::string())};
}

void KQSearchViewController::performSearch() {
  foundation::assertMainThread();
  auto bar = searchBar_.lock();
  std::string text = bar && bar->text() ? *bar->text() : std::string();
  // Comes before the new task is made, so an older request does not go on competing with the one
  // for the newer text. It also happens when the URL below turns out to be unusable.
  if (dataTask_) dataTask_->cancel();
  const auto& searchSession = session();
  auto url = urlForQuery(text);
  if (!url) {
    NSLog("%@", foundation::Error::make(foundation::Error::kURLDomain, foundation::Error::badURL,
                                        "the search host setting does not make a URL"));
    return;
  }
  // The handler keeps the screen alive until the answer is in, so that an answer arriving after
  // the screen closed still fills that screen's list (and nothing else).
  dataTask_ = searchSession->dataTaskWithURL(
      *url, [self = sharedSelf<KQSearchViewController>(), text](
                std::shared_ptr<const std::string> data, std::shared_ptr<const net::HTTPURLResponse> response,
                foundation::ErrorRef error) {
        auto [failure, results] = readSearchAnswer(data, response, error);
        if (failure) {
          // A request cancelled by the next key press is no failure to the user; without this
          // test, fast typing would fill the status line with errors.
          if (failure->code() == foundation::Error::cancelled) return;
          NSLog("%@", failure);
          // `error` is set for a transport failure. When it is null, the failure was made from the
          // HTTP status, so the status is the reason shown.
          std::string reason = error ? plainReasonForError(error)
                                     : "HTTP status " + std::to_string(response ? response->statusCode() : 0);
          dispatch_async(dispatch_get_main_queue(), [reason = std::move(reason)] {
            postStatus(searchFailedText(reason, searchHostName()));
          });
          return;
        }
        // The list and status line are handled on the main queue, which processResults asserts.
        // The captured `text` is the one this request searched for, so the message names it even
        // if the field has changed since.
        dispatch_async(dispatch_get_main_queue(), [self, text, results = std::move(results)] {
          if (!results) {
            // The list stays as it was; the user learns that the search failed rather than that
            // nothing matched.
            NSLog("Search answer is not an object with a results array; the list is kept");
            postStatus(searchFailedText("the answer could not be read", searchHostName()));
            return;
          }
          // Runs for an empty result too, so old rows do not stay beside the message that nothing
          // was found. The message's handle is kept so that the next text change or leaving the
          // screen can clear it.
          self->processResults(*results);
          auto line = ui::StatusLine::current();
          if (results->empty() && line)
            self->answerMessage_ =
                line->postMessage(noPodcastsFoundText(text), ui::StatusMessageKind::information);
        });
      });
  // A task does not start until it is resumed.
  if (dataTask_) dataTask_->resume();
}

void KQSearchViewController::processResults(const std::vector<foundation::Record>& results) {
  foundation::assertMainThread();
  // From the first answer on, the optional stays set and the table has its section.
  if (!podcasts_) podcasts_.emplace();
  podcasts_->clear();
  podcasts_->insert(podcasts_->end(), results.begin(), results.end());
  // New results are a new list: Down and Enter in the field go to their first row.
  if (auto tableView = tableView_.lock()) tableView->reloadDataFromFirstRow();
}
