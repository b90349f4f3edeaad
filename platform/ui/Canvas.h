#pragma once
// What a view draws with: a Surface seen through an origin and a clipping rectangle, both in
// whole screen cells. Fills blend their colour over what is already there, so a clear colour
// paints nothing; text is made inert and cut to fit (see TextLayout.h). Main thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Surface.h"
#include "ui/TextLayout.h"

namespace ui {

enum class TextAlignment { left, center, right };

class Canvas {
 public:
  explicit Canvas(Surface& surface);

  // A canvas for a child: origin moved by `frame`'s origin, clip narrowed to `frame`.
  Canvas child(const Rect& frame) const;
  // The same clip with the origin moved by `delta` (a scrolled view draws its content so).
  Canvas offset(Point delta) const;

  Surface& surface() const { return *surface_; }
  // The drawable area in local coordinates (after clipping), whole cells.
  Rect visibleLocalRect() const;

  // Blends `color` over the background of every cell in `rect` (local coordinates). An opaque
  // colour that a terminal of few colours cannot show apart from the screen's own background
  // marks the cells to show in reverse video there (see Surface.h), so a bar still fills from
  // the left.
  void fillRect(const Rect& rect, const Color& color);
  // The same for a tint that only colour can show (a row's highlight): on few colours or none
  // it leaves the cells as they show, so it is never mistaken for a bar.
  void tintRect(const Rect& rect, const Color& color);
  // When no cell in `rect` shows the background `tint` any more (its subviews covered it all: a
  // full bar, whose colour is its own), gives every cell there the foreground colour
  // `foreground` and adds `attributes`, keeping texts and backgrounds: the highlight of a row
  // whose tint cannot be seen.
  void emphasizeWhereTintIsCovered(const Rect& rect, RGB tint, RGB foreground, std::uint8_t attributes);
  // Multiplies the cell at local (x, y): its background and foreground are mixed toward `color`
  // with `alpha`.
  void dimCell(int x, int y, RGB color, float alpha);
  // Draws one line of outside text at local (x, y), at most `width` columns wide, inert and cut
  // with "…"; keeps each cell's background. Returns the columns used.
  int drawText(int x, int y, int width, std::string_view text, const Color& foreground,
               std::uint8_t attributes = kAttributeNone, TextAlignment alignment = TextAlignment::left);
  // The same with the text laid out already (TextLayout::layoutLine for `width` columns).
  int drawCells(int x, int y, int width, const std::vector<TextCell>& cells, const Color& foreground,
                std::uint8_t attributes = kAttributeNone, TextAlignment alignment = TextAlignment::left);
  // Sets the attributes of the cell at local (x, y) (or'ed with what is there).
  void addAttributes(int x, int y, std::uint8_t attributes);
  // Shows the terminal's text cursor at local (x, y) if that cell is visible.
  void placeCursor(int x, int y);

  int originX() const;
  int originY() const;

 private:
  enum class Fallback { reverseVideo, none };
  void fill(const Rect& rect, const Color& color, Fallback fallback);

  Surface* surface_;
  void putCell(int absX, int absY, const std::string& text, int width, RGB foreground,
               std::uint8_t attributes);

  double originX_ = 0;
  double originY_ = 0;
  int clipMinX_ = 0;
  int clipMinY_ = 0;
  int clipMaxX_ = 0;
  int clipMaxY_ = 0;
};

}  // namespace ui
