#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UITestSupport.h"
#include "ui/BarButtonItem.h"
#include "ui/NavigationController.h"
#include "ui/ProgressHUD.h"
#include "ui/SearchBar.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

// A search screen built the way the application builds its own: a bar, a table under it, a
// Cancel button, and a controller that is the delegate of both.
class SearchScreen : public ui::ViewController,
                     public ui::TableViewDataSource,
                     public ui::TableViewDelegate,
                     public ui::SearchBarDelegate {
 public:
  // Weak, because the view tree owns both views; the screen only looks them up and must be ready
  // to find them gone.
  std::weak_ptr<ui::SearchBar> searchBar;
  std::weak_ptr<ui::TableView> tableView;
  std::vector<std::optional<std::string>> changes;
  std::vector<std::string> events;
  // No value means no search yet and gives no section at all; an empty list gives one section
  // without rows.
  std::optional<std::vector<std::string>> results;

  void loadView() override {
    auto root = ui::View::create(ui::Rect(0, 0, 40, 7));
    auto bar = ui::SearchBar::create(ui::Rect(0, 0, 40, 1));
    bar->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
    bar->setPlaceholder(std::string("Podcast name"));
    // The bar takes row 0 of the 40 by 7 root and the table rows 1 to 6. Both stretch in width,
    // but only the table in height, so the bar stays one row tall.
    auto table = ui::TableView::create(ui::Rect(0, 1, 40, 6));
    table->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
    // The name must match the one used when a cell is dequeued below. The subtitle style provides
    // the second label that is filled there.
    table->registerClass<ui::TableViewCell>("SearchCell", ui::TableViewCellStyle::subtitle);
    root->addSubview(bar);
    root->addSubview(table);
    searchBar = bar;
    tableView = table;
    setView(root);
  }
  void viewDidLoad() override {
    events.push_back("viewDidLoad");
    // Needs the screen to be held by a shared_ptr, as presentSearch does; a screen on the stack
    // could not hand itself out as delegate.
    auto self = sharedSelf<SearchScreen>();
    searchBar.lock()->setDelegate(self);
    tableView.lock()->setDataSource(self);
    tableView.lock()->setDelegate(self);
  }
  void viewWillAppear(bool) override { events.push_back("viewWillAppear"); }
  void viewDidAppear(bool animated) override {
    ui::ViewController::viewDidAppear(animated);
    events.push_back("viewDidAppear");
    // Done on appearing and not on loading, when the view is not on the screen yet.
    searchBar.lock()->becomeFirstResponder();
  }
  void viewDidDisappear(bool) override { events.push_back("viewDidDisappear"); }

  std::int64_t numberOfSectionsInTableView(ui::TableView&) override { return results ? 1 : 0; }
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) override {
    return results ? static_cast<std::int64_t>(results->size()) : 0;
  }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    auto cell = table.dequeueReusableCellWithIdentifier("SearchCell", indexPath);
    // The row is not checked here: it is valid because the row count comes from the same list. A
    // test that changes results must therefore reload the table.
    cell->textLabel()->setText((*results)[static_cast<std::size_t>(indexPath.row)]);
    cell->detailTextLabel()->setText(std::string("Author"));
    return cell;
  }
  void scrollViewDidScroll(ui::ScrollView&) override {
    auto bar = searchBar.lock();
    // Moving through the results ends typing, so later letters no longer go into the bar. The bar
    // may already be gone when a scroll is reported.
    if (bar && bar->isFirstResponder()) bar->resignFirstResponder();
  }
  void searchBarTextDidChange(ui::SearchBar&, const std::optional<std::string>& text) override {
    changes.push_back(text);
  }
  void cancel(const std::shared_ptr<foundation::Object>&) {
    events.push_back("cancel");
    // The search controller asks for its own dismissal although root presented the navigation
    // controller around it; the request has to find its way to that presentation.
    dismissViewControllerAnimated(true, nullptr);
  }
};

class ControllerTest : public UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    root = ui::ViewController::create();
    root->setTitle(std::string("Episodes"));
    nav = ui::NavigationController::create(root);
    window = ui::Window::create();
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
  }
  // Presents the search screen the way the application's Search button does.
  void presentSearch() {
    search = std::make_shared<SearchScreen>();
    search->setTitle(std::string("Search"));
    // The button acts on the search controller but is shown by the navigation bar, so it is set
    // before the controller is wrapped and presented.
    search->navigationItem().setLeftBarButtonItem(
        ui::BarButtonItem::create("Cancel", search, &SearchScreen::cancel));
    searchNav = ui::NavigationController::create(search);
    root->presentViewControllerAnimated(searchNav, true, nullptr);
    settle();
  }

  std::shared_ptr<ui::ViewController> root;
  std::shared_ptr<ui::NavigationController> nav;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<SearchScreen> search;
  std::shared_ptr<ui::NavigationController> searchNav;
};

