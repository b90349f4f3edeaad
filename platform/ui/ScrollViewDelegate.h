#pragma once
// What a scroll view tells its delegate. Every callback has a default that does nothing.
// Called on the main thread.

namespace ui {

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  // The user scrolled (a key, the wheel), or the content offset changed.
  virtual void scrollViewDidScroll(ScrollView& scrollView) { (void)scrollView; }
};

}  // namespace ui
