#include "KQEpisodeDetailViewController.h"

#include <algorithm>

#include "EpisodeText.h"
#include "foundation/Text.h"
#include "ui/Canvas.h"
#include "ui/Color.h"
#include "ui/Event.h"
#include "ui/TextLayout.h"

namespace {

// The words of `paragraph` in lines of at most `width` columns; a word wider than that is cut
// by the line it lands on.
void wrapParagraph(const std::string& paragraph, int width, std::vector<std::string>& lines) {
  if (paragraph.empty()) {
    lines.emplace_back();
    return;
  }
  std::string line;
  int lineWidth = 0;
  std::size_t at = 0;
  while (at < paragraph.size()) {
    std::size_t space = paragraph.find(' ', at);
    std::string word = paragraph.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? paragraph.size() : space + 1;
    if (word.empty()) continue;
    int wordWidth = ui::TextLayout::displayWidth(word);
    // A word wider than a line (a URL, a path) is broken over lines of its own.
    while (wordWidth > width) {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      std::size_t cut = 0;
      int cutWidth = 0;
      while (cut < word.size()) {
        std::uint32_t cp = 0;
        std::size_t length = std::max<std::size_t>(1, foundation::utf8SequenceLength(word, cut, &cp));
        int w = ui::TextLayout::codePointWidth(static_cast<char32_t>(cp));
        if (cutWidth + w > width) break;
        cutWidth += w;
        cut += length;
      }
      if (cut == 0) break;
      lines.push_back(word.substr(0, cut));
      word.erase(0, cut);
      wordWidth = ui::TextLayout::displayWidth(word);
      lineWidth = 0;
    }
    if (!line.empty() && lineWidth + 1 + wordWidth > width) {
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
  wrappedWidth_ = -1;
  topLine_ = 0;
  setNeedsDisplay();
}

const std::vector<std::string>& KQDetailTextView::wrappedLines() {
  int width = std::max(1, static_cast<int>(frame().size.width));
  if (width != wrappedWidth_) {
    lines_.clear();
    for (const auto& paragraph : paragraphs_)
      wrapParagraph(paragraph, width, lines_);
    wrappedWidth_ = width;
  }
  return lines_;
}

void KQDetailTextView::scrollBy(int lines) {
  int height = std::max(1, static_cast<int>(frame().size.height));
  int last = std::max(0, static_cast<int>(wrappedLines().size()) - height);
  topLine_ = std::clamp(topLine_ + lines, 0, last);
  setNeedsDisplay();
}

void KQDetailTextView::drawContent(ui::Canvas& canvas) {
  const auto& lines = wrappedLines();
  scrollBy(0);  // a new width may leave fewer lines below the top
  int width = static_cast<int>(frame().size.width);
  int height = static_cast<int>(frame().size.height);
  for (int y = 0; y < height && topLine_ + y < static_cast<int>(lines.size()); ++y)
    canvas.drawText(0, y, width, lines[static_cast<std::size_t>(topLine_ + y)], ui::Color::blackColor());
}

bool KQDetailTextView::takeUnclaimedKey(const ui::KeyEvent& event) {
  if (isHidden()) return false;
  int page = std::max(1, static_cast<int>(frame().size.height) - 1);
  int all = static_cast<int>(wrappedLines().size());
  switch (event.key) {
    case ui::Key::up:
      scrollBy(-1);
      return true;
    case ui::Key::down:
      scrollBy(1);
      return true;
    case ui::Key::pageUp:
      scrollBy(-page);
      return true;
    case ui::Key::pageDown:
      scrollBy(page);
      return true;
    case ui::Key::home:
      scrollBy(-all);
      return true;
    case ui::Key::end:
      scrollBy(all);
      return true;
    case ui::Key::character:
      if (event.isCharacter('j') || event.isCharacter(' ')) {
        scrollBy(event.isCharacter(' ') ? page : 1);
        return true;
      }
      if (event.isCharacter('k')) {
        scrollBy(-1);
        return true;
      }
      if (event.isCharacter('g') || event.isCharacter('G')) {
        scrollBy(event.isCharacter('g') ? -all : all);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool KQDetailTextView::mouseEvent(const ui::MouseEvent& event, ui::Point point) {
  if (event.action == ui::MouseAction::wheelUp || event.action == ui::MouseAction::wheelDown) {
    scrollBy(event.action == ui::MouseAction::wheelUp ? -3 : 3);
    return true;
  }
  return ui::View::mouseEvent(event, point);
}

std::shared_ptr<KQEpisodeDetailViewController> KQEpisodeDetailViewController::create(
    feed::FeedItemRef item, foundation::URLRef mediaURL, foundation::URLRef storedFile,
    std::optional<std::int64_t> storedBytes) {
  auto controller = std::make_shared<KQEpisodeDetailViewController>();
  auto& lines = controller->paragraphs_;
  lines.push_back(item && item->title ? *item->title : std::string("(no title)"));
  if (item && item->date) lines.push_back(labelled("Date: ", item->date->description()));
  if (item && item->duration) lines.push_back(labelled("Duration: ", durationText(*item->duration)));
  std::int64_t declared = 0;
  if (item && item->enclosures && !item->enclosures->empty() && item->enclosures->front())
    if (auto length = item->enclosures->front()->objectForKey("length"))
      declared = length->integerValue().value_or(0);
  if (storedBytes)
    lines.push_back(labelled("Size: ", byteCountText(*storedBytes)));
  else if (declared > 0)
    lines.push_back(labelled("Size: ", byteCountText(declared)));

  // The description (else the content) as text, its links after it.
  const std::optional<std::string>& description = item && item->summary ? item->summary : item->content;
  if (item && description) {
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
  if (item && item->link) lines.push_back(labelled("Page: ", *item->link));
  lines.push_back(labelled("Media: ", mediaURL ? mediaURL->absoluteString() : std::string("none")));
  lines.push_back(
      labelled("File: ", storedFile ? storedFile->fileSystemPath() : std::string("not downloaded")));
  controller->setTitle(item && item->title ? item->title : std::optional<std::string>("Episode"));
  return controller;
}

void KQEpisodeDetailViewController::loadView() {
  auto textView = KQDetailTextView::create(ui::Rect{});
  textView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  textView->setParagraphs(paragraphs_);
  textView_ = textView;
  setView(textView);
}

void KQEpisodeDetailViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  for (auto key : {ui::KeyEvent::named(ui::Key::left), ui::KeyEvent::named(ui::Key::escape),
                   ui::KeyEvent::character("q")})
    addKeyCommand(key, [weak = weakSelf<KQEpisodeDetailViewController>()] {
      if (auto self = weak.lock()) self->close();
    });
}

void KQEpisodeDetailViewController::close() {
  dismissViewControllerAnimated(true, nullptr);
}
