#pragma once
// The base of everything that takes part in input: views, view controllers, the application and
// its delegate. A key goes first to the window's first responder and then up the chain of next
// responders (a view's superview or its controller, a controller's container, up to the window)
// until one handles it. Any responder may register key commands: a key and the action it runs
// when the key reaches this responder unhandled by those before it. Main thread only.

#include <functional>
#include <vector>

#include "foundation/Object.h"
#include "ui/Event.h"

namespace ui {

class Responder : public foundation::Object {
 public:
  // The responder a key goes to when this one does not handle it, or nullptr. A back-pointer to
  // an owner that outlives this responder.
  virtual Responder* nextResponder() const { return nullptr; }

  virtual bool canBecomeFirstResponder() const { return false; }
  // Make this the window's first responder; false when it cannot be one (or is not in a window).
  virtual bool becomeFirstResponder() { return false; }
  // Give the first responder status up; true when this responder no longer holds it.
  virtual bool resignFirstResponder() { return true; }
  virtual bool isFirstResponder() const { return false; }

  // Handles a key: the default runs a matching key command, else passes the key to
  // nextResponder(). True when handled.
  virtual bool keyPressed(const KeyEvent& event);

  // Runs `action` when `key` reaches this responder; a later command for the same key replaces
  // the earlier one.
  void addKeyCommand(KeyEvent key, std::function<void()> action);
  void removeKeyCommand(const KeyEvent& key);
  // Runs this responder's command for the key (a subclass may add commands of its own, such as
  // a controller's bar buttons); true when one ran.
  virtual bool performKeyCommand(const KeyEvent& event);

 protected:
  Responder() = default;

 private:
  struct KeyCommand {
    KeyEvent key;
    std::function<void()> action;
  };
  std::vector<KeyCommand> keyCommands_;
};

}  // namespace ui
