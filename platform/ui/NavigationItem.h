#pragma once
// What a view controller shows in a navigation bar: a title (the controller's own when unset)
// and a left and a right bar button; and on the window's status line, its key hints. Main
// thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/BarButtonItem.h"
#include "ui/KeyHint.h"

namespace ui {

class NavigationItem {
 public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(const std::optional<std::string>& title) { title_ = title; }
  const std::shared_ptr<BarButtonItem>& leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) { left_ = std::move(item); }
  const std::shared_ptr<BarButtonItem>& rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) { right_ = std::move(item); }
  // A line the status line shows in place of the key hints while this screen is in front
  // ("Press / to search"); a message posted to the line goes over it.
  const std::optional<std::string>& prompt() const { return prompt_; }
  void setPrompt(const std::optional<std::string>& prompt) { prompt_ = prompt; }
  // The keys that act on this screen, in the order the status line shows them.
  const std::vector<KeyHint>& keyHints() const { return keyHints_; }
  void setKeyHints(std::vector<KeyHint> hints) { keyHints_ = std::move(hints); }

 private:
  std::optional<std::string> title_;
  std::shared_ptr<BarButtonItem> left_;
  std::shared_ptr<BarButtonItem> right_;
  std::optional<std::string> prompt_;
  std::vector<KeyHint> keyHints_;
};

}  // namespace ui
