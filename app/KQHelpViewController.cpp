/*
 * Composes the help as plain lines of text and shows them in a scrolling text view. helpLines()
 * joins three sources: the fixed key table, the folder paths under the container's home, and the
 * settings text, which is split into lines. It needs no controller, while the screen itself calls
 * it once its view has loaded. The Close button carries the keys that leave the screen, so button
 * and keys share one action.
 */
#include "KQHelpViewController.h"

#include <sstream>

#include "Commands.h"
#include "foundation/Container.h"
#include "ui/BarButtonItem.h"
#include "ui/Event.h"

namespace {

// Both members point to string literals, so a line owns no text.
struct KeyLine {
  const char* keys;
  const char* effect;
};
struct KeySection {
  const char* screen;
  std::vector<KeyLine> keys;
};

// Every key, by the screen where it acts.
const std::vector<KeySection>& keySections() {
  // Built at the first call and kept for the rest of the run. The entries are written by hand and
  // not derived from the screens' key commands, so a key that is added, moved or dropped there has
  // to be changed here too.
  static const std::vector<KeySection> kSections = {
      {"Episode list",
       {{"/ or s", "search the podcast directory"},
        {"Enter or a click", "download (or retry) the highlighted episode"},
        {"p", "play it: the stored file, else the stream (TIDEWELL_PLAYER)"},
        {"Right or i", "its details; Left, Esc or q back"},
        {"Left or h", "the library of followed podcasts"},
        {"c", "cancel its download (its bytes are thrown away)"},
        {"P", "pause its download keeping the bytes; P or Enter resumes"},
        {"D", "delete its stored file (asks y/n first)"},
        {"r", "load the feed again"},
        {"n", "the new episodes across the followed podcasts"},
        {"Up/Down, j/k, PgUp/PgDn", "move the highlight"},
        {"Home/End, g/G, the wheel", "to the first or last episode; scroll"},
        {"q", "quit (downloads go on without Tidewell)"}}},
      {"Library",
       {{"Enter, Right or l", "open it: make it current, show its episodes"},
        {"a", "follow a feed URL typed on the status line"},
        {"D", "unfollow it (asks y/n; downloads are kept)"},
        {"r", "refresh it (load its feed again)"},
        {"R", "refresh every followed podcast"},
        {"n", "the new episodes across the followed podcasts"},
        {"/ or s", "search the podcast directory"},
        {"Esc", "back to the episode list, nothing changed"}}},
      {"New episodes",
       {{"Enter or a click", "download (or retry) the highlighted episode"},
        {"p", "play it: the stored file, else the stream"},
        {"Right or i", "its details; Left, Esc or q back"},
        {"Esc", "back to where it was opened"}}},
      {"Search",
       {{"typing, Backspace", "edit the search; four or more characters search"},
        {"Left/Right, Home/End", "move in the field; Ctrl-A/Ctrl-E also"},
        {"Ctrl-U, Ctrl-W", "delete to the start of the field; the word before"},
        {"Down, PgDn, the wheel", "go to the results"},
        {"Enter or a click", "choose the highlighted podcast (from the field: the first)"},
        {"/", "back to the search field"},
        {"Esc", "cancel"}}},
      {"Anywhere",
       {{"? or F1", "this help (F1 also while typing a search)"},
        {"Ctrl-Z", "suspend; fg resumes"},
        {"Ctrl-C", "quit at once"},
        {"Esc during a feed load", "stop the load; the episodes read so far stay"},
        {"Other keys during a load", "not kept: type them again once the list shows"}}},
      {"Help", {{"Up/Down, PgUp/PgDn", "scroll; Home/End to the ends"}, {"Esc or q", "close this help"}}},
  };
  return kSections;
}

// The longest key texts in the table have 24 characters, so all of them fit and the effects line
// up.
constexpr std::size_t kKeyColumn = 26;

// Counts bytes, which equal columns for the ASCII texts passed here. A text longer than `width` is
// not cut and still gets the one space that parts it from what follows; "p" at 26 becomes 27
// characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text + " ";
}

}  // namespace

std::shared_ptr<KQHelpViewController> KQHelpViewController::create() {
  return std::make_shared<KQHelpViewController>();
}

std::vector<ui::TextViewLine> KQHelpViewController::helpLines() {
  std::vector<ui::TextViewLine> lines;
  // The blank line goes before every heading but the first, when `lines` is still empty.
  auto heading = [&](std::string text) {
    if (!lines.empty()) lines.push_back({});
    lines.push_back({std::move(text), ui::kAttributeBold});
  };
  heading("Keys");
  for (const auto& section : keySections()) {
    lines.push_back({std::string("  ") + section.screen, ui::kAttributeBold});
    for (const auto& key : section.keys)
      lines.push_back({"    " + padded(key.keys, kKeyColumn) + key.effect});
  }
  heading("Folders");
  std::string home = foundation::Container::homePath();
  // These lines are indented by 2 and the key lines by 4, so the column is 2 wider here: 2 + 28 +
  // 1 and 4 + 26 + 1 both start the second text after 31 characters.
  lines.push_back({"  " + padded("Episodes", kKeyColumn + 2) + home + "/Documents/Episodes"});
  lines.push_back({"  " + padded("The log", kKeyColumn + 2) + home + "/Library/Logs/tidewell.log"});
  heading("Settings (environment variables)");
  // getline drops the line ends, and a newline at the very end of the text adds no blank line.
  std::istringstream settings(tidewellSettingsText());
  for (std::string line; std::getline(settings, line);)
    lines.push_back({line});
  return lines;
}

void KQHelpViewController::loadView() {
  auto textView = ui::TextView::create(ui::Rect(0, 0, 80, 24));
  textView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  // The member is weak, so the local reference has to last until setView has the view.
  textView_ = textView;
  setView(textView);
}

void KQHelpViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  setTitle("Help");
  auto closeButton =
      ui::BarButtonItem::create("Close", sharedSelf<KQHelpViewController>(), &KQHelpViewController::close);
  // The keys belong to the button and so run its action; no separate key commands are added for
  // them.
  closeButton->setKeyEquivalents({ui::KeyEvent::named(ui::Key::escape), ui::KeyEvent::character("q")});
  navigationItem().setLeftBarButtonItem(closeButton);
  navigationItem().setKeyHints({{"Up/Down", "Scroll", ui::KeyHintImportance::optional},
                                {"Esc", "Close", ui::KeyHintImportance::essential}});
  // The text view exists by now, since loadView runs before viewDidLoad; the lock covers the case
  // that it has been released.
  if (auto textView = textView_.lock()) textView->setLines(helpLines());
}

// The sender is there to fit the signature of a button's action and is not read, so its value does
// not matter.
void KQHelpViewController::close(const std::shared_ptr<foundation::Object>&) {
  dismissViewControllerAnimated(true, nullptr);
}
