/*
 * Builds a bar button whose title picks its default keys, tests key events against those keys and
 * runs the stored action with the button as sender.
 */
#include "ui/BarButtonItem.h"

#include <algorithm>

#include "foundation/Text.h"

namespace ui {

std::shared_ptr<BarButtonItem> BarButtonItem::create(std::string title, Action action) {
  return std::make_shared<BarButtonItem>(std::move(title), std::move(action));
}

// The title is compared only here, so a later setTitle leaves the keys as they are.
BarButtonItem::BarButtonItem(std::string title, Action action)
    : title_(std::move(title)), action_(std::move(action)) {
  // The terminal's forms of the usual system buttons: Esc cancels, '/' and 's' search.
  if (foundation::equalsIgnoreCaseASCII(title_, "Cancel") ||
      foundation::equalsIgnoreCaseASCII(title_, "Done"))
    keyEquivalents_ = {KeyEvent::named(Key::escape)};
  else if (foundation::equalsIgnoreCaseASCII(title_, "Search"))
    keyEquivalents_ = {KeyEvent::character("/"), KeyEvent::character("s")};
}

bool BarButtonItem::matchesKey(const KeyEvent& event) const {
  return std::any_of(keyEquivalents_.begin(), keyEquivalents_.end(),
                     [&](const KeyEvent& key) { return key.matches(event); });
}

// The strong reference keeps the button alive until the action returns, even if the action drops
// its last other owner.
void BarButtonItem::sendAction() {
  auto keepAlive = sharedSelf<BarButtonItem>();
  if (action_) action_(keepAlive);
}

}  // namespace ui
