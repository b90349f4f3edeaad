/*
 * Checks what the status line draws on the window's last row and which keys it takes. The row
 * shows the front screen's key hints or its prompt, a posted message over these, or a question.
 * The tests change that state through the navigation item or the line, call settle(), then compare
 * the text of the row. Questions are tested with a search bar holding the keyboard, so that a key
 * that slips past the line shows up as typed text.
 */
#include "ui/StatusLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "UITestSupport.h"
#include "ui/NavigationController.h"
#include "ui/SearchBar.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using ui::KeyHint;
using ui::KeyHintImportance;
using uitest::UIFixture;

// In full these take 40 columns: 8 + 14 + 6 + 6 for the hints and two blanks in each of the three
// gaps.
const std::vector<KeyHint> kListHints = {{"/", "Search", KeyHintImportance::optional},
                                         {"Enter", "Download", KeyHintImportance::optional},
                                         {"?", "Help", KeyHintImportance::essential},
                                         {"q", "Quit", KeyHintImportance::essential}};

class StatusLineTest : public UIFixture {
 protected:
  void SetUp() override {
    // Of the 8 rows, 7 go to the screens and row 7 to the line. The 44 columns hold the 40 of the
    // hints and the blank before them.
    useScreen(44, 8);
    root = ui::ViewController::create();
    root->setTitle(std::string("Episodes"));
    root->navigationItem().setKeyHints(kListHints);
    nav = ui::NavigationController::create(root);
    window = ui::Window::create();
    window->setRootViewController(nav);
    line = ui::StatusLine::create();
    window->setStatusLine(line);
    window->makeKeyAndVisible();
    settle();
  }

  std::shared_ptr<ui::ViewController> root;
  std::shared_ptr<ui::NavigationController> nav;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::StatusLine> line;
};

TEST_F(StatusLineTest, TheLastRowShowsTheFrontScreensKeysAndTheScreensFillTheRest) {
  EXPECT_EQ(ui::StatusLine::current(), line);
  EXPECT_EQ(nav->view()->frame(), (ui::Rect{0, 0, 44, 7}));
  EXPECT_NE(row(0).find("Episodes"), std::string::npos);
  EXPECT_EQ(row(7), padded(" / Search  Enter Download  ? Help  q Quit"));
  // Column 0 is the leading blank, so column 1 is the "/" and column 3 the "S" of "Search".
  EXPECT_EQ(cell(1, 7).attributes & ui::kAttributeBold, ui::kAttributeBold);  // the key
  EXPECT_EQ(cell(3, 7).attributes & ui::kAttributeBold, 0);                   // what it does

  // A modal screen covers the rows above the line, and its own keys show.
  auto modal = ui::ViewController::create();
  modal->setTitle(std::string("Help"));
  modal->navigationItem().setKeyHints({{"Esc", "Close", KeyHintImportance::essential}});
  auto modalNav = ui::NavigationController::create(modal);
  root->presentViewControllerAnimated(modalNav, false, nullptr);
  settle();
  EXPECT_EQ(modalNav->view()->frame(), (ui::Rect{0, 0, 44, 7}));
  EXPECT_NE(row(0).find("Help"), std::string::npos);
  EXPECT_EQ(row(7), padded(" Esc Close"));
  root->dismissViewControllerAnimated(false, nullptr);

  // A taller screen keeps the line on its last row.
  settle();
  backend->resize(50, 12);
  // The new size arrives through the loop, so the test waits until the top row has grown to 50
  // before it looks at frames.
  ASSERT_TRUE(waitFor([&] {
    settle();
    return backend->rowText(0).size() >= 50;
  }));
  EXPECT_EQ(nav->view()->frame(), (ui::Rect{0, 0, 50, 11}));
  EXPECT_EQ(row(11), padded(" / Search  Enter Download  ? Help  q Quit"));
}

