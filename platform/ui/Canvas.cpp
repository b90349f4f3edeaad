/*
 * Draws fills, tints, text and the cursor into a Surface of cells, through small copyable canvases
 * that each hold an origin and a clip. The origin is fractional and the clip is in whole surface
 * cells, so local coordinates are rounded only when cells are chosen. Copies share one surface, so
 * a later drawing covers an earlier one. Text keeps the background it lands on, which means a
 * view's fill has to come before its text. A wide character takes two cells, and empty text marks
 * the right one.
 */
#include "ui/Canvas.h"

#include <algorithm>
#include <cmath>

#include "ui/TextLayout.h"

namespace ui {

namespace {
// Halves round away from zero. Callers round edges, not widths, so neighbours meet without a gap:
// 0 to 2.5 fills cells 0 to 2, and 2.5 to 5 fills cells 3 and 4.
int roundCell(double v) {
  return static_cast<int>(std::lround(v));
}
RGB mix(RGB from, RGB to, float alpha) {
  return Color::fromRGB(to, alpha).compositedOver(from);
}

// Where an opaque fill of `fill` shows as reverse video: in each mode of few colours that shows
// it as the screen's own background (a blank cell's white, the terminal's default without
// colour) although it is another colour. It depends on the fill alone, not on what lies under
// it, so a tint below (see tintRect) or a white view over a tinted row changes nothing.
std::uint8_t reversedWhereAlikeWithTheScreen(RGB fill) {
  const RGB screen = Cell{}.background;
  if (fill == screen) return 0;
  std::uint8_t reversed = 0;
  if (showsAlike(screen, fill, ColorMode::basic)) reversed |= kReversedInBasicColors;
  if (showsAlike(screen, fill, ColorMode::none)) reversed |= kReversedWithoutColor;
  return reversed;
}
}  // namespace

// The clip starts as the whole surface, with exclusive maximum edges. Only a pointer is kept, so
// the surface must outlive the canvas and its copies.
Canvas::Canvas(Surface& surface)
    : surface_(&surface), clipMaxX_(surface.columns()), clipMaxY_(surface.rows()) {}

int Canvas::originX() const {
  return roundCell(originX_);
}

int Canvas::originY() const {
  return roundCell(originY_);
}

// The clip can only shrink: under a clip ending at 80, a frame from 70 to 90 draws in 70 to 79.
// The origin stays unrounded, so nested offsets of 0.4 and 0.4 land on cell 1, not 0.
Canvas Canvas::child(const Rect& frame) const {
  Canvas c = *this;
  c.originX_ = originX_ + frame.minX();
  c.originY_ = originY_ + frame.minY();
  c.clipMinX_ = std::max(clipMinX_, roundCell(c.originX_));
  c.clipMinY_ = std::max(clipMinY_, roundCell(c.originY_));
  c.clipMaxX_ = std::min(clipMaxX_, roundCell(c.originX_ + frame.width()));
  c.clipMaxY_ = std::min(clipMaxY_, roundCell(c.originY_ + frame.height()));
  return c;
}

// Moves the origin but keeps the clip, so content shifts under a fixed opening.
Canvas Canvas::offset(Point delta) const {
  Canvas c = *this;
  c.originX_ += delta.x;
  c.originY_ += delta.y;
  return c;
}

// Subtracts the unrounded origin, so the corner can be fractional: clip 2 with origin 2.4 gives
// -0.4. An empty clip gives size zero, not a negative one.
Rect Canvas::visibleLocalRect() const {
  int w = std::max(0, clipMaxX_ - clipMinX_);
  int h = std::max(0, clipMaxY_ - clipMinY_);
  return Rect(clipMinX_ - originX_, clipMinY_ - originY_, w, h);
}

void Canvas::fillRect(const Rect& rect, const Color& color) {
  fill(rect, color, Fallback::reverseVideo);
}

void Canvas::tintRect(const Rect& rect, const Color& color) {
  fill(rect, color, Fallback::none);
}

void Canvas::fill(const Rect& rect, const Color& color, Fallback fallback) {
  if (color.isClear()) return;
  int x0 = std::max(clipMinX_, roundCell(originX_ + rect.minX()));
  int y0 = std::max(clipMinY_, roundCell(originY_ + rect.minY()));
  int x1 = std::min(clipMaxX_, roundCell(originX_ + rect.maxX()));
  int y1 = std::min(clipMaxY_, roundCell(originY_ + rect.maxY()));
  if (x0 >= x1 || y0 >= y1) return;
  bool opaque = color.alpha() >= 1.0f;
  RGB solid = color.rgb();
  // The same for every cell of the fill: looked up once.
  bool reverses = opaque && fallback == Fallback::reverseVideo;
  std::uint8_t reversed = reverses ? reversedWhereAlikeWithTheScreen(solid) : 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      Cell& cell = surface_->at(x, y);
      if (opaque) {
        // Written even when zero, which clears the mark of an earlier fill. An opaque tint skips
        // this and leaves the mark alone.
        if (reverses) cell.reversedIn = reversed;
        cell.background = solid;
        cell.text = " ";
        cell.attributes = kAttributeNone;
      } else {
        // A translucent colour keeps the text and blends into both colours, so the characters look
        // covered too.
        cell.background = color.compositedOver(cell.background);
        cell.foreground = color.compositedOver(cell.foreground);
      }
    }
    if (opaque) {
      // A wide character cut in half by the fill loses its other half too.
      if (x0 > 0 && surface_->at(x0, y).text.empty()) surface_->at(x0 - 1, y).text = " ";
      // This cell may lie just past the clip: a fill of columns 3 to 5 checks column 6, whose left
      // half would be in column 5.
      if (x1 < surface_->columns() && surface_->at(x1, y).text.empty()) surface_->at(x1, y).text = " ";
    }
  }
}