TEST_F(ControllerTest, ModalPresentationCoversTheScreenAndDismissalUncoversIt) {
  settle();
  // Titles are centred: 40 columns less 8 letters leaves 32, so "Episodes" starts at column 16.
  // "Search" below has 6 letters and starts at column 17.
  EXPECT_EQ(row(0), padded("                Episodes"));
  presentSearch();
  EXPECT_EQ((search->events), (std::vector<std::string>{"viewDidLoad", "viewWillAppear", "viewDidAppear"}));
  EXPECT_EQ(root->presentedViewController(), searchNav);
  // The link back from the search controller names root, although the navigation controller around
  // it is what was presented.
  EXPECT_EQ(search->presentingViewController(), root.get());
  EXPECT_EQ(window->frontViewController(), searchNav.get());
  EXPECT_EQ(row(0), padded(" Cancel          Search"));
  EXPECT_EQ(row(1), padded(" / Podcast name"));
  // Esc is the Cancel button; the screen goes and the list shows again.
  std::weak_ptr<SearchScreen> weakSearch = search;
  backend->injectKey(ui::Key::escape);
  ASSERT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
  EXPECT_EQ(search->events.back(), "viewDidDisappear");
  settle();
  EXPECT_EQ(row(0), padded("                Episodes"));
  EXPECT_EQ(window->frontViewController(), nav.get());
  // Once the test lets go, the dismissed screen is released.
  search.reset();
  searchNav.reset();
  foundation::MainQueue::shared().drain();
  EXPECT_TRUE(weakSearch.expired());
  // Dismissing again does nothing; a click on Cancel of a new screen dismisses it too.
  root->dismissViewControllerAnimated(true, nullptr);
  presentSearch();
  // "Cancel" covers columns 1 to 6 of row 0, so column 2 is on the button.
  backend->injectClick(2, 0);
  ASSERT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
}

TEST_F(ControllerTest, TheBarIsFirstResponderOnAppearAndEveryChangeIsReported) {
  presentSearch();
  auto bar = search->searchBar.lock();
  ASSERT_TRUE(bar->isFirstResponder());
  ASSERT_TRUE(backend->surface().cursor().has_value());
  backend->injectText("abcd");
  backend->injectKey(ui::Key::backspace);
  backend->injectPaste("x\ny");
  // Four letters, one backspace and one paste make six reports: typed letters count singly, a
  // paste counts once. The line break in it becomes a space, as the bar has a single line.
  ASSERT_TRUE(waitFor([&] { return search->changes.size() == 6; }));
  std::vector<std::optional<std::string>> expected = {"a", "ab", "abc", "abcd", "abc", "abcx y"};
  EXPECT_EQ(search->changes, expected);
  EXPECT_EQ(bar->text(), "abcx y");
  // Backspace takes a whole character, also a multi-byte one; on an empty bar it changes nothing.
  bar->setText(std::string("\xC3\xA9"));
  backend->injectKey(ui::Key::backspace);
  backend->injectKey(ui::Key::backspace);
  ASSERT_TRUE(waitFor([&] { return search->changes.size() == 7; }));
  settle();
  EXPECT_EQ(search->changes.back(), std::string());
  // 'q' typed into the bar is text, not quit.
  backend->injectText("q");
  ASSERT_TRUE(waitFor([&] { return search->changes.size() == 8; }));
  EXPECT_FALSE(ui::Application::sharedApplication()->isTerminating());
}

