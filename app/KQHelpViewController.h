#pragma once
// The help screen, shown modally over whatever screen is in front by `?` (or F1, which works
// while the search field takes typing too): every key, the container's folders (Episodes, the
// log) and the settings, as scrollable text. Esc or `q` closes it. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "ui/TextView.h"
#include "ui/ViewController.h"

class KQHelpViewController : public ui::ViewController {
 public:
  static std::shared_ptr<KQHelpViewController> create();

  // The help's lines: keys by screen, folders, settings.
  static std::vector<ui::TextViewLine> helpLines();

  void loadView() override;
  void viewDidLoad() override;
  // The Close button's action (Esc, q).
  void close(const std::shared_ptr<foundation::Object>& sender);

  std::shared_ptr<ui::TextView> textView() const { return textView_.lock(); }

  KQHelpViewController() = default;

 private:
  std::weak_ptr<ui::TextView> textView_;
};
