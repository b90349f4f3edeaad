/*
 * Looks a key up among the responder's own commands and, when none ran, passes it to the next
 * responder, whose keyPressed does the same until one returns true or the chain ends.
 */
#include "ui/Responder.h"

#include <algorithm>

namespace ui {

bool Responder::keyPressed(const KeyEvent& event) {
  if (performKeyCommand(event)) return true;
  if (Responder* next = nextResponder()) return next->keyPressed(event);
  return false;
}

void Responder::addKeyCommand(KeyEvent key, std::function<void()> action) {
  removeKeyCommand(key);
  keyCommands_.push_back(KeyCommand{std::move(key), std::move(action)});
}

void Responder::removeKeyCommand(const KeyEvent& key) {
  std::erase_if(keyCommands_, [&](const KeyCommand& command) { return command.key.matches(key); });
}

bool Responder::performKeyCommand(const KeyEvent& event) {
  auto it = std::find_if(keyCommands_.begin(), keyCommands_.end(),
                         [&](const KeyCommand& command) { return command.key.matches(event); });
  // A command with an empty action counts as no match, so the key travels on.
  if (it == keyCommands_.end() || !it->action) return false;
  auto keepAlive = weakSelf<Responder>().lock();  // the action may let go of this responder
  // Copied because the action may remove or replace its own command, destroying the stored
  // function while it runs.
  auto action = it->action;
  action();
  return true;
}

}  // namespace ui
