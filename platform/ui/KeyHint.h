#pragma once
// One entry of a screen's key list on the status line: the key as the user types it ("/",
// "Enter", "q") and what it does there ("Search"). Plain values.

#include <string>

namespace ui {

// Which hints stay when the line is too narrow for all: rare ones go first, then optional ones,
// each from the end.
enum class KeyHintImportance { rare, optional, essential };

struct KeyHint {
  std::string key;
  std::string action;
  KeyHintImportance importance = KeyHintImportance::optional;
};

}  // namespace ui
