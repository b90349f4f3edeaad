/*
 * Draws a title between two optional buttons on one row and turns clicks into button actions.
 * buttonWidth feeds both the drawing and the hit rectangles, so what is seen and what can be
 * clicked stay aligned. The content is refreshed through the provider at the start of each draw.
 */
#include "ui/NavigationBar.h"

#include "foundation/Text.h"
#include "ui/Canvas.h"
#include "ui/TextLayout.h"

namespace ui {

namespace {
const Color kBarColor = Color::colorWithWhiteAlpha(0.95f, 1.0f);
const Color kTitleColor = Color::blackColor();
const Color kButtonColor = Color::colorWithRedGreenBlueAlpha(0.0f, 0.36f, 0.80f, 1.0f);
constexpr int kMaxButtonColumns = 16;

// The title's columns, at most 16, plus a blank one on each side: 6 columns give 8, 20 give 18. No
// button takes no room.
int buttonWidth(const std::shared_ptr<BarButtonItem>& item) {
  if (!item) return 0;
  return std::min(kMaxButtonColumns, TextLayout::displayWidth(item->title())) + 2;
}
}  // namespace

std::shared_ptr<NavigationBar> NavigationBar::create(const Rect& frame) {
  return std::make_shared<NavigationBar>(frame);
}

NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
  setBackgroundColor(kBarColor);
}

void NavigationBar::setContent(const std::optional<std::string>& title, std::shared_ptr<BarButtonItem> left,
                               std::shared_ptr<BarButtonItem> right) {
  std::optional<std::string> kept;
  if (title) kept = std::string(foundation::truncateUTF8(*title, kMaxTitleBytes));
  // The provider may call this on every draw, so unchanged content must not request another one.
  // The cut title is compared, else an overlong title would differ each time.
  if (kept == title_ && left == left_ && right == right_) return;
  title_ = std::move(kept);
  left_ = std::move(left);
  right_ = std::move(right);
  setNeedsDisplay();
}

Rect NavigationBar::leftButtonRect() const {
  return Rect(0, 0, buttonWidth(left_), 1);
}

Rect NavigationBar::rightButtonRect() const {
  int w = buttonWidth(right_);
  return Rect(frame().size.width - w, 0, w, 1);
}

void NavigationBar::drawContent(Canvas& canvas) {
  // Runs first because the widths below depend on the content it sets.
  if (provider_) provider_();
  int width = static_cast<int>(frame().size.width + 0.5);
  int leftW = buttonWidth(left_);
  int rightW = buttonWidth(right_);
  if (left_) canvas.drawText(1, 0, leftW - 2, left_->title(), kButtonColor, kAttributeBold);
  if (right_)
    canvas.drawText(width - rightW + 1, 0, rightW - 2, right_->title(), kButtonColor, kAttributeBold);
  if (title_) {
    // Centred on the screen when the buttons leave room, else between them.
    int side = std::max(leftW, rightW);
    // Reserving the wider button's room on both sides keeps the title centred: with 80 columns and
    // buttons of 8 and 10, 58 remain from column 11. With 28 columns, a left button of 10 and no
    // right one, only 6 would remain, so the title gets the 16 between them.
    int available = width - 2 * side - 2;
    if (available >= 8) {
      canvas.drawText(side + 1, 0, std::max(0, available), *title_, kTitleColor, kAttributeBold,
                      TextAlignment::center);
    } else {
      canvas.drawText(leftW + 1, 0, std::max(0, width - leftW - rightW - 2), *title_, kTitleColor,
                      kAttributeBold, TextAlignment::center);
    }
  }
}

bool NavigationBar::mouseEvent(const MouseEvent& event, Point point) {
  if (event.action != MouseAction::click) return View::mouseEvent(event, point);
  // The action may replace the buttons or drop the bar, so both are held by local references until
  // it returns.
  auto keepAlive = sharedSelf<NavigationBar>();
  if (left_ && leftButtonRect().containsPoint(point)) {
    auto item = left_;
    item->sendAction();
  } else if (right_ && rightButtonRect().containsPoint(point)) {
    auto item = right_;
    item->sendAction();
  }
  // A click beside the buttons is consumed as well.
  return true;
}

}  // namespace ui
