#pragma once
// The last line of a window, in the manner of terminal mail and feed readers: the keys of the
// front screen ("/ Search  Enter Download  q Quit", from its navigation item's key hints, cut
// to the width: optional hints go first, from the end) or its prompt in their place while it has
// one, or for a while a message over both
// (the last failure in plain words), or a question that takes the keyboard until it is
// answered: a yes/no question (y, n or Esc), or a question whose answer is typed on the line (as
// a shell's line editor edits; Enter gives it, Esc cancels). A window shows one when given one
// (Window::setStatusLine), and its screens then fill the rows above it. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/KeyHint.h"
#include "ui/LineEditor.h"
#include "ui/NavigationItem.h"
#include "ui/RunLoop.h"
#include "ui/View.h"

namespace ui {

enum class StatusMessageKind { information, failure };

class StatusLine : public View {
 public:
  static constexpr std::chrono::milliseconds kDefaultLifetime{6000};

  static std::shared_ptr<StatusLine> create(const Rect& frame = Rect{});
  explicit StatusLine(const Rect& frame = Rect{});
  ~StatusLine() override;

  // The key window's status line, or nullptr when there is none.
  static std::shared_ptr<StatusLine> current();

  // Shows `text` in place of the key hints for `lifetime` (nullopt: until replaced or cleared),
  // replacing the message before. Returns a token for clearMessage.
  std::uint64_t postMessage(const std::string& text, StatusMessageKind kind = StatusMessageKind::failure,
                            std::optional<std::chrono::milliseconds> lifetime = kDefaultLifetime);
  // Takes the message of `token` away, if it is still the one shown.
  void clearMessage(std::uint64_t token);
  // The message shown now, if any.
  const std::optional<std::string>& message() const { return message_; }

  // Asks `question` (shown with " (y/n)"): y runs onYes, n or Esc runs onNo; every other key is
  // swallowed meanwhile. The keyboard goes back to whoever had it before. A second question
  // replaces the first, which is answered no.
  void ask(const std::string& question, std::function<void()> onYes, std::function<void()> onNo);
  // Asks `question` ("Feed URL:") with the answer typed after it (LineEditor's keys): Enter runs
  // onAnswer with the text as typed, Esc runs onCancel; every other key is swallowed meanwhile.
  // The keyboard goes back as after ask(); a later question replaces it, which cancels it.
  void askText(const std::string& question, std::function<void(const std::string&)> onAnswer,
               std::function<void()> onCancel);
  bool isAsking() const { return question_.has_value(); }
  // The answer typed so far while a text question is asked.
  const std::string& typedAnswer() const { return editor_.text(); }

  // The hints as they fit in `columns` ("/ Search  Enter Download  q Quit").
  static std::string fitHints(const std::vector<KeyHint>& hints, int columns);

  void drawContent(Canvas& canvas) override;
  bool canBecomeFirstResponder() const override { return question_.has_value(); }
  bool keyPressed(const KeyEvent& event) override;

 private:
  // The navigation item of the innermost visible screen in front that has hints or a prompt.
  const NavigationItem* frontItem() const;
  void answer(bool yes);
  // Takes the keyboard for a question; false (and nothing asked) when it cannot.
  bool beginQuestion(const std::string& question);

  std::optional<std::string> message_;
  StatusMessageKind messageKind_ = StatusMessageKind::information;
  std::uint64_t messageToken_ = 0;
  std::unique_ptr<Timer> expiry_;
  std::optional<std::string> question_;
  std::function<void()> onYes_;
  std::function<void()> onNo_;
  // A text question's answer and what it runs; empty for a yes/no question.
  std::function<void(const std::string&)> onAnswer_;
  LineEditor editor_;
  std::weak_ptr<Responder> previousResponder_;
};

}  // namespace ui
