/*
 * Draws a spinner box and an optional mask over the screen, driven by one static State that is
 * hidden, shown or fading. showWithMaskType enters shown and starts the spinner timer, dismiss
 * enters fading and starts the fade timer, and finishFade, reached from the last fade step or from
 * reset, enters hidden. Opacity, box size and mask darkness are worked out from the phase and the
 * clock whenever drawProgressHUD asks, so a fade step has only to request a redraw and notice the
 * end.
 */
#include "ui/ProgressHUD.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/Canvas.h"
#include "ui/Glyph.h"
#include "ui/RunLoop.h"
#include "ui/Surface.h"
#include "ui/detail/ProgressHUDDrawing.h"

namespace ui {

namespace {

enum class Phase { hidden, shown, fading };

struct State {
  Phase phase = Phase::hidden;
  ProgressHUDMaskType mask = ProgressHUDMaskType::gradient;
  // Meaningful only while the phase is fading; dismiss sets it.
  foundation::MainQueue::Clock::time_point fadeStart;
  std::optional<Timer> spinnerTimer;
  std::optional<Timer> fadeTimer;
  unsigned spinnerFrame = 0;
  std::uint64_t generation = 0;  // bumps on every show, so stale timers do nothing
};

State& state() {
  // The main queue is made first so that it outlives the state's timers (statics end in reverse).
  static State s = (foundation::MainQueue::shared(), State{});
  return s;
}

// Ten frames at this interval make one turn a second; the four ASCII frames turn in 0.4 s.
constexpr std::chrono::milliseconds kSpinnerInterval{100};
// A fade of 150 ms takes about five of these steps.
constexpr std::chrono::milliseconds kFadeStep{30};
// At full size the odd width and height leave the spinner a true middle cell, with five columns on
// either side and two rows above and below.
constexpr int kBoxColumns = 11;
constexpr int kBoxRows = 5;
const char* const kSpinnerFrames[] = {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8",
                                      "\xE2\xA0\xBC", "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7",
                                      "\xE2\xA0\x87", "\xE2\xA0\x8F"};
// Where the screen takes no UTF-8: the line that turns, as terminal programs draw it.
const char* const kASCIISpinnerFrames[] = {"|", "/", "-", "\\"};
const RGB kBoxColor{38, 38, 38};
const RGB kSpinnerColor{255, 255, 255};

// How far the fade has come: 0 while shown, 1 when hidden, and in between the share of
// kFadeDuration that has passed, so 75 ms of 150 gives 0.5. It goes by the clock and not by
// counted steps, so a late timer makes the fade jump ahead instead of last longer.
float fadeProgress() {
  const State& s = state();
  if (s.phase != Phase::fading) return s.phase == Phase::shown ? 0.0f : 1.0f;
  auto elapsed =
      std::chrono::duration<float, std::milli>(foundation::MainQueue::Clock::now() - s.fadeStart).count();
  return std::clamp(elapsed / static_cast<float>(ProgressHUD::kFadeDuration.count()), 0.0f, 1.0f);
}

Size screen() {
  return Application::sharedApplication()->screenSize();
}

void scheduleSpinner() {
  State& s = state();
  // The timer is one-shot, so its block arms the next one. emplace destroys the Timer held before,
  // which cancels it; a show during a fade therefore replaces the running chain and does not add a
  // second one that would double the speed.
  s.spinnerTimer.emplace(kSpinnerInterval, [] {
    State& st = state();
    // Fading does not stop the spinner; it turns until the overlay is hidden.
    if (st.phase == Phase::hidden) return;
    ++st.spinnerFrame;
    Application::sharedApplication()->setNeedsDisplay();
    scheduleSpinner();
  });
}

void finishFade() {
  State& s = state();
  s.spinnerTimer.reset();
  s.fadeTimer.reset();
  s.phase = Phase::hidden;
}

void scheduleFadeStep(std::uint64_t generation) {
  State& s = state();
  s.fadeTimer.emplace(kFadeStep, [generation] {
    State& st = state();
    // A step left over from a fade that a new show interrupted carries the old generation and ends
    // its chain here.
    if (st.generation != generation || st.phase != Phase::fading) return;
    if (fadeProgress() >= 1.0f)
      finishFade();
    else
      scheduleFadeStep(generation);
    Application::sharedApplication()->setNeedsDisplay();
  });
}

}  // namespace

void ProgressHUD::show() {
  showWithMaskType(ProgressHUDMaskType::none);
}

void ProgressHUD::showWithMaskType(ProgressHUDMaskType maskType) {
  foundation::assertMainThread();
  State& s = state();
  s.mask = maskType;
  // When already shown, only the mask changes: the spinner goes on undisturbed, and the redraw
  // below still happens.
  if (s.phase != Phase::shown) {
    s.fadeTimer.reset();
    // A show that interrupts a fade carries on from the current frame instead of jumping back to
    // the first.
    if (s.phase == Phase::hidden) s.spinnerFrame = 0;
    ++s.generation;
    s.phase = Phase::shown;
    scheduleSpinner();
  }
  // The caller is about to hold the main thread (a feed load), so the overlay is drawn now.
  Application::sharedApplication()->displayNow();
}

void ProgressHUD::dismiss() {
  foundation::assertMainThread();
  State& s = state();
  // A second dismiss during the fade returns here, so it does not restart fadeStart.
  if (s.phase != Phase::shown) return;
  s.phase = Phase::fading;
  s.fadeStart = foundation::MainQueue::Clock::now();
  scheduleFadeStep(s.generation);
  Application::sharedApplication()->setNeedsDisplay();
}

// Stands in for the spinner timer, whose block waits on the main queue and cannot run while the
// main thread is held. It requests no redraw itself; the result says whether the frame moved,
// which it does not during a fade.
bool detail::advanceSpinnerWhileHeld() {
  State& s = state();
  if (s.phase != Phase::shown) return false;
  ++s.spinnerFrame;
  return true;
}

bool ProgressHUD::isVisible() {
  return state().phase != Phase::hidden;
}

bool ProgressHUD::isFading() {
  return state().phase == Phase::fading;
}

float ProgressHUD::opacity() {
  if (!isVisible()) return 0.0f;
  return 1.0f - fadeProgress();
}

// Halfway through the fade this is 1 - 0.2 * 0.5 = 0.9.
float ProgressHUD::boxScale() {
  if (!isVisible()) return kDismissedScale;
  return 1.0f - (1.0f - kDismissedScale) * fadeProgress();
}

// Rounds to whole cells and centres the box, an odd cell left over going to the right or bottom.
// On an 80 by 24 screen the full box is 11 by 5 at (34, 9); at scale 0.8 it is 9 by 4 at (35, 10).
Rect ProgressHUD::boxRect() {
  Size size = screen();
  float scale = boxScale();
  double w = std::max(1.0, std::round(static_cast<double>(kBoxColumns) * scale));
  double h = std::max(1.0, std::round(static_cast<double>(kBoxRows) * scale));
  double x = std::floor((size.width - w) / 2);
  double y = std::floor((size.height - h) / 2);
  return Rect(x, y, w, h);
}

float ProgressHUD::maskAlphaAtCell(int column, int row) {
  if (!isVisible()) return 0.0f;
  const State& s = state();
  float base = 0.0f;
  switch (s.mask) {
    case ProgressHUDMaskType::none:
    case ProgressHUDMaskType::clear:
      base = 0.0f;
      break;
    case ProgressHUDMaskType::black:
      base = 0.5f;
      break;
    case ProgressHUDMaskType::gradient: {
      // Distances in columns, a row counting as two, from the centre of the screen (a terminal
      // has no on-screen keyboard to keep clear of).
      Size size = screen();
      // Half a cell is added to measure from the cell's middle. On an 80 by 24 screen the radius
      // is min(80, 48) = 48; cell (0, 0) has dx -39.5 and dy -23, a distance of about 45.7, and so
      // a base of about 0.71.
      double dx = (column + 0.5) - size.width / 2;
      double dy = ((row + 0.5) - size.height / 2) * 2;
      double radius = std::min(size.width, size.height * 2);
      double distance = std::sqrt(dx * dx + dy * dy);
      base =
          radius > 0 ? kMaxMaskAlpha * static_cast<float>(std::min(1.0, distance / radius)) : kMaxMaskAlpha;
      break;
    }
  }
  // The mask fades together with the box.
  return base * opacity();
}

bool ProgressHUD::catchesInput() {
  // Once dismissed the overlay only fades: what is typed then is meant for the screen below.
  return state().phase == Phase::shown && state().mask != ProgressHUDMaskType::none;
}

namespace {
// The touch-catching mask as a responder: every key stops here.
class OverlayResponder : public Responder {
 public:
  bool keyPressed(const KeyEvent&) override { return true; }
};
}  // namespace

Responder* ProgressHUD::inputResponder() {
  static OverlayResponder overlay;
  return catchesInput() ? &overlay : nullptr;
}

void ProgressHUD::reset() {
  foundation::assertMainThread();
  finishFade();
  ++state().generation;
}

namespace detail {

void drawProgressHUD(Surface& surface) {
  if (!ProgressHUD::isVisible()) return;
  Canvas canvas(surface);
  // The mask goes down before the box and spinner, so that these are drawn over the dimmed cells.
  // Cells with alpha 0 are left untouched, which is the whole screen for the none and clear types.
  for (int row = 0; row < surface.rows(); ++row)
    for (int column = 0; column < surface.columns(); ++column) {
      float alpha = ProgressHUD::maskAlphaAtCell(column, row);
      if (alpha > 0) canvas.dimCell(column, row, RGB{0, 0, 0}, alpha);
    }
  float opacity = ProgressHUD::opacity();
  Rect box = ProgressHUD::boxRect();
  canvas.fillRect(box, Color::fromRGB(kBoxColor, opacity));
  const State& s = state();
  // spinnerFrame only counts up; the remainder picks the frame, so 13 means index 3 of the ten
  // frames or index 1 of the four.
  const char* frame =
      screenTakesUTF8() ? kSpinnerFrames[s.spinnerFrame % (sizeof kSpinnerFrames / sizeof kSpinnerFrames[0])]
                        : kASCIISpinnerFrames[s.spinnerFrame %
                                              (sizeof kASCIISpinnerFrames / sizeof kASCIISpinnerFrames[0])];
  int cx = static_cast<int>(box.minX() + box.width() / 2);
  int cy = static_cast<int>(box.minY() + box.height() / 2);
  canvas.drawText(cx, cy, 1, frame, Color::fromRGB(kSpinnerColor, opacity), kAttributeBold);
}

}  // namespace detail

}  // namespace ui
