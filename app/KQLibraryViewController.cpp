/*
 * Lists the followed podcasts in a table and turns keys into requests to the library model. rows_
 * is a sorted copy of the model's podcasts; the table's cells, the highlighted podcast and the
 * failure prompt are all read from it. A change in the model comes back through
 * libraryModelDidChange, which rebuilds the rows, puts the highlight back by identifier and then
 * renews the prompt. Pointers into rows_ last until the next rebuild, so an action that dismisses
 * the screen or waits for an answer copies the podcast first. Answers arrive in closures that hold
 * the controller weakly and do nothing once it is gone.
 */
#include "KQLibraryViewController.h"

#include <algorithm>

#include "AppShared.h"
#include "KQStatusText.h"
#include "KQViewController.h"
#include "foundation/Dispatch.h"
#include "ui/Color.h"
#include "ui/Event.h"
#include "ui/Glyph.h"
#include "ui/Label.h"
#include "ui/StatusLine.h"
#include "ui/TableViewCell.h"
#include "ui/TextLayout.h"

namespace {

// The table registers the cell class and dequeues cells under this one identifier, so both uses
// have to agree.
constexpr const char* kPodcastCell = "PodcastCell";
const ui::Color kFailedColor = ui::Color::colorWithRedGreenBlueAlpha(0.70f, 0.0f, 0.0f, 1.0f);

// A podcast's row: the title (marked when current) with its new count at the right of the first
// line, the author and the latest episode's day on the second, with the state at its right.
class KQPodcastCell : public ui::TableViewCell {
 public:
  // The style asked for is ignored: the second line is needed for the author, the day and the
  // state.
  KQPodcastCell(ui::TableViewCellStyle, const std::optional<std::string>& reuseIdentifier)
      : ui::TableViewCell(ui::TableViewCellStyle::subtitle, reuseIdentifier) {
    for (auto* label : {&newLabel_, &stateLabel_}) {
      *label = ui::Label::create();
      (*label)->setBackgroundColor(ui::Color::clearColor());
      (*label)->setTextAlignment(ui::TextAlignment::right);
      contentView()->addSubview(*label);
    }
    newLabel_->setAttributes(ui::kAttributeBold);
    layoutSubviews();
  }

  // Sets every text, colour and attribute on each call, because a reused cell still holds those of
  // the podcast it showed before.
  void show(const std::string& title, bool current, const std::string& detail, std::int64_t newCount,
            const std::optional<std::string>& state, bool failed) {
    // The mark and the blanks that replace it are both a character and a space or two spaces, and
    // the detail is indented by two as well, so the texts of both lines start in the same column.
    std::string mark = current ? std::string(ui::glyph("\xE2\x97\x8F ", "* ")) : std::string("  ");
    textLabel()->setText(mark + title);
    detailTextLabel()->setText("  " + detail);
    newLabel_->setText(newCount > 0 ? std::optional<std::string>(std::to_string(newCount) + " new")
                                    : std::nullopt);
    stateLabel_->setText(state);
    stateLabel_->setTextColor(failed ? kFailedColor : ui::Color::blackColor());
    stateLabel_->setAttributes(failed ? ui::kAttributeBold : ui::kAttributeNone);
    // Comes after the texts are set, since the widths of the right labels are measured from them.
    layoutSubviews();
    setNeedsDisplay();
  }

  const std::shared_ptr<ui::Label>& newLabel() const { return newLabel_; }
  const std::shared_ptr<ui::Label>& stateLabel() const { return stateLabel_; }

  void layoutSubviews() override {
    // The fit below narrows the left labels in place and relies on this call to lay them out
    // first; without it, repeated layouts would cut them further each time.
    ui::TableViewCell::layoutSubviews();
    if (!newLabel_) return;
    // Each line's right text keeps its whole width and a column apart; the text before it is cut.
    auto fit = [](const std::shared_ptr<ui::Label>& left, const std::shared_ptr<ui::Label>& right) {
      ui::Rect frame = left->frame();
      int width = right->text() ? ui::TextLayout::displayWidth(*right->text()) : 0;
      // In a line of 40 columns "3 new" takes the last 5, one column stays free and the title gets
      // 34. A right text of 50 columns is held to 40, which leaves no gap and a left width of 0.
      width = std::min(width, static_cast<int>(frame.size.width));
      double gap = width > 0 && frame.size.width > width ? 1 : 0;
      right->setFrame(ui::Rect(frame.origin.x + frame.size.width - width, frame.origin.y, width, 1));
      frame.size.width = std::max(0.0, frame.size.width - width - gap);
      left->setFrame(frame);
    };
    fit(textLabel(), newLabel_);
    fit(detailTextLabel(), stateLabel_);
  }

