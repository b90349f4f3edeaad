/*
 * Stores a present text as one heap block owned by one object, and an absent one as a null
 * pointer. Constructors and assignments from text get their block from copyOf, while moves hand
 * the block over and leave the source absent. Reading goes through size(), which takes the length
 * back out of the block.
 */
#include "feed/OptionalText.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

namespace feed {
namespace {

char* copyOf(std::string_view text) {
  // Feed fields are cut far below 4 GiB; anything longer is cut here rather than wrapped.
  auto size = static_cast<std::uint32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
  // "abc" takes 4 + 3 = 7 bytes; empty text still gets a 4-byte block, which keeps it distinct
  // from nullopt.
  char* block = new char[sizeof size + size];
  std::memcpy(block, &size, sizeof size);
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (size) std::memcpy(block + sizeof size, text.data(), size);
  return block;
}

}  // namespace

OptionalText::OptionalText(std::string_view text) : data_(copyOf(text)) {}

OptionalText::OptionalText(const OptionalText& other) : data_(other.data_ ? copyOf(*other) : nullptr) {}

OptionalText& OptionalText::operator=(const OptionalText& other) {
  // The copy is complete before the move assignment frees the old block, so a failed allocation
  // leaves this text unchanged.
  if (this != &other) *this = other ? OptionalText(*other) : OptionalText();
  return *this;
}

OptionalText& OptionalText::operator=(OptionalText&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}

OptionalText& OptionalText::operator=(std::string_view text) {
  // Copied before the delete because `text` may view this object's own block.
  char* block = copyOf(text);
  delete[] data_;
  data_ = block;
  return *this;
}

OptionalText& OptionalText::operator=(std::nullopt_t) noexcept {
  delete[] data_;
  data_ = nullptr;
  return *this;
}

OptionalText::~OptionalText() {
  delete[] data_;
}

// Requires a block: data_ must not be null, which operator* checks first.
std::uint32_t OptionalText::size() const noexcept {
  std::uint32_t size = 0;
  std::memcpy(&size, data_, sizeof size);
  return size;
}

OptionalText::operator std::optional<std::string>() const {
  if (!data_) return std::nullopt;
  return std::string(**this);
}

std::ostream& operator<<(std::ostream& out, const OptionalText& text) {
  if (!text) return out << "nullopt";
  return out << '"' << *text << '"';
}

}  // namespace feed