TEST_F(ControllerTest, TheBarEditsAtItsCursorAsAShellDoes) {
  presentSearch();
  auto bar = search->searchBar.lock();
  ASSERT_TRUE(bar->isFirstResponder());
  using ui::Key;
  using ui::KeyEvent;
  struct Step {
    KeyEvent key;
    std::string text;    // the text after the key
    std::size_t cursor;  // the cursor after the key
    bool changes;        // whether the delegate hears of a change
  };
  const Step kSteps[] = {
      {KeyEvent::paste("net cast h\xC3\xA9"), "net cast h\xC3\xA9", 12, true},
      {KeyEvent::named(Key::left), "net cast h\xC3\xA9", 10, false},  // over a two-byte character
      {KeyEvent::named(Key::left), "net cast h\xC3\xA9", 9, false},
      {KeyEvent::character("x"), "net cast xh\xC3\xA9", 10, true},
      {KeyEvent::named(Key::backspace), "net cast h\xC3\xA9", 9, true},
      {KeyEvent::control('w'), "net h\xC3\xA9", 4, true},  // the word before the cursor, with its space
      {KeyEvent::named(Key::home), "net h\xC3\xA9", 0, false},
      {KeyEvent::named(Key::backspace), "net h\xC3\xA9", 0, false},  // nothing before the cursor
      {KeyEvent::named(Key::right), "net h\xC3\xA9", 1, false},
      {KeyEvent::control('e'), "net h\xC3\xA9", 7, false},
      {KeyEvent::named(Key::right), "net h\xC3\xA9", 7, false},
      {KeyEvent::control('a'), "net h\xC3\xA9", 0, false},
      {KeyEvent::named(Key::end), "net h\xC3\xA9", 7, false},
      {KeyEvent::named(Key::left), "net h\xC3\xA9", 5, false},
      {KeyEvent::control('u'), "\xC3\xA9", 0, true},  // to the start of the line
      {KeyEvent::control('u'), "\xC3\xA9", 0, false},
  };
  std::size_t changes = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.text + " @" + std::to_string(step.cursor));
    backend->injectKey(step.key);
    settle();
    if (step.changes) ++changes;
    ASSERT_EQ(search->changes.size(), changes);
    if (step.changes) {
      EXPECT_EQ(search->changes.back(), step.text);
    }
    EXPECT_EQ(bar->text(), step.text);
    EXPECT_EQ(bar->cursorOffset(), step.cursor);
  }
  // The cursor shows where typing goes, over the character after it.
  bar->setText(std::string("abcdef"));
  backend->injectKey(ui::Key::left);
  backend->injectKey(ui::Key::left);
  settle();
  EXPECT_EQ(row(1), padded(" / abcdef"));
  ASSERT_TRUE(backend->surface().cursor().has_value());
  EXPECT_EQ(backend->surface().cursor()->column, 7);
  EXPECT_TRUE(cell(7, 1).attributes & ui::kAttributeReverse);
  EXPECT_EQ(cell(7, 1).text, "e");
}

TEST_F(ControllerTest, TheBarShowsTheEndOfLongTextAndPastedEscapesInert) {
  presentSearch();
  // The pasted text has 4 + 60 + 3 = 67 characters, more than the bar can show, and begins with a
  // terminal control sequence that must not reach the screen as such.
  backend->injectPaste("\x1b[2J" + std::string(60, 'a') + "xyz");
  ASSERT_TRUE(waitFor([&] { return search->changes.size() == 1; }));
  settle();
  // The delegate gets the text as typed; the screen shows its end, cut at the start with "…",
  // with the cursor after it.
  EXPECT_EQ(search->changes[0]->substr(0, 4), "\x1b[2J");
  // The bar's prefix takes columns 0 to 2, the ellipsis column 3, and the last 34 characters
  // columns 4 to 37. The cursor follows at 38, and column 39 stays blank.
  EXPECT_EQ(row(1), " / \xE2\x80\xA6" + std::string(31, 'a') + "xyz  ");
  ASSERT_TRUE(backend->surface().cursor());
  EXPECT_EQ(backend->surface().cursor()->column, 38);
  EXPECT_TRUE(cell(38, 1).attributes & ui::kAttributeReverse);
  search->searchBar.lock()->setText(std::string("\x1b]0;t\x07"));
  settle();
  // Control bytes are drawn as visible symbols one column wide, so text set by the program cannot
  // steer the terminal either.
  EXPECT_EQ(row(1), padded(" / \xE2\x90\x9B]0;t\xE2\x90\x87"));
  EXPECT_EQ(search->changes.size(), 1u);  // setText is no change of the user's
}

TEST_F(ControllerTest, AScrollResignsTheBarAndSlashMakesItFirstResponderAgain) {
  presentSearch();
  search->results = std::vector<std::string>{"One", "Two", "Three", "Four", "Five"};
  search->tableView.lock()->reloadData();
  auto bar = search->searchBar.lock();
  backend->injectText("pod");
  // The key moves the table, whose scroll callback makes the bar resign. The three letters before
  // it are the three changes counted below.
  backend->injectKey(ui::Key::down);
  ASSERT_TRUE(waitFor([&] { return !bar->isFirstResponder(); }));
  settle();
  EXPECT_FALSE(backend->surface().cursor().has_value());
  EXPECT_EQ(bar->text(), "pod");
  // Typing now does not reach the bar.
  backend->injectText("x");
  // Nothing visible is expected to change, so there is no condition to wait for; the input is
  // worked off before the count is checked.
  settle();
  EXPECT_EQ(search->changes.size(), 3u);
  backend->injectText("/");
  ASSERT_TRUE(waitFor([&] { return bar->isFirstResponder(); }));
  // The slash only moves the focus and is not typed into the bar, so the count stays at 3.
  EXPECT_EQ(search->changes.size(), 3u);
  // The wheel resigns it as well, and a click on the bar brings it back.
  backend->injectMouse({ui::MouseAction::wheelDown, 10, 4});
  ASSERT_TRUE(waitFor([&] { return !bar->isFirstResponder(); }));
  backend->injectClick(20, 1);
  ASSERT_TRUE(waitFor([&] { return bar->isFirstResponder(); }));
}