 private:
  std::shared_ptr<ui::Label> newLabel_;
  std::shared_ptr<ui::Label> stateLabel_;
};

// A podcast without a title goes by its feed URL, so rows, questions and messages have a name to
// show.
std::string podcastName(const FollowedPodcast& podcast) {
  std::string title = podcast.title();
  return title.empty() ? podcast.feedURL : title;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string refreshProgressText(const LibraryRefreshState& state) {
  return "Refreshing " + std::to_string(state.done) + "/" + std::to_string(state.total);
}

// A failure of the refresh as a whole replaces the counts, while single podcasts that failed are
// added to them: 5 done and 2 failed reads "Refreshed 5 podcasts, 2 failed".
std::string refreshEndText(const LibraryRefreshState& state) {
  if (state.failure) return "Refresh stopped: " + *state.failure;
  std::string text = "Refreshed " + plural(state.done, "podcast", "podcasts");
  if (state.failed > 0) text += ", " + std::to_string(state.failed) + " failed";
  return text;
}

std::string shortLocalDayText(foundation::Date date) {
  // The same words as the status line's dates, without the time of day (" 15:02").
  std::string text = shortLocalDateText(date);
  // The last word is dropped if it holds a colon, as " 15:02" does. A text whose last word has
  // none, such as a year, stays whole.
  auto space = text.rfind(' ');
  if (space != std::string::npos && text.find(':', space) != std::string::npos) text.erase(space);
  return text;
}

// The current podcast is kept as a library key and not as the URL's text, because isCurrent
// compares keys. With no URL, or one that does not parse, the key stays empty and no row is
// marked.
std::shared_ptr<KQLibraryViewController> KQLibraryViewController::create(
    std::shared_ptr<LibraryModel> model, std::optional<std::string> currentFeedURL) {
  auto controller = std::make_shared<KQLibraryViewController>();
  controller->model_ = std::move(model);
  if (auto url = currentFeedURL ? foundation::URL::URLWithString(*currentFeedURL) : nullptr)
    controller->currentKey_ = Library::keyForFeedURL(*url);
  controller->setTitle("Library");
  return controller;
}

// observing_ is set in viewDidLoad, so a controller whose view never loaded has nothing to take
// back.
KQLibraryViewController::~KQLibraryViewController() {
  if (observing_ && model_) model_->removeObserver(this);
}

void KQLibraryViewController::loadView() {
  auto tableView = ui::TableView::create(ui::Rect(0, 0, 80, 24));
  tableView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  tableView->registerClass<KQPodcastCell>(kPodcastCell);
  // The controller holds the table through its view, so the table gets weak references back;
  // strong ones would keep both alive.
  tableView->setDataSource(weakSelf<KQLibraryViewController>());
  tableView->setDelegate(weakSelf<KQLibraryViewController>());
  tableView_ = tableView;
  setView(tableView);
}

void KQLibraryViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  // Wraps a method in a handler that does nothing once the controller is gone. The get() is needed
  // because shared_ptr has no ->* operator.
  auto on = [this](void (KQLibraryViewController::*action)()) {
    return [weak = weakSelf<KQLibraryViewController>(), action] {
      if (auto self = weak.lock()) (self.get()->*action)();
    };
  };
  // Enter (and a click) reaches the table, which taps its highlighted row.
  for (auto key : {ui::KeyEvent::named(ui::Key::right), ui::KeyEvent::character("l")})
    addKeyCommand(key, on(&KQLibraryViewController::openHighlighted));
  // The case of a letter counts from here on: "r" refreshes the highlighted podcast, "R" all of
  // them.
  addKeyCommand(ui::KeyEvent::named(ui::Key::escape), on(&KQLibraryViewController::close));
  addKeyCommand(ui::KeyEvent::character("D"), on(&KQLibraryViewController::unfollowHighlighted));
  addKeyCommand(ui::KeyEvent::character("r"), on(&KQLibraryViewController::refreshHighlighted));
  addKeyCommand(ui::KeyEvent::character("R"), on(&KQLibraryViewController::refreshAll));
  addKeyCommand(ui::KeyEvent::character("a"), on(&KQLibraryViewController::askForFeedURL));
  for (auto key : {ui::KeyEvent::character("/"), ui::KeyEvent::character("s")})
    addKeyCommand(key, [weak = weakSelf<KQLibraryViewController>()] {
      // searchAction_ can be empty, and the key then does nothing; calling an empty std::function
      // would throw.
      if (auto self = weak.lock(); self && self->searchAction_) self->searchAction_();
    });
  navigationItem().setKeyHints({{"Enter", "Open", ui::KeyHintImportance::essential},
                                {"a", "Add URL", ui::KeyHintImportance::optional},
                                {"D", "Unfollow", ui::KeyHintImportance::rare},
                                {"r", "Refresh", ui::KeyHintImportance::optional},
                                {"R", "Refresh all", ui::KeyHintImportance::rare},
                                {"/", "Search", ui::KeyHintImportance::optional},
                                {"Esc", "Back", ui::KeyHintImportance::essential},
                                {"?", "Help", ui::KeyHintImportance::essential}});
  if (model_) {
    // Observing starts before the reload, so that a change the reload reports is not missed.
    model_->addObserver(weakSelf<KQLibraryViewController>());
    observing_ = true;
    // Another process (a cron refresh, a second Tidewell) may have changed it since.
    model_->reload();
  }
  // Runs whether or not the reload reported a change, so that podcasts the model already had are
  // shown too. The highlight can be set after this, and the prompt last, since it depends on the
  // highlighted row.
  updateRows();
  if (auto tableView = tableView_.lock()) tableView->reloadDataFromFirstRow();
  // The screen opens on the current podcast's row.
  for (std::size_t row = 0; row < rows_.size(); ++row)
    if (isCurrent(rows_[row]))
      if (auto tableView = tableView_.lock())
        tableView->setHighlightedIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
  updatePrompt();
}

// The feed URL goes through the same key function as the current one in create(), so two spellings
// that share a key count as the same podcast.
bool KQLibraryViewController::isCurrent(const FollowedPodcast& podcast) const {
  if (!currentKey_) return false;
  auto url = foundation::URL::URLWithString(podcast.feedURL);
  return url && Library::keyForFeedURL(*url) == *currentKey_;
}

void KQLibraryViewController::updateRows() {
  std::optional<std::int64_t> highlighted;
  // Read before rows_ is replaced, because the pointer leads into rows_ and the assignment below
  // ends its life. The identifier is copied out and still finds the podcast after the sort.
  if (const FollowedPodcast* podcast = highlightedPodcast()) highlighted = podcast->identifier;
  rows_ = model_ ? model_->podcasts() : std::vector<FollowedPodcast>{};
  // Newest latest episode first; a podcast without one (never loaded) last, in the order followed.
  std::stable_sort(rows_.begin(), rows_.end(), [](const FollowedPodcast& a, const FollowedPodcast& b) {
    // The operands are swapped to put later dates first. Two podcasts without a date compare as
    // equal and the sort is stable, so they keep the model's order: 3 May, none, 5 May becomes 5
    // May, 3 May, none.
    if (a.latestEpisodeDate && b.latestEpisodeDate) return *b.latestEpisodeDate < *a.latestEpisodeDate;
    return a.latestEpisodeDate.has_value() && !b.latestEpisodeDate.has_value();
  });
  auto tableView = tableView_.lock();
  // rows_ is up to date even when there is no table to show it.
  if (!tableView) return;
  // The text stays empty until the model has loaded, so a library still to be read is not reported
  // as one without podcasts.
  std::vector<std::string> empty;
  if (rows_.empty() && model_ && model_->isLoaded())
    empty = model_->failure()
                ? std::vector<std::string>{"Could not read the library: " + *model_->failure()}
                : std::vector<std::string>{"No podcasts followed yet", "/ searches, a follows by URL"};
  tableView->setEmptyText(std::move(empty));
  tableView->reloadData();
  // The highlight stays on its podcast when a refresh moves it.
  if (highlighted)
    for (std::size_t row = 0; row < rows_.size(); ++row)
      if (rows_[row].identifier == *highlighted)
        tableView->setHighlightedIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
}

// The pointer is valid until updateRows replaces rows_. The range check matters because the table
// can still hold a highlight from a longer list; null also stands for no table and no highlight.
const FollowedPodcast* KQLibraryViewController::highlightedPodcast() const {
  auto tableView = tableView_.lock();
  auto indexPath = tableView ? tableView->highlightedIndexPath() : std::nullopt;
  if (!indexPath || indexPath->row < 0 || static_cast<std::size_t>(indexPath->row) >= rows_.size())
    return nullptr;
  return &rows_[static_cast<std::size_t>(indexPath->row)];
}

// Shows why the highlighted podcast's last refresh failed, and hides it while a new refresh of
// that podcast runs.
void KQLibraryViewController::updatePrompt() {
  std::optional<std::string> prompt;
  const FollowedPodcast* podcast = highlightedPodcast();
  if (podcast && podcast->lastFailure && !(model_ && model_->isRefreshing(podcast->identifier)))
    prompt = "Refresh of '" + podcastName(*podcast) + "' failed: " + *podcast->lastFailure;
  // This runs on every scroll, so an unchanged prompt ends here without a redraw.
  if (prompt == navigationItem().prompt()) return;
  navigationItem().setPrompt(prompt);
  if (isViewLoaded()) view()->setNeedsDisplay();
}

void KQLibraryViewController::scrollViewDidScroll(ui::ScrollView&) {
  // A move of the highlight is a scroll.
  updatePrompt();
}

void KQLibraryViewController::libraryModelDidChange(LibraryModel&) {
  // The rows come first, because the prompt is worked out from the highlighted row in them.
  updateRows();
  updatePrompt();
}

std::int64_t KQLibraryViewController::numberOfSectionsInTableView(ui::TableView&) {
  return 1;
}

std::int64_t KQLibraryViewController::tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) {
  // The count and the cells both come from rows_, so a change to rows_ has to be followed by a
  // reload, as in updateRows.
  return static_cast<std::int64_t>(rows_.size());
}