TEST_F(StatusLineTest, HintsThatDoNotFitLeaveOptionalOnesFirstFromTheEnd) {
  struct Case {
    int columns;
    std::string expected;
  };
  // Exactly 40 still fits. At 39 the last optional hint, "Enter Download", goes, which leaves 24;
  // at 23 "/ Search" goes too, which leaves 14. At 13 only essential hints remain and the last of
  // them goes; at 5 not even "? Help", 6 wide, fits, and the result is empty.
  const Case kCases[] = {{60, "/ Search  Enter Download  ? Help  q Quit"},
                         {40, "/ Search  Enter Download  ? Help  q Quit"},
                         {39, "/ Search  ? Help  q Quit"},
                         {24, "/ Search  ? Help  q Quit"},
                         {23, "? Help  q Quit"},
                         {13, "? Help"},
                         {5, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(ui::StatusLine::fitHints(kListHints, c.columns), c.expected);
  }
}

TEST_F(StatusLineTest, RareHintsLeaveBeforeOptionalOnesWhereverTheyStand) {
  const std::vector<KeyHint> hints = {
      {"/", "Search", KeyHintImportance::essential}, {"i", "Details", KeyHintImportance::rare},
      {"c", "Stop", KeyHintImportance::optional},    {"D", "Delete", KeyHintImportance::rare},
      {"r", "Reload", KeyHintImportance::optional},  {"q", "Quit", KeyHintImportance::essential}};
  struct Case {
    int columns;
    std::string expected;
  };
  // All six take 55 columns. One column less drops "D Delete", the last rare hint, leaving 45; at
  // 44 "i Details" goes, leaving 34. Only then do the optional ones go, again from the end: "r
  // Reload" at 33, leaving 24, and "c Stop" at 23, leaving 16.
  const Case kCases[] = {{55, "/ Search  i Details  c Stop  D Delete  r Reload  q Quit"},
                         {54, "/ Search  i Details  c Stop  r Reload  q Quit"},
                         {44, "/ Search  c Stop  r Reload  q Quit"},
                         {33, "/ Search  c Stop  q Quit"},
                         {23, "/ Search  q Quit"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(ui::StatusLine::fitHints(hints, c.columns), c.expected);
  }
}

TEST_F(StatusLineTest, AMessageShowsForItsLifetimeThenTheKeysComeBack) {
  auto token = line->postMessage("Search failed: host not found (itunes.apple.com)",
                                 ui::StatusMessageKind::failure, std::chrono::milliseconds(50));
  settle();
  // The message is 48 columns wide. It is cut to 41 and the ellipsis, 42 in all, which with a
  // blank on either side fills the 44.
  EXPECT_EQ(row(7), padded(" Search failed: host not found (itunes.app…"));
  EXPECT_EQ(cell(1, 7).attributes & ui::kAttributeBold, ui::kAttributeBold);
  ASSERT_TRUE(waitFor([&] { return row(7) == padded(" / Search  Enter Download  ? Help  q Quit"); }));
  EXPECT_FALSE(line->message());
  line->clearMessage(token);  // gone already: nothing happens

  // A message without a lifetime stays until cleared; a stale token clears nothing.
  auto first = line->postMessage("Press / to search", ui::StatusMessageKind::information, std::nullopt);
  auto second =
      line->postMessage("No podcasts found for 'zzzz'", ui::StatusMessageKind::information, std::nullopt);
  // The second message has replaced the first, so the first token no longer matches what is shown.
  line->clearMessage(first);
  settle();
  EXPECT_EQ(row(7), padded(" No podcasts found for 'zzzz'"));
  line->clearMessage(second);
  settle();
  EXPECT_EQ(row(7), padded(" / Search  Enter Download  ? Help  q Quit"));

  // A screen's prompt takes the hints' place; a message goes over it.
  root->navigationItem().setPrompt(std::string("Press / to search"));
  root->view()->setNeedsDisplay();
  settle();
  EXPECT_EQ(row(7), padded(" Press / to search"));
  auto third = line->postMessage("Could not load the feed: HTTP status 404");
  settle();
  EXPECT_EQ(row(7), padded(" Could not load the feed: HTTP status 404"));
  // Message and prompt are both taken away before the next settle(), so the row goes straight back
  // to the hints.
  line->clearMessage(third);
  root->navigationItem().setPrompt(std::nullopt);
  settle();
  EXPECT_EQ(row(7), padded(" / Search  Enter Download  ? Help  q Quit"));
}

TEST_F(StatusLineTest, AQuestionTakesTheKeysUntilYesNoOrEscAndGivesTheKeyboardBack) {
  auto bar = ui::SearchBar::create(ui::Rect{0, 1, 44, 1});
  root->view()->addSubview(bar);
  // The bar must hold the keyboard before the question is asked; otherwise there would be nothing
  // to give back, and a leaked "x" would leave no trace.
  ASSERT_TRUE(bar->becomeFirstResponder());
  struct Case {
    ui::KeyEvent answer;
    std::string expected;
  };
  const Case kCases[] = {{ui::KeyEvent::character("y"), "yes"},
                         {ui::KeyEvent::character("n"), "no"},
                         {ui::KeyEvent::named(ui::Key::escape), "no"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> answers;
    int quits = 0;
    root->addKeyCommand(ui::KeyEvent::character("q"), [&] { ++quits; });
    line->ask(
        "Delete 'Episode 12' (31 MB)?", [&] { answers.push_back("yes"); }, [&] { answers.push_back("no"); });
    settle();
    EXPECT_TRUE(line->isAsking());
    EXPECT_EQ(row(7), padded(" Delete 'Episode 12' (31 MB)? (y/n)"));
    // Other keys are swallowed: they neither type nor quit.
    backend->injectKey(ui::KeyEvent::character("q"));
    backend->injectKey(ui::KeyEvent::character("x"));
    backend->injectKey(c.answer);
    // The answer was queued last, so once it has been heard, the "q" and "x" before it have been
    // dealt with and the checks below can count on that.
    ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
    // Comparing the whole vector also shows that one callback ran, once, and the other did not.
    EXPECT_EQ(answers, std::vector<std::string>{c.expected});
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(bar->text().value_or(""), "");
    EXPECT_TRUE(bar->isFirstResponder());
    settle();
    EXPECT_EQ(row(7), padded(" / Search  Enter Download  ? Help  q Quit"));
  }
}

// A typed answer is edited on the line as in the search bar; Enter gives it as typed, Esc and a
// later question cancel it, and the keyboard goes back either way.
TEST_F(StatusLineTest, ATextQuestionTakesTypingUntilEnterOrEscAndGivesTheKeyboardBack) {
  auto bar = ui::SearchBar::create(ui::Rect{0, 1, 44, 1});
  root->view()->addSubview(bar);
  ASSERT_TRUE(bar->becomeFirstResponder());
  int quits = 0;
  root->addKeyCommand(ui::KeyEvent::character("q"), [&] { ++quits; });
  struct Case {
    // The last key ends the question; those before it only edit the text.
    std::vector<ui::KeyEvent> keys;
    std::optional<std::string> answer;  // nullopt: cancelled
    std::string shown;                  // the line before the last key
  };
  using ui::Key;
  using ui::KeyEvent;
  const Case kCases[] = {
      // Typing, a paste whose line break becomes a space, Backspace.
      {{KeyEvent::character("q"), KeyEvent::paste("x\ny"), KeyEvent::named(Key::backspace),
        KeyEvent::named(Key::enter)},
       "qx ",
       " Feed URL: qx"},
      // The cursor moves; typing goes in at it; Ctrl-W cuts the word before it, Ctrl-U the rest.
      {{KeyEvent::paste("https://h/a b"), KeyEvent::named(Key::left), KeyEvent::named(Key::left),
        KeyEvent::character("!"), KeyEvent::control('e'), KeyEvent::control('w'),
        KeyEvent::named(Key::enter)},
       "https://h/a! ",
       " Feed URL: https://h/a!"},
      {{KeyEvent::paste("abc"), KeyEvent::control('u'), KeyEvent::named(Key::enter)}, "", " Feed URL:"},
      {{KeyEvent::paste("abc"), KeyEvent::named(Key::escape)}, std::nullopt, " Feed URL: abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    std::optional<std::string> answer;
    bool cancelled = false;
    line->askText(
        "Feed URL:", [&](const std::string& text) { answer = text; }, [&] { cancelled = true; });
    settle();
    EXPECT_TRUE(line->isAsking());
    // The last key is held back so that the row can be read while the question is still open.
    for (std::size_t i = 0; i + 1 < c.keys.size(); ++i)
      backend->injectKey(c.keys[i]);
    settle();
    // Only the start of the row is compared, with one blank after it to show that the typed text
    // ends there.
    EXPECT_EQ(row(7).substr(0, c.shown.size() + 1), c.shown + " ");
    backend->injectKey(c.keys.back());
    ASSERT_TRUE(waitFor([&] { return answer.has_value() || cancelled; }));
    EXPECT_EQ(answer, c.answer);
    // Exactly one of the two callbacks must have run: an answer without a cancel, or a cancel
    // without an answer.
    EXPECT_EQ(cancelled, !c.answer.has_value());
    EXPECT_FALSE(line->isAsking());
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(bar->text().value_or(""), "") << "a key reached the field under the question";
    EXPECT_TRUE(bar->isFirstResponder());
  }

  // A yes/no question asked over it cancels it; the answer typed is not kept for the next one.
  bool cancelled = false;
  line->askText(
      "Feed URL:", [](const std::string&) {}, [&] { cancelled = true; });
  backend->injectKey(ui::KeyEvent::character("z"));
  settle();
  // Makes sure there is typed text to lose before the next question replaces this one.
  EXPECT_EQ(line->typedAnswer(), "z");
  line->ask(
      "Sure?", [] {}, [] {});
  // Checked before settle(): the cancel callback runs inside ask() itself, not on a later turn of
  // the loop.
  EXPECT_TRUE(cancelled);
  settle();
  EXPECT_EQ(row(7), padded(" Sure? (y/n)"));
  // Closes the yes/no question, so the text question below opens on a free line and its empty
  // answer shows that the "z" was dropped.
  backend->injectKey(ui::KeyEvent::character("n"));
  settle();
  line->askText(
      "Feed URL:", [](const std::string&) {}, [] {});
  EXPECT_EQ(line->typedAnswer(), "");
}

}  // namespace
