/*
 * Draws one line of text chosen in a fixed order: a question first, then a message, then the front
 * screen's prompt or its key hints. postMessage and the ask methods store what to show and request
 * a redraw, and drawContent makes the choice afresh each time it runs. A question also becomes
 * first responder, so keyPressed gets the keys and ends it through answer, which clears the
 * question's state, hands the keyboard back and runs the chosen callback last. Messages end by
 * token, either from the expiry timer or from a caller of clearMessage.
 */
#include "ui/StatusLine.h"

#include <algorithm>

#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/Canvas.h"
#include "ui/TextLayout.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace ui {

namespace {
const Color kLineColor = Color::colorWithWhiteAlpha(0.95f, 1.0f);
const Color kKeyColor = Color::blackColor();
const Color kActionColor = Color::colorWithWhiteAlpha(0.30f, 1.0f);
const Color kFailureColor = Color::colorWithRedGreenBlueAlpha(0.70f, 0.0f, 0.0f, 1.0f);
// lineWidth and drawContent both count this separator as 2, so its length cannot change without
// changing them.
constexpr const char* kSeparator = "  ";

std::string hintText(const KeyHint& hint) {
  return hint.key + " " + hint.action;
}

int lineWidth(const std::vector<const KeyHint*>& hints) {
  int width = 0;
  for (const KeyHint* hint : hints) {
    if (width > 0) width += 2;
    width += TextLayout::displayWidth(hintText(*hint));
  }
  return width;
}
}  // namespace

std::shared_ptr<StatusLine> StatusLine::create(const Rect& frame) {
  return std::make_shared<StatusLine>(frame);
}

StatusLine::StatusLine(const Rect& frame) : View(frame) {
  setBackgroundColor(kLineColor);
}

StatusLine::~StatusLine() = default;

std::shared_ptr<StatusLine> StatusLine::current() {
  foundation::assertMainThread();
  auto window = Application::sharedApplication()->keyWindow();
  return window ? window->statusLine() : nullptr;
}

std::uint64_t StatusLine::postMessage(const std::string& text, StatusMessageKind kind,
                                      std::optional<std::chrono::milliseconds> lifetime) {
  foundation::assertMainThread();
  message_ = text;
  messageKind_ = kind;
  // A new token makes older ones stale: once message 2 is posted, a late clearMessage(1) finds
  // messageToken_ at 2 and leaves the new text alone.
  std::uint64_t token = ++messageToken_;
  expiry_.reset();
  if (lifetime)
    expiry_ = std::make_unique<Timer>(*lifetime, [weak = weakSelf<StatusLine>(), token] {
      // The timer holds the line weakly, so a pending expiry does not keep a removed status line
      // alive.
      if (auto self = weak.lock()) self->clearMessage(token);
    });
  setNeedsDisplay();
  return token;
}

// expiry_ is left in place, because this call may come from inside that timer's own callback.
void StatusLine::clearMessage(std::uint64_t token) {
  foundation::assertMainThread();
  if (token != messageToken_ || !message_) return;
  message_.reset();
  setNeedsDisplay();
}

bool StatusLine::beginQuestion(const std::string& question) {
  // An open question is answered no before anything new is stored, because answer wipes the
  // callbacks, the typed text and the previous responder.
  if (question_) answer(false);
  Window* w = window();
  if (!w) return false;
  Responder* first = w->firstResponder();
  previousResponder_ = first ? first->weakSelf<Responder>() : std::weak_ptr<Responder>();
  // Set before becomeFirstResponder, since canBecomeFirstResponder is true only while there is a
  // question.
  question_ = question;
  if (!becomeFirstResponder()) {
    question_.reset();
    return false;
  }
  setNeedsDisplay();
  return true;
}

void StatusLine::ask(const std::string& question, std::function<void()> onYes, std::function<void()> onNo) {
  foundation::assertMainThread();
  // The callbacks are stored only once the question stands; when it cannot be asked, for example
  // without a window, neither is kept or run.
  if (!beginQuestion(question)) return;
  onYes_ = std::move(onYes);
  onNo_ = std::move(onNo);
}

void StatusLine::askText(const std::string& question, std::function<void(const std::string&)> onAnswer,
                         std::function<void()> onCancel) {
  foundation::assertMainThread();
  if (!beginQuestion(question)) return;
  editor_.setText("");
  // A set onAnswer_ is what marks a text question for keyPressed, answer and drawContent.
  onAnswer_ = std::move(onAnswer);
  onNo_ = std::move(onCancel);
}

// The callback is moved out and runs after the state is cleared and the keyboard handed back, so
// it can ask the next question without that one being wiped here. keepAlive covers a callback that
// releases the line.
void StatusLine::answer(bool yes) {
  auto keepAlive = sharedSelf<StatusLine>();
  std::function<void()> action = yes ? std::move(onYes_) : std::move(onNo_);
  // The typed text is copied into the action now, before editor_ is emptied below.
  if (yes && onAnswer_) action = [onAnswer = std::move(onAnswer_), text = editor_.text()] { onAnswer(text); };
  question_.reset();
  onYes_ = nullptr;
  onNo_ = nullptr;
  onAnswer_ = nullptr;
  editor_.setText("");
  if (Window* w = window(); w && w->firstResponder() == this) w->setFirstResponder(nullptr);
  if (auto previous = std::dynamic_pointer_cast<View>(previousResponder_.lock()))
    previous->becomeFirstResponder();
  previousResponder_.reset();
  setNeedsDisplay();
  if (action) action();
}