std::shared_ptr<ui::TableViewCell> KQLibraryViewController::tableViewCellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  auto cell = tableView.dequeueReusableCellWithIdentifier(kPodcastCell, indexPath);
  auto podcastCell = std::dynamic_pointer_cast<KQPodcastCell>(cell);
  // A cell of another class is returned as it is, since show() exists on KQPodcastCell alone.
  if (!podcastCell) return cell;
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= rows_.size()) {
    // A row past the end of rows_ gets a blank cell and not the texts left from its last use.
    podcastCell->show("", false, "", 0, std::nullopt, false);
    return cell;
  }
  const FollowedPodcast& podcast = rows_[static_cast<std::size_t>(indexPath.row)];
  // Author and day are joined by two spaces, which are left out when there is no author.
  std::string detail = podcast.author().value_or("");
  if (podcast.latestEpisodeDate)
    detail += (detail.empty() ? "" : "  ") + shortLocalDayText(*podcast.latestEpisodeDate);
  std::optional<std::string> state;
  bool failed = false;
  // A running refresh comes before an earlier failure, so the row does not say "failed" while it
  // is being tried again. updatePrompt follows the same rule.
  if (model_ && model_->isRefreshing(podcast.identifier)) {
    state = "refreshing";
  } else if (podcast.lastFailure) {
    state = "failed";
    failed = true;
  }
  podcastCell->show(podcastName(podcast), isCurrent(podcast), detail, podcast.newCount, state, failed);
  return cell;
}

void KQLibraryViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& tableView,
                                                               const ui::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  // openHighlighted works from the highlight, so it has to be on the tapped row first. Enter, a
  // click and the keys Right and l then share one path.
  tableView.setHighlightedIndexPath(indexPath);
  openHighlighted();
}

void KQLibraryViewController::openHighlighted() {
  const FollowedPodcast* podcast = highlightedPodcast();
  if (!podcast || !model_) return;
  // A copy, because makeCurrent may change the model, and the rebuild that follows would leave
  // `podcast` pointing at freed rows.
  FollowedPodcast chosen = *podcast;
  // Back to the list first, so that its load's overlay shows over the list, as after a search.
  dismissViewControllerAnimated(true, nullptr);
  model_->makeCurrent(chosen);
}

void KQLibraryViewController::close() {
  dismissViewControllerAnimated(true, nullptr);
}

// With no status line on the screen the message is dropped.
void KQLibraryViewController::showStatus(const std::string& text, bool failure) {
  if (auto line = ui::StatusLine::current())
    line->postMessage(text, failure ? ui::StatusMessageKind::failure : ui::StatusMessageKind::information);
}

void KQLibraryViewController::unfollowHighlighted() {
  const FollowedPodcast* highlighted = highlightedPodcast();
  auto line = ui::StatusLine::current();
  // Without a status line there is no way to ask, so nothing is unfollowed.
  if (!highlighted || !model_ || !line) return;
  // The podcast of the question, whatever the rows do meanwhile.
  FollowedPodcast podcast = *highlighted;
  line->ask(
      "Unfollow '" + podcastName(podcast) + "'? Downloaded episodes are kept.",
      [weak = weakSelf<KQLibraryViewController>(), podcast] {
        // The question can outlive the screen; a yes that comes after it is gone unfollows
        // nothing.
        auto self = weak.lock();
        if (!self || !self->model_) return;
        self->model_->unfollow(
            podcast, [weak, name = podcastName(podcast)](const foundation::ErrorRef& error) {
              auto self = weak.lock();
              if (!self) return;
              if (error)
                self->showStatus("Could not unfollow '" + name + "': " + plainReasonForError(error), true);
              else
                self->showStatus("Unfollowed '" + name + "'", false);
            });
      },
      [] {});
}

