#pragma once
// Input as the toolkit sees it, whichever backend produced it: keys (a typed character, a paste,
// or a named key) and mouse events in screen cells. Plain values.

#include <string>
#include <variant>

namespace ui {

enum class Key {
  character,  // `text` holds one typed character (UTF-8)
  paste,      // `text` holds the whole pasted text, delivered as one change
  enter,
  escape,
  backspace,
  tab,
  up,
  down,
  left,
  right,
  pageUp,
  pageDown,
  home,
  end,
  control,  // `text` holds the lowercase letter of a Ctrl chord (Ctrl-A is "a")
  f1,
};

struct KeyEvent {
  Key key = Key::character;
  std::string text;

  static KeyEvent character(std::string text) { return {Key::character, std::move(text)}; }
  static KeyEvent paste(std::string text) { return {Key::paste, std::move(text)}; }
  static KeyEvent named(Key key) { return {key, {}}; }
  static KeyEvent control(char letter) { return {Key::control, std::string(1, letter)}; }
  // True for a typed character equal to `c`.
  bool isCharacter(char c) const { return key == Key::character && text.size() == 1 && text[0] == c; }
  // True for Ctrl and the lowercase letter `c`.
  bool isControl(char c) const { return key == Key::control && text.size() == 1 && text[0] == c; }
  // The same key (and, for characters and pastes, the same text).
  bool matches(const KeyEvent& other) const { return key == other.key && text == other.text; }
};

enum class MouseAction { click, wheelUp, wheelDown };

struct MouseEvent {
  MouseAction action = MouseAction::click;
  int column = 0;  // zero-based screen cell
  int row = 0;
};

using InputEvent = std::variant<KeyEvent, MouseEvent>;

}  // namespace ui
