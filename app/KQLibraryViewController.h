#pragma once
// The library screen, one level above the episode list (presented over it, as the details are
// below it): one row per followed podcast with its title, author, `3 new`, the date of its
// latest episode and its state (`refreshing`, or `failed`, whose reason the status line gives
// while the row is highlighted), newest latest episode first (none last); the current podcast's
// row is marked. Enter, Right or l makes the highlighted podcast current and goes into its
// episode list; D unfollows it after a y/n question; r refreshes it, R every podcast; a asks for a
// feed URL on the status line and follows it; / or s goes to the search; Esc goes back with no
// change. It draws the shared LibraryModel's snapshot and never waits for the library. Main
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LibraryModel.h"
#include "foundation/Date.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

// "Refreshing 37/120".
std::string refreshProgressText(const LibraryRefreshState& state);
// "Refreshed 120 podcasts", "Refreshed 120 podcasts, 3 failed", or why it stopped.
std::string refreshEndText(const LibraryRefreshState& state);
// The day alone, in local time: "24 Dec 2026".
std::string shortLocalDayText(foundation::Date date);

class KQLibraryViewController : public ui::ViewController,
                                public ui::TableViewDataSource,
                                public ui::TableViewDelegate,
                                public LibraryModelObserver {
 public:
  // `currentFeedURL`: the feed of the podcast the episode list shows (its row is marked).
  static std::shared_ptr<KQLibraryViewController> create(std::shared_ptr<LibraryModel> model,
                                                         std::optional<std::string> currentFeedURL);
  ~KQLibraryViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // What / and s do here: the presenter goes back and shows its search.
  void setSearchAction(std::function<void()> action) { searchAction_ = std::move(action); }

  // The rows in their order, for the table and for tests.
  const std::vector<FollowedPodcast>& rows() const { return rows_; }
  std::shared_ptr<ui::TableView> tableView() const { return tableView_.lock(); }
  // The podcast of the highlighted row, if any.
  const FollowedPodcast* highlightedPodcast() const;

  // The keys' actions on the highlighted podcast.
  void openHighlighted();
  void unfollowHighlighted();
  void refreshHighlighted();
  void refreshAll();
  void askForFeedURL();
  void close();

  void libraryModelDidChange(LibraryModel& model) override;
  std::int64_t numberOfSectionsInTableView(ui::TableView& tableView) override;
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView& tableView, std::int64_t section) override;
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& tableView,
                                                                    const ui::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;
  void scrollViewDidScroll(ui::ScrollView& scrollView) override;

  KQLibraryViewController() = default;

 private:
  // Sorts the model's podcasts into rows, keeping the highlight on the podcast it was on.
  void updateRows();
  // The highlighted row's failure on the status line, in place of the keys.
  void updatePrompt();
  bool isCurrent(const FollowedPodcast& podcast) const;
  void showStatus(const std::string& text, bool failure);

  std::shared_ptr<LibraryModel> model_;
  std::optional<std::string> currentKey_;  // the library's key of the current podcast's feed
  std::vector<FollowedPodcast> rows_;
  std::weak_ptr<ui::TableView> tableView_;
  std::function<void()> searchAction_;
  bool observing_ = false;
};