void KQLibraryViewController::refreshHighlighted() {
  const FollowedPodcast* podcast = highlightedPodcast();
  if (!podcast || !model_) return;
  // The model gets the identifier alone; the row shows "refreshing" when it is next drawn while
  // isRefreshing says so.
  model_->refresh(podcast->identifier);
}

void KQLibraryViewController::refreshAll() {
  if (!model_) return;
  // Before the first read (a library another program holds) no rows is no empty library: the
  // model starts the refresh once the read is there.
  if (model_->isLoaded() && model_->podcasts().empty()) {
    // Says why nothing happens and names the keys that add a podcast.
    showStatus("No podcasts to refresh: / searches, a follows by URL", false);
    return;
  }
  model_->refreshAll();
}

// Asks for a URL, checks it and has the model follow it. Each later step locks the controller
// again, since the screen can close between the question, the load and its outcome.
void KQLibraryViewController::askForFeedURL() {
  auto line = ui::StatusLine::current();
  if (!line || !model_) return;
  line->askText(
      "Feed URL:",
      [weak = weakSelf<KQLibraryViewController>()](const std::string& answer) {
        auto self = weak.lock();
        if (!self || !self->model_) return;
        std::string text = answer;
        // Trims blanks and tabs: for "  ab " first is 2 and last is 3, so two characters are kept
        // from index 2. If nothing else was typed, first is npos and the answer is dropped without
        // a message.
        auto first = text.find_first_not_of(" \t");
        auto last = text.find_last_not_of(" \t");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        if (text.empty()) return;
        auto url = foundation::URL::URLWithString(text);
        if (!url || !isUsableFeedURL(*url)) {
          self->showStatus("Not a feed URL (http, https or feed:): " + text, true);
          return;
        }
        // Posted before the load starts, so that a quick outcome is not covered by this message.
        self->showStatus("Loading " + url->absoluteString() + " \u2026", false);
        // The URL's text is copied into the closure for the failure message, which may come long
        // after this handler has returned.
        self->model_->followURL(*url, [weak, shown = url->absoluteString()](
                                          const foundation::Result<LibraryFollowOutcome>& outcome) {
          auto self = weak.lock();
          if (!self) return;
          if (!outcome) {
            self->showStatus("Could not follow " + shown + ": " + plainReasonForError(outcome.error()), true);
            return;
          }
          // An existing podcast takes this path too: the message differs, but the highlight still
          // moves to its row. If rows_ does not hold the podcast yet, the loop finds nothing and
          // the highlight stays.
          std::string name = podcastName(outcome->podcast);
          self->showStatus(outcome->isNew ? "Following '" + name + "'" : "Already following '" + name + "'",
                           false);
          // The highlight goes to the podcast just followed.
          for (std::size_t row = 0; row < self->rows_.size(); ++row)
            if (self->rows_[row].identifier == outcome->podcast.identifier)
              if (auto tableView = self->tableView_.lock())
                tableView->setHighlightedIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
          // The highlight may have moved to another podcast, so the prompt of the one before has
          // to go.
          self->updatePrompt();
        });
      },
      [] {});
}
