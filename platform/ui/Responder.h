#pragma once
// The base of everything that takes part in input: views, view controllers, the application and
// its delegate. A key goes first to the window's first responder and then up the chain of next
// responders (a view's superview or its controller) until one handles it. Main thread only.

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

  // Handles a key; the default passes it to nextResponder(). True when handled.
  virtual bool keyPressed(const KeyEvent& event);

 protected:
  Responder() = default;
};

}  // namespace ui