TEST_F(ControllerTest, QuitsWithQOnlyFromTheRootScreen) {
  presentSearch();
  // While the bar has the focus, "q" would be typed as text and the test would prove nothing about
  // quitting.
  search->searchBar.lock()->resignFirstResponder();
  backend->injectText("q");
  settle();
  EXPECT_FALSE(ui::Application::sharedApplication()->isTerminating());
  backend->injectKey(ui::Key::escape);
  // The second "q" must wait for the dismissal; sent earlier, it would still meet the search
  // screen and be ignored.
  ASSERT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }));
  backend->injectText("q");
  ASSERT_TRUE(waitFor([&] { return ui::Application::sharedApplication()->isTerminating(); }));
}

TEST_F(ControllerTest, TheViewLoadsOnceOnFirstUse) {
  struct Counting : ui::ViewController {
    int loads = 0;
    void viewDidLoad() override { ++loads; }
  };
  auto c = std::make_shared<Counting>();
  EXPECT_FALSE(c->isViewLoaded());
  auto given = ui::View::create();
  c->setView(given);
  // Handing in a view does not count as loading. The first call of view() runs viewDidLoad once,
  // and the second must not run it again.
  EXPECT_EQ(c->loads, 0);
  EXPECT_EQ(c->view(), given);
  c->view();
  EXPECT_EQ(c->loads, 1);
  EXPECT_EQ(given->viewController(), c.get());
}

TEST_F(ControllerTest, BarButtonActionsHoldTheirTargetWeakly) {
  int calls = 0;
  struct Target : foundation::Object {
    int* calls;
    void act(const std::shared_ptr<foundation::Object>& sender) {
      EXPECT_TRUE(sender);
      ++*calls;
    }
  };
  auto target = std::make_shared<Target>();
  target->calls = &calls;
  // The button does not keep its target alive, so a controller that owns its button forms no
  // cycle. The first action reaches the target; after the reset the second finds none and does
  // nothing, which leaves the count at 1.
  auto item = ui::BarButtonItem::create("Go", target, &Target::act);
  item->sendAction();
  target.reset();
  item->sendAction();
  EXPECT_EQ(calls, 1);
}

}  // namespace

TEST_F(ControllerTest, KeysGoUpTheResponderChainToTheFirstKeyCommandThatTakesThem) {
  presentSearch();
  auto bar = search->searchBar.lock();
  ASSERT_TRUE(bar->isFirstResponder());
  std::vector<std::string> fired;
  const ui::KeyEvent tab = ui::KeyEvent::named(ui::Key::tab);
  struct Link {
    std::string name;
    ui::Responder* responder;
  };
  // The chain from the bar: its superview, its controller, the navigation controller around
  // that, the window.
  const std::vector<Link> chain = {{"container", search->view().get()},
                                   {"controller", search.get()},
                                   {"navigation", searchNav.get()},
                                   {"window", window.get()}};
  for (const auto& link : chain)
    link.responder->addKeyCommand(tab, [&fired, name = link.name] { fired.push_back(name); });
  // A character is the bar's own key, whatever commands lie behind it.
  bar->addKeyCommand(ui::KeyEvent::character("x"), [&fired] { fired.push_back("bar"); });
  backend->injectText("x");
  ASSERT_TRUE(waitFor([&] { return search->changes.size() == 1; }));
  EXPECT_TRUE(fired.empty());
  // Each Tab runs the nearest command; taking that one away lets the next one up have it.
  for (const auto& link : chain) {
    SCOPED_TRACE(link.name);
    std::size_t before = fired.size();
    backend->injectKey(tab);
    ASSERT_TRUE(waitFor([&] { return fired.size() == before + 1; }));
    EXPECT_EQ(fired.back(), link.name);
    link.responder->removeKeyCommand(tab);
  }
  // The root screen's 'q' lies outside this chain; while the overlay shows, no command runs.
  window->addKeyCommand(tab, [&fired] { fired.push_back("window again"); });
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  backend->injectKey(tab);
  settle();
  EXPECT_EQ(fired.size(), chain.size());
  ui::ProgressHUD::reset();
  backend->injectKey(tab);
  ASSERT_TRUE(waitFor([&] { return fired.size() == chain.size() + 1; }));
  EXPECT_FALSE(ui::Application::sharedApplication()->isTerminating());
}
