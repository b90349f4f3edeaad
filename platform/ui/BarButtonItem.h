#pragma once
// A button in a navigation bar: a title, and an action sent to a target when it is clicked or
// its key is pressed. The target is held weakly (a button whose target went away does nothing);
// the sender passed to the action is the button itself. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Object.h"
#include "ui/Event.h"

namespace ui {

class BarButtonItem : public foundation::Object {
 public:
  using Action = std::function<void(const std::shared_ptr<foundation::Object>& sender)>;

  // An action that needs no target (a lambda that captures what it needs, weakly).
  static std::shared_ptr<BarButtonItem> create(std::string title, Action action);
  // `(target->*action)(sender)` while the target lives.
  template <class T>
  static std::shared_ptr<BarButtonItem> create(
      std::string title, const std::shared_ptr<T>& target,
      void (T::*action)(const std::shared_ptr<foundation::Object>&)) {
    std::weak_ptr<T> weak = target;
    return create(std::move(title), [weak, action](const std::shared_ptr<foundation::Object>& sender) {
      if (auto strong = weak.lock()) ((*strong).*action)(sender);
    });
  }

  explicit BarButtonItem(std::string title, Action action);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // Keys that press the button when nothing in front takes them (e.g. Esc for Cancel, '/' for
  // Search).
  const std::vector<KeyEvent>& keyEquivalents() const { return keyEquivalents_; }
  void setKeyEquivalents(std::vector<KeyEvent> keys) { keyEquivalents_ = std::move(keys); }
  bool matchesKey(const KeyEvent& event) const;

  // Sends the action as a click would.
  void sendAction();

 private:
  std::string title_;
  Action action_;
  std::vector<KeyEvent> keyEquivalents_;
};

}  // namespace ui