bool StatusLine::keyPressed(const KeyEvent& event) {
  if (!question_) return View::keyPressed(event);
  if (onAnswer_) {
    if (event.key == Key::enter)
      answer(true);
    else if (event.key == Key::escape)
      answer(false);
    else if (editor_.handleKey(event) != LineEditor::Outcome::ignored)
      setNeedsDisplay();
    return true;  // every key goes to the answer until it is given
  }
  if (event.isCharacter('y') || event.isCharacter('Y'))
    answer(true);
  else if (event.isCharacter('n') || event.isCharacter('N') || event.key == Key::escape)
    answer(false);
  return true;  // a question takes every key until it is answered
}

std::string StatusLine::fitHints(const std::vector<KeyHint>& hints, int columns) {
  std::vector<const KeyHint*> shown;
  for (const auto& hint : hints)
    shown.push_back(&hint);
  // Rare hints leave from the end first, then optional ones, then essential ones, until the rest
  // fits.
  for (auto importance :
       {KeyHintImportance::rare, KeyHintImportance::optional, KeyHintImportance::essential}) {
    // After erase, `it` stands at the hint behind the removed one, already looked at, so the next
    // --it moves on to the one before. "/ Search", "Enter Download" and "q Quit" take 8 + 2 + 14 +
    // 2 + 6 = 32 columns; with room for 20 and only the middle one optional, it goes and 16
    // remain.
    for (auto it = shown.end(); lineWidth(shown) > columns && it != shown.begin();) {
      --it;
      if ((*it)->importance == importance) it = shown.erase(it);
    }
  }
  std::string line;
  for (const KeyHint* hint : shown) {
    if (!line.empty()) line += kSeparator;
    line += hintText(*hint);
  }
  return line;
}

const NavigationItem* StatusLine::frontItem() const {
  Window* w = window();
  if (!w) return nullptr;
  // The innermost visible screen's hints, else those of the containers around it.
  ViewController* screen = w->frontViewController();
  std::vector<ViewController*> chain;
  // Only the first visible child is followed at each level, so where a container shows several
  // screens, the first one's hints count.
  for (; screen; screen = screen->visibleChildren().empty() ? nullptr : screen->visibleChildren().front())
    chain.push_back(screen);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const NavigationItem& item = (*it)->navigationItem();
    if (!item.keyHints().empty() || item.prompt()) return &item;
  }
  return nullptr;
}

void StatusLine::drawContent(Canvas& canvas) {
  int width = static_cast<int>(frame().size.width + 0.5);
  if (width < 2) return;
  // One column stays blank at each end, which is why drawing starts at column 1.
  int columns = width - 2;
  if (question_ && onAnswer_) {
    // The question, then the answer in the columns left (at least a few, however long it is).
    int used = canvas.drawText(1, 0, std::max(0, columns - 8), *question_, kKeyColor, kAttributeBold);
    // At width 40, columns is 38 and the question gets at most 30; the editor then starts at
    // column 32 with 7 columns, leaving the last one blank.
    editor_.draw(canvas, 1 + used + 1, 0, columns - used - 1, kKeyColor, true);
    return;
  }
  if (question_) {
    canvas.drawText(1, 0, columns, *question_ + " (y/n)", kKeyColor, kAttributeBold);
    return;
  }
  if (message_) {
    bool failure = messageKind_ == StatusMessageKind::failure;
    canvas.drawText(1, 0, columns, *message_, failure ? kFailureColor : kKeyColor,
                    failure ? kAttributeBold : kAttributeNone);
    return;
  }
  const NavigationItem* item = frontItem();
  if (!item) return;
  if (item->prompt()) {
    canvas.drawText(1, 0, columns, *item->prompt(), kKeyColor);
    return;
  }
  const auto& hints = item->keyHints();
  std::string line = fitHints(hints, columns);
  // Keys bold, what they do in grey: walk the fitted line hint by hint.
  int x = 1;
  for (const auto& hint : hints) {
    std::string text = hintText(hint);
    // fitHints keeps the order of the hints, so one that does not start the remaining line was
    // left out to fit and is skipped.
    if (line.compare(0, text.size(), text) != 0) continue;
    int used = canvas.drawText(x, 0, width - 1 - x, hint.key, kKeyColor, kAttributeBold);
    x += used + 1;
    x += canvas.drawText(x, 0, width - 1 - x, hint.action, kActionColor);
    line.erase(0, text.size());
    if (line.starts_with(kSeparator)) {
      line.erase(0, 2);
      x += 2;
    }
  }
  if (!line.empty()) canvas.drawText(x, 0, width - 1 - x, line, kKeyColor);
}

}  // namespace ui
