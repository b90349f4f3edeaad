#pragma once
// An optional piece of text in the space of one pointer: a feed item holds six of them, most of
// them absent or short, and a list may hold 200,000 items. Reads like std::optional<std::string>
// (`if (text)`, `*text`, `text->size()`, `text.value_or("")`, `text == "x"`) except that `*text`
// is a std::string_view into the text's own storage, valid while the OptionalText lives; it
// converts to std::optional<std::string> for a copy that outlives it. Immutable once made, so
// safe to read from any thread.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace feed {

class OptionalText {
 public:
  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): reads like optional
  explicit OptionalText(std::string_view text);
  OptionalText(const OptionalText& other);
  OptionalText(OptionalText&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  OptionalText& operator=(const OptionalText& other);
  OptionalText& operator=(OptionalText&& other) noexcept;
  OptionalText& operator=(std::string_view text);
  OptionalText& operator=(std::nullopt_t) noexcept;
  ~OptionalText();

  bool has_value() const noexcept { return data_ != nullptr; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  // The text; empty when there is none.
  std::string_view operator*() const noexcept {
    return data_ ? std::string_view(data_ + sizeof(std::uint32_t), size()) : std::string_view();
  }
  // `text->size()`, `text->empty()`: the view's members, through a temporary that holds it.
  struct Arrow {
    std::string_view view;
    const std::string_view* operator->() const noexcept { return &view; }
  };
  Arrow operator->() const noexcept { return Arrow{**this}; }
  std::string value_or(std::string_view fallback) const { return std::string(data_ ? **this : fallback); }
  operator std::optional<std::string>() const;  // NOLINT(google-explicit-constructor): a copy

  friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
    return a.has_value() == b.has_value() && *a == *b;
  }
  friend bool operator==(const OptionalText& a, std::string_view b) noexcept { return a && *a == b; }
  friend bool operator==(const OptionalText& a, const char* b) noexcept { return a && *a == b; }
  friend bool operator==(const OptionalText& a, const std::string& b) noexcept { return a && *a == b; }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a; }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
    return b ? a == *b : !a;
  }

 private:
  std::uint32_t size() const noexcept;
  // A block of a 32-bit length and the bytes, or nullptr when there is no text.
  char* data_ = nullptr;
};

// Writes the text quoted, or "nullopt" (for test failure messages).
std::ostream& operator<<(std::ostream& out, const OptionalText& text);

}  // namespace feed
