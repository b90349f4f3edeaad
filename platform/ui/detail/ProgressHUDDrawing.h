#pragma once
// Draws the progress overlay over a finished frame (the application calls it last, so the
// overlay lies over every window and screen). Main thread only.

namespace ui {
class Surface;
namespace detail {
void drawProgressHUD(Surface& surface);
// The spinner's next frame, for the application's wait while the main thread is held (the
// spinner's own timer is on the main queue, which does not run then). False when no overlay
// shows.
bool advanceSpinnerWhileHeld();
}  // namespace detail
}  // namespace ui
