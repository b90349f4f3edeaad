#include "ui/TableViewCell.h"

#include <optional>

#include "ui/Canvas.h"

namespace ui {

namespace {
// The frame a cell is born with while a table makes it (main thread only, like every view).
std::optional<Rect>& initialFrame() {
  static std::optional<Rect> frame;
  return frame;
}

constexpr double kDefaultWidth = 80;
const Color kSelectedColor = Color::colorWithRedGreenBlueAlpha(0.78f, 0.78f, 0.80f, 1.0f);
const Color kHighlightedColor = Color::colorWithRedGreenBlueAlpha(0.84f, 0.90f, 1.0f, 1.0f);
const RGB kEmphasisColor{0, 60, 150};
const Color kDetailColor = Color::colorWithWhiteAlpha(0.40f, 1.0f);

Rect bornFrame(TableViewCellStyle style) {
  // A frame set by withInitialFrame wins over the style's own height, so a subtitle cell made in a
  // one-row frame is born one row tall.
  if (initialFrame()) return *initialFrame();
  return Rect(0, 0, kDefaultWidth, TableViewCell::heightForStyle(style));
}
}  // namespace

std::shared_ptr<TableViewCell> TableViewCell::create(TableViewCellStyle style,
                                                     const std::optional<std::string>& reuseIdentifier) {
  return std::make_shared<TableViewCell>(style, reuseIdentifier);
}

TableViewCell::TableViewCell(TableViewCellStyle style, const std::optional<std::string>& reuseIdentifier)
    : View(bornFrame(style)), style_(style), reuseIdentifier_(reuseIdentifier) {
  setBackgroundColor(Color::whiteColor());
  Size size = frame().size;
  contentView_ = View::create(Rect(0, 0, size.width, size.height));
  contentView_->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
  textLabel_ = Label::create();
  detailTextLabel_ = Label::create();
  detailTextLabel_->setTextColor(kDetailColor);
  detailTextLabel_->setHidden(style_ != TableViewCellStyle::subtitle);
  contentView_->addSubview(textLabel_);
  contentView_->addSubview(detailTextLabel_);
  addSubview(contentView_);
  // Inside a constructor this runs TableViewCell's own version, not a subclass's override.
  layoutSubviews();
}

int TableViewCell::heightForStyle(TableViewCellStyle style) {
  return style == TableViewCellStyle::subtitle ? 2 : 1;
}

// Putting the previous value back lets scopes nest: an inner one ends with the outer frame in
// force again.
void TableViewCell::withInitialFrame(const Rect& frame, const std::function<void()>& scope) {
  auto saved = initialFrame();
  initialFrame() = frame;
  scope();
  initialFrame() = saved;
}

void TableViewCell::layoutSubviews() {
  // Labels keep one column free on each side; the first holds the table's row marker.
  Size size = contentView_->bounds().size;
  double width = size.width > 2 ? size.width - 2 : 0;
  if (style_ == TableViewCellStyle::subtitle) {
    textLabel_->setFrame(Rect(1, 0, width, 1));
    detailTextLabel_->setFrame(Rect(1, 1, width, size.height >= 2 ? 1 : 0));
  } else {
    // Centres the line and rounds up the screen to a whole row: height 4 gives 1.5, so row 1.
    double top = size.height > 1 ? static_cast<int>((size.height - 1) / 2) : 0;
    textLabel_->setFrame(Rect(1, top, width, 1));
    detailTextLabel_->setFrame(Rect(1, top, 0, 0));
  }
}

void TableViewCell::drawContent(Canvas& canvas) {
  Rect all(0, 0, frame().size.width, frame().size.height);
  // Tints: where colour cannot show them the row marker tells the keyboard's row, and reverse
  // video stays the bars' own.
  if (selected_)
    canvas.tintRect(all, kSelectedColor);
  else if (highlighted_)
    canvas.tintRect(all, kHighlightedColor);
}

void TableViewCell::drawOverlay(Canvas& canvas) {
  // Where the subviews covered the whole tint (a full bar behind the texts, whose colour is its
  // own), the texts show the highlight instead: bold, in the highlight's dark blue. So a stored
  // episode's row still shows that it is the keyboard's, or tapped.
  if (!selected_ && !highlighted_) return;
  const Color& tint = selected_ ? kSelectedColor : kHighlightedColor;
  canvas.emphasizeWhereTintIsCovered(Rect(0, 0, frame().size.width, frame().size.height), tint.rgb(),
                                     kEmphasisColor, kAttributeBold);
}

void TableViewCell::setSelected(bool selected, bool) {
  if (selected == selected_) return;
  selected_ = selected;
  setNeedsDisplay();
}

void TableViewCell::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  setNeedsDisplay();
}

void TableViewCell::prepareForReuse() {
  setSelected(false, false);
  setHighlighted(false);
}

}  // namespace ui
