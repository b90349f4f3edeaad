/*
 * Lists new episodes that arrive in parts, and lets the user download, play or inspect the
 * highlighted one. viewDidLoad asks the episode list for the read, showNewEpisodes appends each
 * part to episodes_, and the table then asks for its cells. The vectors keys_ and joined_ run
 * parallel to episodes_, and a row gets its key through keyForRow the first time it is drawn or
 * tapped. Later state changes come back through drawRows by row index, so rows are appended and
 * never reordered. The episode list is held weakly, and methods that need it do nothing, or draw a
 * blank state, once it is gone.
 */
#include "KQNewEpisodesViewController.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "AppShared.h"
#include "EpisodeDetails.h"
#include "KQEpisodeCell.h"
#include "KQEpisodeDetailViewController.h"
#include "KQViewController.h"
#include "foundation/Assert.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "ui/Event.h"
#include "ui/Glyph.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"

namespace {

constexpr const char* kNewEpisodeCell = "NewEpisodeCell";
constexpr const char* kNothingNewText = "Nothing new";
// Between the podcast's name and the date on a row's second line; plain where the screen takes
// no UTF-8.
constexpr const char* kSeparator = " \u00b7 ";
constexpr const char* kPlainSeparator = " - ";

}  // namespace

// The object has to be owned by a shared_ptr before its view loads, because loadView and
// viewDidLoad hand out weak references to it. The id in `rows` names this screen's own row list
// inside the episode list's states, and is what addRow and clearRows are called with.
std::shared_ptr<KQNewEpisodesViewController> KQNewEpisodesViewController::create(
    const std::shared_ptr<KQViewController>& episodeList, EpisodeStateModel::ListID rows) {
  auto controller = std::make_shared<KQNewEpisodesViewController>();
  controller->episodeList_ = episodeList;
  controller->rows_ = rows;
  controller->setTitle(std::string("New episodes"));
  return controller;
}

KQNewEpisodesViewController::~KQNewEpisodesViewController() {
  // Takes this screen's rows out of the shared states, which outlive it. If the episode list has
  // already gone there is nothing left to clear.
  if (auto list = episodeList_.lock()) list->episodeStates().clearRows(rows_);
}

void KQNewEpisodesViewController::loadView() {
  // The starting size is a placeholder; the flexible width and height let the table follow the
  // size of the view that holds it.
  auto tableView = ui::TableView::create(ui::Rect(0, 0, 80, 24));
  tableView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  tableView->registerClass<KQEpisodeCell>(kNewEpisodeCell);
  tableView->setDataSource(weakSelf<KQNewEpisodesViewController>());
  tableView->setDelegate(weakSelf<KQNewEpisodesViewController>());
  // The controller's view owns the table and this member only watches it, so other methods lock it
  // and cope with null.
  tableView_ = tableView;
  setView(tableView);
}

void KQNewEpisodesViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  // The commands are stored in this controller, so a strong capture would make it own itself and
  // it would never be destroyed, and the destructor would never clear its rows.
  addKeyCommand(ui::KeyEvent::named(ui::Key::escape), [weak = weakSelf<KQNewEpisodesViewController>()] {
    if (auto self = weak.lock()) self->close();
  });
  addKeyCommand(ui::KeyEvent::character("p"), [weak = weakSelf<KQNewEpisodesViewController>()] {
    if (auto self = weak.lock()) self->playHighlighted();
  });
  for (auto key : {ui::KeyEvent::character("i"), ui::KeyEvent::named(ui::Key::right)})
    addKeyCommand(key, [weak = weakSelf<KQNewEpisodesViewController>()] {
      if (auto self = weak.lock()) self->showDetailsOfHighlighted();
    });
  // Enter is hinted here but has no command above: it arrives as a row selection, in
  // tableViewDidSelectRowAtIndexPath.
  navigationItem().setKeyHints({{"Enter", "Download", ui::KeyHintImportance::optional},
                                {"p", "Play", ui::KeyHintImportance::optional},
                                {"i", "Details", ui::KeyHintImportance::rare},
                                {"Esc", "Back", ui::KeyHintImportance::essential},
                                {"?", "Help", ui::KeyHintImportance::essential}});
  auto list = episodeList_.lock();
  if (!list) return;
  // The callback can run several times, once for each part, and may come after the screen has
  // closed. The weak capture then drops the part instead of keeping the screen alive for it.
  list->readNewEpisodes([weak = weakSelf<KQNewEpisodesViewController>()](auto episodes, bool last) {
    if (auto self = weak.lock()) self->showNewEpisodes(std::move(episodes), last);
  });
}

