/*
 * Recurses up the responder chain; a key that nothing handles ends in false.
 */
#include "ui/Responder.h"

namespace ui {

bool Responder::keyPressed(const KeyEvent& event) {
  if (Responder* next = nextResponder()) return next->keyPressed(event);
  return false;
}

}  // namespace ui
