/*
 * Builds the details screen in two stages: create() turns the episode's known and kept copies into
 * a flat list of paragraphs, and the text view wraps that list to its own width. loadView hands
 * the paragraphs over before the view is installed, and a later layout pass wraps them again if
 * the width has changed. Both objects keep the paragraphs unwrapped, so a resize starts from the
 * full text and not from lines already cut. The keys reach close() through handlers that hold the
 * controller weakly.
 */
#include "KQEpisodeDetailViewController.h"

#include <algorithm>

#include "EpisodeText.h"
#include "foundation/Text.h"
#include "ui/Event.h"
#include "ui/TextLayout.h"

namespace {

// The words of `paragraph` in lines of at most `width` columns; a word wider than that is cut
// into lines of its own, and its last piece starts the next line. Each byte is read a bounded
// number of times, so a description of one unbroken 64 KiB token costs what 64 KiB of words do.
void wrapParagraph(const std::string& paragraph, int width, std::vector<std::string>& lines) {
  if (paragraph.empty()) {
    lines.emplace_back();
    return;
  }
  const std::string_view text = paragraph;
  std::string line;
  int lineWidth = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t space = text.find(' ', at);
    std::string_view word =
        text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    at = space == std::string_view::npos ? text.size() : space + 1;
    // Runs of spaces give empty words, so they shrink to one space, and spaces at either end
    // vanish. A paragraph of spaces alone still ends as one blank line through the last push.
    if (word.empty()) continue;
    int wordWidth = ui::TextLayout::displayWidth(word);
    if (wordWidth > width) {
      // A word wider than a line (a URL, a path): one walk over it, cut by code points; a zero-
      // width mark stays with the character before it, and each piece holds one at least.
      if (!line.empty()) lines.push_back(std::move(line));
      // A moved-from string has no specified content, so it is cleared before it is filled again.
      line.clear();
      lineWidth = 0;
      std::size_t pieceStart = 0;
      int pieceWidth = 0;
      for (std::size_t cut = 0; cut < word.size();) {
        std::uint32_t cp = 0;
        // A length of at least one keeps the walk moving whatever the bytes are.
        std::size_t length = std::max<std::size_t>(1, foundation::utf8SequenceLength(word, cut, &cp));
        int w = ui::TextLayout::codePointWidth(static_cast<char32_t>(cp));
        // At 10 columns a word of 25 plain letters gives two pieces of 10, and its last 5 stay in
        // `word` to open the next line. The test on `cut` prevents an empty piece when a single
        // character is wider than the line.
        if (pieceWidth + w > width && cut > pieceStart) {
          lines.emplace_back(word.substr(pieceStart, cut - pieceStart));
          pieceStart = cut;
          pieceWidth = 0;
        }
        pieceWidth += w;
        cut += length;
      }
      word.remove_prefix(pieceStart);
      wordWidth = ui::TextLayout::displayWidth(word);
    } else if (!line.empty() && lineWidth + 1 + wordWidth > width) {
      // The 1 in the test is the joining space: at 10 columns "the quick" takes 9, so "brown"
      // would need 15 and starts a new line.
      lines.push_back(std::move(line));
      line.clear();
      lineWidth = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++lineWidth;
    }
    line += word;
    lineWidth += wordWidth;
  }
  lines.push_back(std::move(line));
}

std::string labelled(const char* label, const std::string& value) {
  return std::string(label) + value;
}

}  // namespace

std::shared_ptr<KQDetailTextView> KQDetailTextView::create(const ui::Rect& frame) {
  return std::make_shared<KQDetailTextView>(frame);
}

void KQDetailTextView::setParagraphs(std::vector<std::string> paragraphs) {
  paragraphs_ = std::move(paragraphs);
  // -1 matches no wrapping width, which is at least 1, so new paragraphs are wrapped even when the
  // frame is unchanged.
  wrappedWidth_ = -1;
  wrap();
}

void KQDetailTextView::layoutSubviews() {
  ui::TextView::layoutSubviews();
  wrap();
}

// A frame 80 columns wide wraps at 78, and one of two columns or fewer at 1, so wrapParagraph
// never gets a width of zero.
void KQDetailTextView::wrap() {
  // The text view keeps a column free at each side.
  int width = std::max(1, static_cast<int>(frame().size.width + 0.5) - 2);
  // A layout pass at an unchanged width stops here and leaves the lines alone.
  if (width == wrappedWidth_) return;
  wrappedWidth_ = width;
  std::vector<std::string> wrapped;
  for (const auto& paragraph : paragraphs_)
    wrapParagraph(paragraph, width, wrapped);
  std::vector<ui::TextViewLine> lines;
  lines.reserve(wrapped.size());
  for (auto& line : wrapped)
    lines.push_back({std::move(line)});
  // The title line stands out.
  if (!lines.empty()) lines.front().attributes = ui::kAttributeBold;
  setLines(std::move(lines));
}

