#pragma once
// The one progress overlay of the application: a small box with an indeterminate spinner in the
// middle of the screen, over a mask that catches every key and click until it is dismissed. The gradient mask
// dims the screen radially: transparent at the centre, reaching 75 % black at a distance equal to the
// screen's shorter side and staying there beyond; distances count a cell as twice as tall as it
// is wide. show draws at once, because the caller then holds the main thread; dismiss fades the
// overlay out over 0.15 s while the box shrinks to 80 %, and does nothing when nothing shows.
// The spinner and the fade run on main-queue timers. Main thread only.

#include <chrono>

#include "ui/Geometry.h"
#include "ui/Responder.h"

namespace ui {

enum class ProgressHUDMaskType {
  none = 1,      // no mask: input still goes through
  clear = 2,     // a transparent mask that catches input
  black = 3,     // 50 % black, catches input
  gradient = 4,  // the radial gradient above, catches input
};

class ProgressHUD {
 public:
  static constexpr std::chrono::milliseconds kFadeDuration{150};
  static constexpr float kMaxMaskAlpha = 0.75f;
  static constexpr float kDismissedScale = 0.8f;

  static void show();
  static void showWithMaskType(ProgressHUDMaskType maskType);
  static void dismiss();

  // Showing, or fading out.
  static bool isVisible();
  static bool isFading();
  // 1 while shown, falling to 0 over the fade.
  static float opacity();
  // The box's size relative to its full size: 1 while shown, 0.8 at the end of the fade.
  static float boxScale();
  // The box in screen cells.
  static Rect boxRect();
  // How dark the mask makes the screen cell (column, row): 0 ... 0.75, times opacity().
  static float maskAlphaAtCell(int column, int row);
  // Whether the overlay takes input (a mask type other than none, while shown; never while it
  // fades, so that keys typed once it is dismissed reach the screen below).
  static bool catchesInput();
  // While it catches input, the responder that swallows every key; else nullptr.
  static Responder* inputResponder();
  // Removes the overlay at once, without a fade (tests and teardown).
  static void reset();
};

}  // namespace ui