// Works all or nothing: a single visible cell whose background still equals the tint exactly ends
// the call before anything changes. An empty area changes nothing.
void Canvas::emphasizeWhereTintIsCovered(const Rect& rect, RGB tint, RGB foreground,
                                         std::uint8_t attributes) {
  int x0 = std::max(clipMinX_, roundCell(originX_ + rect.minX()));
  int y0 = std::max(clipMinY_, roundCell(originY_ + rect.minY()));
  int x1 = std::min(clipMaxX_, roundCell(originX_ + rect.maxX()));
  int y1 = std::min(clipMaxY_, roundCell(originY_ + rect.maxY()));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (surface_->at(x, y).background == tint) return;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      Cell& cell = surface_->at(x, y);
      cell.foreground = foreground;
      cell.attributes |= attributes;
    }
}

void Canvas::dimCell(int x, int y, RGB color, float alpha) {
  int ax = originX() + x;
  int ay = originY() + y;
  if (ax < clipMinX_ || ax >= clipMaxX_ || ay < clipMinY_ || ay >= clipMaxY_) return;
  Cell& cell = surface_->at(ax, ay);
  cell.background = mix(cell.background, color, alpha);
  cell.foreground = mix(cell.foreground, color, alpha);
}

// Takes surface coordinates, not local ones, and leaves the cell's background as it is.
void Canvas::putCell(int ax, int ay, const std::string& text, int width, RGB foreground,
                     std::uint8_t attributes) {
  if (ay < clipMinY_ || ay >= clipMaxY_ || ax < clipMinX_ || ax >= clipMaxX_) return;
  const std::string* shown = &text;
  static const std::string kSpace = " ";
  if (width == 2 && ax + 1 >= clipMaxX_) {
    shown = &kSpace;  // half a wide character cannot be drawn
    width = 1;
  }
  Cell& cell = surface_->at(ax, ay);
  // Tested before the new text goes in, since the old empty text is what shows that a left half
  // stands at ax - 1.
  if (cell.text.empty() && ax > 0) surface_->at(ax - 1, ay).text = " ";
  int after = ax + width;
  if (after < surface_->columns() && surface_->at(after, ay).text.empty()) surface_->at(after, ay).text = " ";
  cell.text = *shown;
  cell.foreground = foreground;
  cell.attributes = attributes;
  // The right half copies the background and reverse mark, so both halves look alike.
  if (width == 2) {
    Cell& right = surface_->at(ax + 1, ay);
    right.text.clear();
    right.foreground = foreground;
    right.attributes = attributes;
    right.background = cell.background;
    right.reversedIn = cell.reversedIn;
  }
}

int Canvas::drawText(int x, int y, int width, std::string_view text, const Color& foreground,
                     std::uint8_t attributes, TextAlignment alignment) {
  if (width <= 0) return 0;
  return drawCells(x, y, width, TextLayout::layoutLine(text, width), foreground, attributes, alignment);
}

// Returns the columns the cells take, clipped ones included. Centring rounds down: 5 columns in 10
// start at 2. Cells wider than the width start left of x when right-aligned.
int Canvas::drawCells(int x, int y, int width, const std::vector<TextCell>& cells, const Color& foreground,
                      std::uint8_t attributes, TextAlignment alignment) {
  if (width <= 0) return 0;
  int used = 0;
  for (const auto& c : cells)
    used += c.width;
  int start = x;
  if (alignment == TextAlignment::center) start = x + (width - used) / 2;
  if (alignment == TextAlignment::right) start = x + width - used;
  int ax = originX() + start;
  int ay = originY() + y;
  for (const auto& c : cells) {
    // The position can be off the surface here, because putCell checks the clip only afterwards.
    RGB below = (ax >= 0 && ax < surface_->columns() && ay >= 0 && ay < surface_->rows())
                    ? surface_->at(ax, ay).background
                    : RGB{};
    putCell(ax, ay, c.text, c.width, foreground.compositedOver(below), attributes);
    ax += c.width;
  }
  return used;
}

void Canvas::addAttributes(int x, int y, std::uint8_t attributes) {
  int ax = originX() + x;
  int ay = originY() + y;
  if (ax < clipMinX_ || ax >= clipMaxX_ || ay < clipMinY_ || ay >= clipMaxY_) return;
  surface_->at(ax, ay).attributes |= attributes;
}

// Outside the clip nothing is sent, so a position set earlier stays.
void Canvas::placeCursor(int x, int y) {
  int ax = originX() + x;
  int ay = originY() + y;
  if (ax < clipMinX_ || ax >= clipMaxX_ || ay < clipMinY_ || ay >= clipMaxY_) return;
  surface_->setCursor(CursorPosition{ax, ay});
}

}  // namespace ui