void KQNewEpisodesViewController::showNewEpisodes(foundation::Result<std::vector<NewEpisode>> episodes,
                                                  bool last) {
  foundation::assertMainThread();
  auto tableView = tableView_.lock();
  if (!tableView) return;
  // Must be taken before episodes_ is filled below, since an empty optional is what marks the
  // first part.
  bool first = !episodes_;
  if (!episodes) {
    std::string why = "Could not read the library: " + episodes.error()->localizedDescription();
    foundation::NSLog("%@", why);
    if (first) {
      // An empty list in place of nullopt records that the read has answered, so the table has one
      // section without rows and the reason as its text. A failure in a later part goes to the
      // status line instead, and the rows already read stay.
      episodes_.emplace();
      tableView->setEmptyText({why});
      tableView->reloadDataFromFirstRow();
    } else if (auto line = ui::StatusLine::current()) {
      line->postMessage(why);
    }
    return;
  }
  if (first) {
    // Rows of an earlier opening of the screen, if any are left, are not these.
    if (auto list = episodeList_.lock()) list->episodeStates().clearRows(rows_);
    episodes_ = std::move(*episodes);
  } else {
    // Appending leaves the earlier indexes as they were, which the keys and the rows already
    // registered with the states depend on.
    episodes_->reserve(episodes_->size() + episodes->size());
    std::move(episodes->begin(), episodes->end(), std::back_inserter(*episodes_));
  }
  // Keeps the two vectors as long as episodes_ without touching old entries. With parts of 100 and
  // then 50 episodes, rows 0 to 99 keep their keys and rows 100 to 149 start with no key and not
  // joined.
  keys_.resize(episodes_->size(), nullptr);
  joined_.resize(episodes_->size(), false);
  // Set with the last part, so that an empty early part does not claim there is nothing new while
  // more may follow.
  if (last) tableView->setEmptyText({kNothingNewText});
  // A later part leaves the highlight and the scroll where they are.
  if (first)
    tableView->reloadDataFromFirstRow();
  else
    tableView->reloadData();
}

// Returns a view of the stored key, not a copy, and an empty view for a row out of range or
// without a usable media URL. The first call for a row also registers it with the states; later
// calls just read keys_.
std::string_view KQNewEpisodesViewController::keyForRow(std::size_t row) {
  if (!episodes_ || row >= episodes_->size() || !TIDEWELL_ASSERT(row < keys_.size())) return {};
  if (!joined_[row]) {
    // Marked before the attempt, so a row whose URL is missing or does not parse is tried once and
    // not again at each redraw.
    joined_[row] = true;
    auto list = episodeList_.lock();
    const auto& mediaURL = (*episodes_)[row].episode.mediaURL;
    auto url = list && mediaURL ? foundation::URL::URLWithString(*mediaURL) : nullptr;
    if (url) keys_[row] = list->episodeStates().addRow(rows_, *url, row);
  }
  return keys_[row] ? *keys_[row] : std::string_view();
}

void KQNewEpisodesViewController::drawRows(const std::vector<std::size_t>& rows) {
  auto tableView = tableView_.lock();
  if (!tableView || !episodes_) return;
  for (std::size_t row : rows) {
    // A bad index is skipped and the remaining rows are still drawn.
    if (!TIDEWELL_ASSERT(row < episodes_->size())) continue;
    // Only a visible row has a cell.
    auto cell = tableView->cellForRowAtIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
    if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell)) showState(*episodeCell, row);
  }
}

feed::FeedItemRef KQNewEpisodesViewController::feedItemForRow(std::size_t row) const {
  if (!episodes_ || row >= episodes_->size()) return nullptr;
  return EpisodeDetails::itemForIndexedEpisode((*episodes_)[row].episode);
}

std::int64_t KQNewEpisodesViewController::numberOfSectionsInTableView(ui::TableView&) {
  return episodes_ ? 1 : 0;
}

std::int64_t KQNewEpisodesViewController::tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) {
  return episodes_ ? static_cast<std::int64_t>(episodes_->size()) : 0;
}

