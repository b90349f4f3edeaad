// The toolkit's demonstration program: a navigation bar with a Search button over a table of
// 200 two-line rows with light green progress bars; Enter or a click taps a row (the title says
// which); / or s opens a search screen that filters the rows as you type; h shows the progress
// overlay for a moment, b shows it and holds the main thread for five seconds the way a feed
// load does; q quits. Row 2's title carries escape sequences, shown inert; row 4's a joined
// emoji. With TIDEWELL_UIDEMO_EVENTS set to a file, the life-cycle callbacks are appended to it,
// one per line.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ProgressCell.h"
#include "foundation/Dispatch.h"
#include "foundation/Posix.h"
#include "ui/Application.h"
#include "ui/BarButtonItem.h"
#include "ui/InterfaceDefinition.h"
#include "ui/NavigationController.h"
#include "ui/ProgressHUD.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

// Opens the file anew on each call and appends, so successive events keep their order and earlier
// contents survive. With the variable unset or empty, or when the file can't be opened, the call
// does nothing.
void recordEvent(const std::string& name) {
  const char* path = std::getenv("TIDEWELL_UIDEMO_EVENTS");
  if (!path || !*path) return;
  foundation::FileDescriptor fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line = name + "\n";
  // A failed or short write is ignored, because the log must not disturb the demo; the unused
  // variable takes up the result that some C libraries warn about discarding.
  [[maybe_unused]] auto n = ::write(fd.get(), line.data(), line.size());
}

// Records "overlay gone" once the overlay's fade has ended and keys reach the screens again.
void recordWhenOverlayGone() {
  // Polls by queueing itself again every 20 ms instead of looping, which leaves the main thread
  // free between checks. Each call returns once the next is queued, so the stack does not grow
  // however long the overlay stays.
  foundation::MainQueue::shared().asyncAfter(std::chrono::milliseconds(20), [] {
    if (ui::ProgressHUD::isVisible())
      recordWhenOverlayGone();
    else
      recordEvent("overlay gone");
  });
}

// Builds the same 200 names on every call, so the list and the search agree, and the index equals
// the number in the name. The title for row 2 is split before "done" because a hex escape takes in
// every hex digit that follows, and "d" is one.
std::vector<std::string> episodeNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i)
    names.push_back("Episode " + std::to_string(i));
  // A hostile title, as a feed could send: retitle the window, clear the screen, reverse the line.
  names[2] +=
      " \x1b]2;pwn\x07\x1b[2J\xE2\x80\xAE"
      "done";
  // A joined emoji: one picture, two columns.
  names[4] += " \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family";
  return names;
}

// Typing drives this screen: each text change rebuilds the results and reloads the table, which
// then asks this object for its counts and cells.
class SearchController : public ui::ViewController,
                         public ui::TableViewDataSource,
                         public ui::TableViewDelegate,
                         public ui::SearchBarDelegate {
 public:
  void loadView() override {
    auto root = ui::View::create(ui::Rect(0, 0, 80, 23));
    auto bar = ui::SearchBar::create(ui::Rect(0, 0, 80, 1));
    bar->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
    bar->setPlaceholder(std::string("Episode name"));
    auto table = ui::TableView::create(ui::Rect(0, 1, 80, 22));
    table->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
    // The identifier must match the one used when dequeuing a cell below.
    table->registerClass<ui::TableViewCell>("SearchCell", ui::TableViewCellStyle::subtitle);
    root->addSubview(bar);
    root->addSubview(table);
    // Only weak references are kept; the view hierarchy under the root owns the bar and the table.
    searchBar_ = bar;
    tableView_ = table;
    setView(root);
  }
  // Both weak references are used without a check, so loadView must have run and its root must
  // still be held by this controller.
  void viewDidLoad() override {
    auto self = sharedSelf<SearchController>();
    searchBar_.lock()->setDelegate(self);
    tableView_.lock()->setDataSource(self);
    tableView_.lock()->setDelegate(self);
  }
  void viewDidAppear(bool animated) override {
    ui::ViewController::viewDidAppear(animated);
    if (auto bar = searchBar_.lock()) bar->becomeFirstResponder();
  }
  // Before the first text change there are no sections at all; a search without matches gives one
  // section with no rows.
  std::int64_t numberOfSectionsInTableView(ui::TableView&) override { return results_ ? 1 : 0; }
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) override {
    return results_ ? static_cast<std::int64_t>(results_->size()) : 0;
  }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    auto cell = table.dequeueReusableCellWithIdentifier("SearchCell", indexPath);
    // Reading the results unchecked relies on the counts above: no row is reported until a list
    // exists.
    cell->textLabel()->setText((*results_)[static_cast<std::size_t>(indexPath.row)]);
    cell->detailTextLabel()->setText(std::string("Demo Author"));
    return cell;
  }
  // The choice only closes the screen; it is not passed back to the list.
  void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override {
    table.deselectRowAtIndexPath(indexPath, true);
    dismissViewControllerAnimated(true, nullptr);
  }
  void scrollViewDidScroll(ui::ScrollView&) override {
    auto bar = searchBar_.lock();
    if (bar && bar->isFirstResponder()) bar->resignFirstResponder();
  }
  // Matches case-sensitively anywhere in the name: "Episode 19" finds 19 and 190 to 199, eleven
  // rows. Empty text matches all 200, while absent text matches none.
  void searchBarTextDidChange(ui::SearchBar&, const std::optional<std::string>& text) override {
    ++changes_;
    setTitle("Search (" + std::to_string(changes_) + " changes)");
    results_.emplace();
    for (const auto& name : episodeNames())
      if (text && name.find(*text) != std::string::npos) results_->push_back(name);
    // Must follow the filtering, since the table reads its counts and cells from the new results.
    if (auto table = tableView_.lock()) table->reloadData();
  }
  void cancel(const std::shared_ptr<foundation::Object>&) { dismissViewControllerAnimated(true, nullptr); }

 private:
  std::weak_ptr<ui::SearchBar> searchBar_;
  std::weak_ptr<ui::TableView> tableView_;
  // Unset until the first text change, which is distinct from an empty list.
  std::optional<std::vector<std::string>> results_;
  int changes_ = 0;
};

