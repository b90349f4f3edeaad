#pragma once
// The episode's details, presented over the episode list or the new episodes: title, date,
// duration, size, the feed's description as plain text with its links listed (read from the kept
// copy when the screen opens, EpisodeDetails; "No description kept" when the copy has none), the
// media URL and the stored file's path, in a text view that scrolls (ui::TextView's keys and the
// wheel). Left, Esc and q go back. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EpisodeDetails.h"
#include "feed/FeedItem.h"
#include "foundation/URL.h"
#include "ui/TextView.h"
#include "ui/ViewController.h"

// The details' paragraphs wrapped at word boundaries to the view's width (again after a width
// change), in a text view that scrolls.
class KQDetailTextView : public ui::TextView {
 public:
  static std::shared_ptr<KQDetailTextView> create(const ui::Rect& frame);
  explicit KQDetailTextView(const ui::Rect& frame) : ui::TextView(frame) {}

  // Each paragraph starts on a line of its own; an empty one is a blank line.
  void setParagraphs(std::vector<std::string> paragraphs);
  void layoutSubviews() override;

 private:
  void wrap();

  std::vector<std::string> paragraphs_;
  int wrappedWidth_ = -1;
};

class KQEpisodeDetailViewController : public ui::ViewController {
 public:
  // The title, date, duration, size and page are what the list showed (`details.known`), the
  // description and content the kept copy's (`details.whole`). `storedFile` is the episode's file when it is
  // stored (else nullptr), `storedBytes` its size; `downloadText` what its row says of a download that is not
  // stored ("downloading 38 %  1.2/3.1 MB", "queued", "paused: no space", "retrying in 8 s"), nullopt when
  // there is none.
  static std::shared_ptr<KQEpisodeDetailViewController> create(
      const EpisodeDetails& details, foundation::URLRef mediaURL, foundation::URLRef storedFile,
      std::optional<std::int64_t> storedBytes, std::optional<std::string> downloadText = std::nullopt);

  void loadView() override;
  void viewDidLoad() override;
  // The paragraphs the screen shows, before wrapping.
  const std::vector<std::string>& paragraphs() const { return paragraphs_; }
  std::shared_ptr<KQDetailTextView> textView() const { return textView_.lock(); }
  void close();

  KQEpisodeDetailViewController() = default;

 private:
  std::vector<std::string> paragraphs_;
  std::weak_ptr<KQDetailTextView> textView_;
};
