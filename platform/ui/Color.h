#pragma once
// Colours with red, green, blue and alpha components between 0 and 1 (single precision), and the
// 8-bit RGB triple that a terminal cell is painted with. Alpha 0 is the clear colour: a view
// with a clear background paints nothing, so what lies behind it shows through. Also how a
// terminal of fewer colours shows an RGB triple (ColorMode and the nearest-colour mappings), the
// same for the drawing and for the backend. Plain values and pure functions.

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

// What a terminal can show of a colour.
enum class ColorMode {
  trueColor,   // 24-bit RGB
  palette256,  // the nearest of the 256-colour palette's fixed part (the cube and the grey ramp)
  basic,       // the eight basic colours (terminals of 8 or 16 colours)
  none,        // no colour at all: the terminal's own foreground and background (NO_COLOR)
};

// The index (16-255) of the nearest colour of the 256-colour palette's 6x6x6 cube and grey
// ramp, which themes do not change, unlike the first 16.
int nearestPaletteColor(RGB color);
// The basic colour (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white) a
// terminal of eight colours shows for `color`: each component is on when it is bright.
int nearestBasicColor(RGB color);
// True when a terminal in `mode` shows the two colours as one and the same.
bool showsAlike(RGB a, RGB b, ColorMode mode);

}  // namespace ui