class ListController : public ui::ViewController,
                       public ui::TableViewDataSource,
                       public ui::TableViewDelegate {
 public:
  std::weak_ptr<ui::TableView> tableView;

  // The table reference must be set before this runs, or the cell class is never registered and
  // dequeuing "EpisodeCell" has nothing to build from.
  void viewDidLoad() override {
    if (auto table = tableView.lock()) table->registerClass<uidemo::ProgressCell>("EpisodeCell");
    names_ = episodeNames();
    setTitle(std::string("Tidewell demo"));
  }
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) override {
    return static_cast<std::int64_t>(names_.size());
  }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    // The cast is unchecked and holds because "EpisodeCell" is registered for ProgressCell; change
    // the two together.
    auto cell = std::static_pointer_cast<uidemo::ProgressCell>(
        table.dequeueReusableCellWithIdentifier("EpisodeCell", indexPath));
    std::size_t i = static_cast<std::size_t>(indexPath.row);
    cell->textLabel()->setText(names_[i]);
    // The remainder keeps the day between 1 and 28: row 27 shows 28 and row 28 starts again at 1.
    cell->detailTextLabel()->setText("2026-12-" + std::to_string(1 + i % 28) + " 06:00:00 +0000");
    // Fills cycle through 0, 0.25, 0.5, 0.75 and 1, so row 7 gives 2 / 4 = 0.5. It is set for
    // every row because a reused cell still has its former width.
    cell->setProgress(static_cast<float>(i % 5) / 4.0f);
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override {
    table.deselectRowAtIndexPath(indexPath, true);
    setTitle("Tapped " + names_[static_cast<std::size_t>(indexPath.row)]);
  }
  bool keyPressed(const ui::KeyEvent& event) override {
    if (event.isCharacter('h')) {
      ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
      // Returns at once and leaves the main thread running while the overlay shows, unlike the "b"
      // key below.
      foundation::MainQueue::shared().asyncAfter(std::chrono::milliseconds(800),
                                                 [] { ui::ProgressHUD::dismiss(); });
      return true;
    }
    if (event.isCharacter('b')) {
      // What a feed load does: the overlay is drawn, then the main thread is held.
      ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
      recordEvent("holding");
      // Nothing queued on the main thread can run during this sleep; the events on either side
      // mark its span in the log.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      recordEvent("held");
      ui::ProgressHUD::dismiss();
      recordWhenOverlayGone();
      return true;
    }
    return ui::ViewController::keyPressed(event);
  }
  // A new controller each time means the results and the change count start afresh. The navigation
  // controller around it supplies the bar for the title and Cancel.
  void presentSearch(const std::shared_ptr<foundation::Object>&) {
    auto search = std::make_shared<SearchController>();
    search->setTitle(std::string("Search"));
    search->navigationItem().setLeftBarButtonItem(
        ui::BarButtonItem::create("Cancel", search, &SearchController::cancel));
    presentViewControllerAnimated(ui::NavigationController::create(search), true, nullptr);
  }

 private:
  std::vector<std::string> names_;
};

class DemoDelegate : public ui::Responder, public ui::ApplicationDelegate {
 public:
  bool applicationDidFinishLaunchingWithOptions(ui::Application&, const foundation::Record&) override {
    recordEvent("didFinishLaunching");
    return true;
  }
  void applicationWillResignActive(ui::Application&) override { recordEvent("willResignActive"); }
  void applicationDidEnterBackground(ui::Application&) override { recordEvent("didEnterBackground"); }
  void applicationWillEnterForeground(ui::Application&) override { recordEvent("willEnterForeground"); }
  void applicationDidBecomeActive(ui::Application&) override { recordEvent("didBecomeActive"); }
  void applicationWillTerminate(ui::Application&) override { recordEvent("willTerminate"); }
  void applicationHandleEventsForBackgroundURLSession(ui::Application&, const std::string& identifier,
                                                      std::function<void()> completionHandler) override {
    recordEvent("handleEvents " + identifier);
    // Called immediately, as the demo has no session work to finish first.
    completionHandler();
  }
  void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }

 private:
  std::shared_ptr<ui::Window> window_;
};

// The table itself is the list controller's view, so that controller needs no loadView. Its table
// reference is filled in before the window receives the controller.
std::shared_ptr<ui::Window> loadInterface(ui::Application&) {
  auto list = std::make_shared<ListController>();
  auto table = ui::TableView::create();
  list->setView(table);
  list->tableView = table;
  table->setDataSource(list);
  table->setDelegate(list);
  list->navigationItem().setRightBarButtonItem(
      ui::BarButtonItem::create("Search", list, &ListController::presentSearch));
  auto window = ui::Window::create();
  window->setRootViewController(ui::NavigationController::create(list));
  return window;
}

// Initializing this constant registers the loader before main starts the application.
const bool registered = ui::InterfaceDefinition::registerLoader(loadInterface);

}  // namespace

int main(int argc, char* argv[]) {
  (void)registered;
  // The delegate is given by class name, not as an object, so the toolkit creates it.
  return ui::UIApplicationMain(argc, argv, nullptr, ui::NSStringFromClass<DemoDelegate>());
}
