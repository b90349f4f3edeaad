/*
 * Builds colours from floats held between 0 and 1, blends them over 8-bit triples, and maps
 * triples to the colours a limited terminal shows. The palette and basic mappings are pure
 * functions, and showsAlike compares their results, so two different triples count as alike when
 * both land on the same entry.
 */
#include "ui/Color.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ui {

namespace {
std::uint8_t toByte(float component) {
  // NaN is tested first because std::clamp would pass it through and std::lround has no defined
  // result for it. 0.5 becomes 128.
  float c = std::isnan(component) ? 0.0f : std::clamp(component, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::lround(c * 255.0f));
}
float clampUnit(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}
}  // namespace

Color Color::colorWithRedGreenBlueAlpha(float red, float green, float blue, float alpha) {
  return Color(clampUnit(red), clampUnit(green), clampUnit(blue), clampUnit(alpha));
}

Color Color::colorWithWhiteAlpha(float white, float alpha) {
  return colorWithRedGreenBlueAlpha(white, white, white, alpha);
}

Color Color::clearColor() {
  return Color();
}

Color Color::blackColor() {
  return Color(0, 0, 0, 1);
}

Color Color::whiteColor() {
  return Color(1, 1, 1, 1);
}

Color Color::fromRGB(RGB rgb, float alpha) {
  return Color(rgb.red / 255.0f, rgb.green / 255.0f, rgb.blue / 255.0f, clampUnit(alpha));
}

RGB Color::rgb() const {
  return RGB{toByte(red_), toByte(green_), toByte(blue_)};
}

RGB Color::compositedOver(RGB below) const {
  // Both ends skip the float mix, so a clear colour returns `below` unchanged.
  if (alpha_ >= 1.0f) return rgb();
  if (alpha_ <= 0.0f) return below;
  auto mix = [this](float top, std::uint8_t bottom) {
    return toByte(top * alpha_ + (bottom / 255.0f) * (1.0f - alpha_));
  };
  return RGB{mix(red_, below.red), mix(green_, below.green), mix(blue_, below.blue)};
}

int nearestPaletteColor(RGB c) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  auto cubeIndex = [](int v) {
    int best = 0;
    // The strict comparison leaves ties at the lower level: 115 is 20 from both 95 and 135 and
    // stays at 95.
    for (int i = 1; i < 6; ++i)
      if (std::abs(levels[i] - v) < std::abs(levels[best] - v)) best = i;
    return best;
  };
  int r = cubeIndex(c.red), g = cubeIndex(c.green), b = cubeIndex(c.blue);
  auto distance = [&](int R, int G, int B) {
    int dr = R - c.red, dg = G - c.green, db = B - c.blue;
    return dr * dr * 2 + dg * dg * 4 + db * db * 3;
  };
  int cube = 16 + 36 * r + 6 * g + b;
  int cubeDistance = distance(levels[r], levels[g], levels[b]);
  int average = (c.red + c.green + c.blue) / 3;
  // Adding 5 rounds to the nearest step: an average of 128 gives 125 / 10 = 12, level 128, index
  // 244. The clamp holds white, which gives 25, at 23.
  int grey = std::clamp((average - 8 + 5) / 10, 0, 23);
  int greyLevel = 8 + 10 * grey;
  int greyDistance = distance(greyLevel, greyLevel, greyLevel);
  // A tie goes to the cube, so pure black is 16.
  return greyDistance < cubeDistance ? 232 + grey : cube;
}

int nearestBasicColor(RGB c) {
  return (c.red > 127 ? 1 : 0) | (c.green > 127 ? 2 : 0) | (c.blue > 127 ? 4 : 0);
}

bool showsAlike(RGB a, RGB b, ColorMode mode) {
  switch (mode) {
    case ColorMode::trueColor:
      return a == b;
    case ColorMode::palette256:
      return nearestPaletteColor(a) == nearestPaletteColor(b);
    case ColorMode::basic:
      return nearestBasicColor(a) == nearestBasicColor(b);
    case ColorMode::none:
      return true;
  }
  return a == b;
}

}  // namespace ui
