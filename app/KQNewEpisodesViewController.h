#pragma once
// What is new across the library: the episodes that refreshes found since each podcast was last
// looked at, newest first (by date, else by when they were first seen), each row with its
// podcast's name on its second line. The rows are read from the library's database on the
// library's queue when the screen opens, and stay as they were read while it is open (an episode
// downloaded here keeps its row, so its bar shows). They are a list of their own in the episode
// list's EpisodeStateModel: a download's bar and row text move here and on the episode list
// alike. Enter, p and i act as on the episode list, through its code paths; Esc goes back.
//
// Main thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "EpisodeStateModel.h"
#include "Library.h"
#include "MediaURLIndex.h"
#include "feed/FeedItem.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

class KQEpisodeCell;
class KQViewController;

class KQNewEpisodesViewController : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate {
 public:
  // The screen over the rows of `rows` in the episode list's states (the list keeps the list's
  // identity, so that its cells are drawn when a report changes them).
  static std::shared_ptr<KQNewEpisodesViewController> create(
      const std::shared_ptr<KQViewController>& episodeList, EpisodeStateModel::ListID rows);
  ~KQNewEpisodesViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // Shows a part of what was read, after the parts before it (`last`: no more follow): the rows,
  // or the lasting `Nothing new`; a failure to read in plain words.
  void showNewEpisodes(foundation::Result<std::vector<NewEpisode>> episodes, bool last);
  // Draws the visible cells of these rows again (their episodes' states changed).
  void drawRows(const std::vector<std::size_t>& rows);

  // The rows read, nullopt until the read is back.
  const std::optional<std::vector<NewEpisode>>& newEpisodes() const { return episodes_; }
  std::shared_ptr<ui::TableView> tableView() const { return tableView_.lock(); }
  // The row's episode as the episode list's actions take it (title, date, duration, the media URL
  // and length as its enclosure).
  feed::FeedItemRef feedItemForRow(std::size_t row) const;

  std::int64_t numberOfSectionsInTableView(ui::TableView& tableView) override;
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView& tableView, std::int64_t section) override;
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& tableView,
                                                                    const ui::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;

  KQNewEpisodesViewController() = default;

 private:
  // The highlighted row's episode, with its cell when it is visible.
  std::optional<std::size_t> highlightedRow() const;
  void playHighlighted();
  void showDetailsOfHighlighted();
  void showState(KQEpisodeCell& cell, std::size_t row);
  // The key of the row's media URL in the states (empty without one). A row joins the states'
  // list when it is first shown or used: one out of sight has nothing to draw, and a read of
  // 200,000 rows does not parse as many URLs on the main thread.
  std::string_view keyForRow(std::size_t row);
  void close();

  // The list that owns the states, the session and the library: the root screen, which outlives
  // every screen presented over it.
  std::weak_ptr<KQViewController> episodeList_;
  EpisodeStateModel::ListID rows_ = 0;
  std::weak_ptr<ui::TableView> tableView_;
  std::optional<std::vector<NewEpisode>> episodes_;
  // The key of each row's media URL in the states once it joined them (nullptr without one), and
  // whether it did.
  std::vector<MediaURLIndex::KeyRef> keys_;
  std::vector<bool> joined_;
};
