#pragma once
// What a view controller shows in a navigation bar: a title (the controller's own when unset)
// and a left and a right bar button. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ui/BarButtonItem.h"

namespace ui {

class NavigationItem {
 public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(const std::optional<std::string>& title) { title_ = title; }
  const std::shared_ptr<BarButtonItem>& leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) { left_ = std::move(item); }
  const std::shared_ptr<BarButtonItem>& rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) { right_ = std::move(item); }

 private:
  std::optional<std::string> title_;
  std::shared_ptr<BarButtonItem> left_;
  std::shared_ptr<BarButtonItem> right_;
};

}  // namespace ui