std::shared_ptr<ui::TableViewCell> KQNewEpisodesViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  // The cell may have served another row, so its title, detail and state are all set below, even
  // when the index path has no episode.
  auto cell = tableView.dequeueReusableCellWithIdentifier(kNewEpisodeCell, indexPath);
  const NewEpisode* row = elementForRow(episodes_, indexPath);
  cell->textLabel()->setText(row ? row->episode.title : std::nullopt);
  std::optional<std::string> detail;
  if (row) {
    detail = row->podcast->title;
    if (row->episode.date) {
      // The separator goes between two parts only: a podcast with an empty title shows the date
      // alone.
      if (!detail->empty()) *detail += ui::screenTakesUTF8() ? kSeparator : kPlainSeparator;
      *detail += row->episode.date->description();
    }
  }
  cell->detailTextLabel()->setText(detail);
  if (auto episodeCell = std::dynamic_pointer_cast<KQEpisodeCell>(cell)) {
    if (row)
      showState(*episodeCell, static_cast<std::size_t>(indexPath.row));
    else
      showState(*episodeCell, keys_.size());
  }
  return cell;
}

void KQNewEpisodesViewController::showState(KQEpisodeCell& cell, std::size_t row) {
  EpisodeStateModel::RowState shown;
  auto list = episodeList_.lock();
  // Asking for the key first joins the row to the states. A non-empty key also means the episode
  // has a media URL that parsed, which is why the optional can be dereferenced below.
  std::string_view key = keyForRow(row);
  if (list && !key.empty()) {
    auto mediaURL = foundation::URL::URLWithString(*(*episodes_)[row].episode.mediaURL);
    if (mediaURL) shown = list->rowStateForKey(key, *mediaURL);
  }
  cell.setProgress(static_cast<float>(shown.progress));
  cell.setState(shown.state);
}

void KQNewEpisodesViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& tableView,
                                                                   const ui::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  auto list = episodeList_.lock();
  auto item = feedItemForRow(static_cast<std::size_t>(indexPath.row));
  if (!list || !item) return;
  // Passes the row's key along with the item; it is empty when the episode has no usable media
  // URL.
  list->tapEpisodeWithFeedItem(item, keyForRow(static_cast<std::size_t>(indexPath.row)));
}

std::optional<std::size_t> KQNewEpisodesViewController::highlightedRow() const {
  auto tableView = tableView_.lock();
  auto indexPath = tableView ? tableView->highlightedIndexPath() : std::nullopt;
  // The highlight is checked against the rows, so callers can index episodes_ with the result
  // directly.
  if (!indexPath || !elementForRow(episodes_, *indexPath)) return std::nullopt;
  return static_cast<std::size_t>(indexPath->row);
}

void KQNewEpisodesViewController::playHighlighted() {
  auto list = episodeList_.lock();
  auto row = highlightedRow();
  if (list && row) list->playEpisodeWithFeedItem(feedItemForRow(*row));
}

void KQNewEpisodesViewController::showDetailsOfHighlighted() {
  auto list = episodeList_.lock();
  auto row = highlightedRow();
  // Stops a second press from presenting another details screen while one is already up.
  if (!list || !row || presentedViewController()) return;
  auto tableView = tableView_.lock();
  // The table exists here, since highlightedRow found a row in it. The cell is null when the
  // highlighted row is scrolled out of sight, and that null is passed on to detailsForEpisode.
  auto cell = std::dynamic_pointer_cast<KQEpisodeCell>(
      tableView->cellForRowAtIndexPath(ui::IndexPath{static_cast<std::int64_t>(*row), 0}));
  // The description and content come from the kept copy of the episode's own podcast.
  const NewEpisode& episode = (*episodes_)[*row];
  // Without a feed URL that parses, the details fall back to what the row itself holds, with no
  // source.
  auto feedURL = episode.podcast ? foundation::URL::URLWithString(episode.podcast->feedURL) : nullptr;
  auto known = feedItemForRow(*row);
  auto shown = feedURL ? EpisodeDetails::load(*feedURL, episode.episode)
                       : EpisodeDetails{known, nullptr, EpisodeDetails::Source::none};
  auto details = list->detailsForEpisode(shown, cell.get());
  presentViewControllerAnimated(ui::NavigationController::create(details), true, nullptr);
}

void KQNewEpisodesViewController::close() {
  dismissViewControllerAnimated(true, nullptr);
}
