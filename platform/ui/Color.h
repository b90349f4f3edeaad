#pragma once
// Colours with red, green, blue and alpha components between 0 and 1 (single precision), and the
// 8-bit RGB triple that a terminal cell is painted with. Alpha 0 is the clear colour: a view
// with a clear background paints nothing, so what lies behind it shows through. Plain values.

#include <cstdint>

namespace ui {

struct RGB {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const RGB&) const = default;
};

class Color {
 public:
  Color() = default;  // clear
  static Color colorWithRedGreenBlueAlpha(float red, float green, float blue, float alpha);
  static Color colorWithWhiteAlpha(float white, float alpha);
  static Color clearColor();
  static Color blackColor();
  static Color whiteColor();
  static Color fromRGB(RGB rgb, float alpha = 1.0f);

  float red() const { return red_; }
  float green() const { return green_; }
  float blue() const { return blue_; }
  float alpha() const { return alpha_; }
  bool isClear() const { return alpha_ <= 0.0f; }

  // The components rounded to 8 bits (alpha ignored).
  RGB rgb() const;
  // This colour laid over `below` with its alpha (source-over).
  RGB compositedOver(RGB below) const;

  bool operator==(const Color&) const = default;

 private:
  Color(float red, float green, float blue, float alpha)
      : red_(red), green_(green), blue_(blue), alpha_(alpha) {}
  float red_ = 0;
  float green_ = 0;
  float blue_ = 0;
  float alpha_ = 0;
};

}  // namespace ui
