#pragma once
// Draws the progress overlay over a finished frame (the application calls it last, so the
// overlay lies over every window and screen). Main thread only.

namespace ui {
class Surface;
namespace detail {
void drawProgressHUD(Surface& surface);
}  // namespace detail
}  // namespace ui
