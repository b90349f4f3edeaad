/*
 * Builds colours from clamped float components and blends them onto 8-bit cell colours.
 */
#include "ui/Color.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {
std::uint8_t toByte(float component) {
  // clamp lets NaN through and lround has no defined result for it, so NaN becomes 0 first.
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
  // Bytes divided by 255 are already within 0 and 1; only alpha needs clamping.
  return Color(rgb.red / 255.0f, rgb.green / 255.0f, rgb.blue / 255.0f, clampUnit(alpha));
}

RGB Color::rgb() const {
  return RGB{toByte(red_), toByte(green_), toByte(blue_)};
}

// The two early returns skip the arithmetic at the ends. In between, white with alpha 0.5 over
// black gives 0.5 * 255 = 127.5, rounded to 128.
RGB Color::compositedOver(RGB below) const {
  if (alpha_ >= 1.0f) return rgb();
  if (alpha_ <= 0.0f) return below;
  auto mix = [this](float top, std::uint8_t bottom) {
    return toByte(top * alpha_ + (bottom / 255.0f) * (1.0f - alpha_));
  };
  return RGB{mix(red_, below.red), mix(green_, below.green), mix(blue_, below.blue)};
}

}  // namespace ui