std::shared_ptr<KQEpisodeDetailViewController> KQEpisodeDetailViewController::create(
    const EpisodeDetails& details, foundation::URLRef mediaURL, foundation::URLRef storedFile,
    std::optional<std::int64_t> storedBytes, std::optional<std::string> downloadText) {
  auto controller = std::make_shared<KQEpisodeDetailViewController>();
  auto& lines = controller->paragraphs_;
  const feed::FeedItem* item = details.known.get();
  const feed::FeedItem* whole = details.whole.get();
  lines.push_back(item && item->title ? std::string(*item->title) : std::string("(no title)"));
  if (item && item->date) lines.push_back(labelled("Date: ", item->date->description()));
  if (item && item->duration) lines.push_back(labelled("Duration: ", durationText(*item->duration)));
  // The length declared by the first enclosure serves when no stored size is given; a missing or
  // unreadable one counts as 0 and leaves the Size line out.
  std::int64_t declared = 0;
  if (item && item->enclosures && !item->enclosures->empty() && item->enclosures->front())
    if (auto length = item->enclosures->front()->objectForKey("length"))
      declared = length->integerValue().value_or(0);
  if (storedBytes)
    lines.push_back(labelled("Size: ", byteCountText(*storedBytes)));
  else if (declared > 0)
    lines.push_back(labelled("Size: ", byteCountText(declared)));

  // The description (else the content) as text, its links after it.
  if (!whole) {
    lines.emplace_back();
    lines.emplace_back("No description kept");
  } else if (const feed::OptionalText& description = whole->summary ? whole->summary : whole->content;
             description) {
    PlainText text = plainTextFromHTML(*description);
    for (auto& paragraph : text.paragraphs) {
      lines.emplace_back();
      lines.push_back(std::move(paragraph));
    }
    if (!text.links.empty()) {
      lines.emplace_back();
      lines.emplace_back("Links:");
      for (std::size_t i = 0; i < text.links.size(); ++i)
        lines.push_back("[" + std::to_string(i + 1) + "] " + text.links[i]);
    }
  }
  lines.emplace_back();
  // The list's link wins and the kept copy's fills in for it; with neither, the pointer stays null
  // and there is no Page line.
  const feed::OptionalText* page = item && item->link     ? &item->link
                                   : whole && whole->link ? &whole->link
                                                          : nullptr;
  if (page) lines.push_back(labelled("Page: ", std::string(**page)));
  lines.push_back(labelled("Media: ", mediaURL ? mediaURL->absoluteString() : std::string("none")));
  // A stored file wins over the download's text, so a path is shown even if both are given.
  lines.push_back(labelled("File: ", storedFile     ? storedFile->fileSystemPath()
                                     : downloadText ? *downloadText
                                                    : std::string("not downloaded")));
  controller->setTitle(item && item->title ? item->title : std::optional<std::string>("Episode"));
  return controller;
}

void KQEpisodeDetailViewController::loadView() {
  // The frame is a starting size for the autoresizing mask to adapt. The local reference keeps the
  // view alive until setView, because textView_ is weak.
  auto textView = KQDetailTextView::create(ui::Rect(0, 0, 80, 24));
  textView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  textView->setParagraphs(paragraphs_);
  textView_ = textView;
  setView(textView);
}

void KQEpisodeDetailViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  // The handlers are kept with the controller, so a strong reference in them would keep it alive
  // after it is dismissed.
  for (auto key : {ui::KeyEvent::named(ui::Key::left), ui::KeyEvent::named(ui::Key::escape),
                   ui::KeyEvent::character("q")})
    addKeyCommand(key, [weak = weakSelf<KQEpisodeDetailViewController>()] {
      if (auto self = weak.lock()) self->close();
    });
  navigationItem().setKeyHints({{"Up/Down", "Scroll", ui::KeyHintImportance::optional},
                                {"Left/Esc", "Back", ui::KeyHintImportance::essential}});
}

void KQEpisodeDetailViewController::close() {
  dismissViewControllerAnimated(true, nullptr);
}
