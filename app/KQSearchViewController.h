#pragma once
// The search screen, shown modally over the episode list: a search bar, a table of matching
// podcasts (name and author) and a Cancel button. Each text change that leaves four or more
// UTF-16 code units sends one request to the directory's search service, cancelling the one
// before; the answer's "results" become the list. A tap stores the whole record under "KQPodcast"
// (the episode list adopts it inside that write) and closes the screen.
//
// Threads: the search session's completion handler reads the answer on the session's queue and
// hands the list to the main queue; everything else runs on the main thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/URL.h"
#include "foundation/Value.h"
#include "net/URLSession.h"
#include "net/URLSessionTask.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

class KQSearchViewController : public ui::ViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate,
                               public ui::SearchBarDelegate {
 public:
  static std::shared_ptr<KQSearchViewController> create();

  // Outlets: the view tree owns the views.
  std::shared_ptr<ui::SearchBar> searchBar() const { return searchBar_.lock(); }
  void setSearchBar(const std::shared_ptr<ui::SearchBar>& searchBar) { searchBar_ = searchBar; }
  std::shared_ptr<ui::TableView> tableView() const { return tableView_.lock(); }
  void setTableView(const std::shared_ptr<ui::TableView>& tableView) { tableView_ = tableView; }

  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  std::int64_t numberOfSectionsInTableView(ui::TableView& tableView) override;
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView& tableView, std::int64_t section) override;
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& tableView,
                                                                    const ui::IndexPath& indexPath) override;
  bool tableViewCanEditRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  bool tableViewCanMoveRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;
  // Down in the field lands on the first result; Enter there reaches the list, which taps its
  // highlighted row.
  bool keyPressed(const ui::KeyEvent& event) override;
  void searchBarTextDidChange(ui::SearchBar& searchBar,
                              const std::optional<std::string>& searchText) override;

  // The Cancel button's action: closes the screen and stores nothing.
  void cancel(const std::shared_ptr<foundation::Object>& sender);
  void resetSearch();

  // The search client.
  const std::shared_ptr<net::URLSession>& session();
  // A new session of the directory client: in process, asking for JSON. Any thread.
  static std::shared_ptr<net::URLSession> makeSearchSession();
  // https://HOST/search?media=podcast&entity=podcast&term=QUERY, HOST from TIDEWELL_SEARCH_HOST
  // (default itunes.apple.com), QUERY form-encoded. Any thread.
  static foundation::URLRef urlForQuery(const std::string& query);
  // The form encoding of the text's UTF-8 bytes: ' ' -> '+', letters, digits and "*-._" kept,
  // every other byte %XX.
  static std::string formEncode(const std::string& text);
  void performSearch();
  void processResults(const std::vector<foundation::Record>& results);

  // The most results an answer keeps. The directory answers a few hundred at most; a longer list
  // is cut here, before its records are built, so that an answer's memory stays bounded.
  static constexpr std::size_t kMaxSearchResults = 200;
  // The objects among the first kMaxSearchResults elements of the answer's "results", in order
  // (elements that are not objects are skipped), or nullopt when the body is not an object holding
  // a "results" array or is not valid JSON, also past the elements kept. An answer that held more
  // is logged once. Any thread.
  static std::optional<std::vector<foundation::Record>> resultsFromAnswer(const std::string& body);

  // What one answer to a search request says: the error that failed the search (a transport
  // error, a cancellation included, or a final status outside 2xx), else the results, which are
  // nullopt for an answer that holds none (resultsFromAnswer). Any thread.
  struct SearchAnswer {
    foundation::ErrorRef error;
    std::optional<std::vector<foundation::Record>> results;
  };
  static SearchAnswer readSearchAnswer(const std::shared_ptr<const std::string>& data,
                                       const std::shared_ptr<const net::HTTPURLResponse>& response,
                                       const foundation::ErrorRef& error);

  const std::optional<std::vector<foundation::Record>>& podcasts() const { return podcasts_; }
  const std::shared_ptr<net::URLSessionDataTask>& dataTask() const { return dataTask_; }

  KQSearchViewController() = default;

 private:
  std::weak_ptr<ui::SearchBar> searchBar_;
  std::weak_ptr<ui::TableView> tableView_;
  std::shared_ptr<net::URLSession> session_;
  std::shared_ptr<net::URLSessionDataTask> dataTask_;
  std::optional<std::vector<foundation::Record>> podcasts_;
  // The status line's "No podcasts found" of the last answer, while it shows.
  std::optional<std::uint64_t> answerMessage_;
};
