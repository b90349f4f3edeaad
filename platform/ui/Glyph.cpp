/*
 * Decides whether the screen gets UTF-8 and finds ASCII replacements for cells when it does not.
 * The environment's locale and the backend's answer are separate questions here: glyph follows the
 * backend's. asciiStandIn tries printable ASCII, then the punctuation table, then the text
 * stripped of its marks, and falls back to question marks.
 */
#include "ui/Glyph.h"

#include <langinfo.h>
#include <locale.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

#include "foundation/Text.h"
#include "ui/Application.h"
#include "ui/backend/Backend.h"

namespace ui {

namespace {

bool namesUTF8(std::string_view name) {
  std::string lower = foundation::toLowerASCII(name);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// True for an empty text as well, so callers that care must test for that themselves.
bool isPrintableASCII(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

// The ASCII look-alike of a code point of punctuation or space, or 0.
char punctuationStandIn(std::uint32_t c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032:
    case 0x00B4:
      return '\'';
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
      return '"';
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212:
      return '-';
    case 0x2026:
      return '~';
    case 0x2022:
    case 0x00B7:
    case 0x2219:
    case 0x25CF:
    case 0x2023:
      return '*';
    case 0x00AB:
    case 0x2039:
      return '<';
    case 0x00BB:
    case 0x203A:
      return '>';
    case 0x00D7:
      return 'x';
    case 0x00A0:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return ' ';
    default:
      return 0;
  }
}

// The cluster's letters without their marks (and compatibility forms made plain: a full-width
// "Ａ" is "A"), when that is ASCII; else "".
std::string withoutMarks(std::string_view text) {
  utf8proc_uint8_t* mapped = nullptr;
  // utf8proc_map allocates the result, which has to be released with free. On an error the length
  // is negative and `plain` stays empty, which the caller shows as "?".
  auto length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
      &mapped, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_STRIPMARK));
  std::string plain;
  if (length > 0) plain.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  std::free(mapped);
  return isPrintableASCII(plain) ? plain : std::string();
}

}  // namespace

bool localeTakesUTF8() {
  // The locale the environment names, as setlocale(LC_CTYPE, "") would take it, but in a locale
  // object of its own: the process's locale (number formats and all) stays "C".
  if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    // The codeset string belongs to the locale object, so it is examined before freelocale.
    bool utf8 = namesUTF8(::nl_langinfo_l(CODESET, locale));
    ::freelocale(locale);
    return utf8;
  }
  // Reached when the locale cannot be loaded. The first variable that is not empty decides alone:
  // an LC_ALL without UTF-8 in its name gives false even if LANG has it.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return namesUTF8(value);
  }
  return false;
}

bool screenTakesUTF8() {
  const auto& backend = Application::sharedApplication()->backend();
  // With no backend yet, UTF-8 is assumed.
  return !backend || backend->takesUTF8();
}

// Returns a view of one of the arguments, so the caller's text must outlive the result.
std::string_view glyph(std::string_view unicode, std::string_view ascii) {
  return screenTakesUTF8() ? unicode : ascii;
}

std::string asciiStandIn(std::string_view text, int columns) {
  std::size_t width = columns >= 2 ? 2 : 1;
  std::string shown;
  if (text.empty()) {
    shown = " ";
  } else if (isPrintableASCII(text)) {
    shown = std::string(text);
  } else {
    std::uint32_t first = 0;
    // A sequence that cannot be decoded counts as 0, which has no entry in the punctuation table.
    if (foundation::utf8SequenceLength(text, 0, &first) == 0) first = 0;
    // The table comes before the stripping because compatibility mapping turns "…" into three
    // dots, too long for its cell.
    if (char c = punctuationStandIn(first)) {
      shown = std::string(1, c);
    } else {
      shown = withoutMarks(text);
    }
  }
  if (shown.empty() || shown.size() > width) shown = std::string(width, '?');
  shown.resize(width, ' ');
  return shown;
}

}  // namespace ui
