#include "feed/detail/FeedRecovery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace feed::detail {
namespace {

struct NamedEntity {
  std::string_view name;
  std::string_view text;
};

// Sorted by name (byte order), for a binary search.
constexpr NamedEntity kHTMLEntities[] = {
    {"AElig", "\xC3\x86"},      {"Aacute", "\xC3\x81"},      {"Acirc", "\xC3\x82"},
    {"Agrave", "\xC3\x80"},     {"Alpha", "\xCE\x91"},       {"Aring", "\xC3\x85"},
    {"Atilde", "\xC3\x83"},     {"Auml", "\xC3\x84"},        {"Beta", "\xCE\x92"},
    {"Ccedil", "\xC3\x87"},     {"Chi", "\xCE\xA7"},         {"Dagger", "\xE2\x80\xA1"},
    {"Delta", "\xCE\x94"},      {"ETH", "\xC3\x90"},         {"Eacute", "\xC3\x89"},
    {"Ecirc", "\xC3\x8A"},      {"Egrave", "\xC3\x88"},      {"Epsilon", "\xCE\x95"},
    {"Eta", "\xCE\x97"},        {"Euml", "\xC3\x8B"},        {"Gamma", "\xCE\x93"},
    {"Iacute", "\xC3\x8D"},     {"Icirc", "\xC3\x8E"},       {"Igrave", "\xC3\x8C"},
    {"Iota", "\xCE\x99"},       {"Iuml", "\xC3\x8F"},        {"Kappa", "\xCE\x9A"},
    {"Lambda", "\xCE\x9B"},     {"Mu", "\xCE\x9C"},          {"Ntilde", "\xC3\x91"},
    {"Nu", "\xCE\x9D"},         {"OElig", "\xC5\x92"},       {"Oacute", "\xC3\x93"},
    {"Ocirc", "\xC3\x94"},      {"Ograve", "\xC3\x92"},      {"Omega", "\xCE\xA9"},
    {"Omicron", "\xCE\x9F"},    {"Oslash", "\xC3\x98"},      {"Otilde", "\xC3\x95"},
    {"Ouml", "\xC3\x96"},       {"Phi", "\xCE\xA6"},         {"Pi", "\xCE\xA0"},
    {"Prime", "\xE2\x80\xB3"},  {"Psi", "\xCE\xA8"},         {"Rho", "\xCE\xA1"},
    {"Scaron", "\xC5\xA0"},     {"Sigma", "\xCE\xA3"},       {"THORN", "\xC3\x9E"},
    {"Tau", "\xCE\xA4"},        {"Theta", "\xCE\x98"},       {"Uacute", "\xC3\x9A"},
    {"Ucirc", "\xC3\x9B"},      {"Ugrave", "\xC3\x99"},      {"Upsilon", "\xCE\xA5"},
    {"Uuml", "\xC3\x9C"},       {"Xi", "\xCE\x9E"},          {"Yacute", "\xC3\x9D"},
    {"Yuml", "\xC5\xB8"},       {"Zeta", "\xCE\x96"},        {"aacute", "\xC3\xA1"},
    {"acirc", "\xC3\xA2"},      {"acute", "\xC2\xB4"},       {"aelig", "\xC3\xA6"},
    {"agrave", "\xC3\xA0"},     {"alefsym", "\xE2\x84\xB5"}, {"alpha", "\xCE\xB1"},
    {"and", "\xE2\x88\xA7"},    {"ang", "\xE2\x88\xA0"},     {"aring", "\xC3\xA5"},
    {"asymp", "\xE2\x89\x88"},  {"atilde", "\xC3\xA3"},      {"auml", "\xC3\xA4"},
    {"bdquo", "\xE2\x80\x9E"},  {"beta", "\xCE\xB2"},        {"brvbar", "\xC2\xA6"},
    {"bull", "\xE2\x80\xA2"},   {"cap", "\xE2\x88\xA9"},     {"ccedil", "\xC3\xA7"},
    {"cedil", "\xC2\xB8"},      {"cent", "\xC2\xA2"},        {"chi", "\xCF\x87"},
    {"circ", "\xCB\x86"},       {"clubs", "\xE2\x99\xA3"},   {"cong", "\xE2\x89\x85"},
    {"copy", "\xC2\xA9"},       {"crarr", "\xE2\x86\xB5"},   {"cup", "\xE2\x88\xAA"},
    {"curren", "\xC2\xA4"},     {"dArr", "\xE2\x87\x93"},    {"dagger", "\xE2\x80\xA0"},
    {"darr", "\xE2\x86\x93"},   {"deg", "\xC2\xB0"},         {"delta", "\xCE\xB4"},
    {"diams", "\xE2\x99\xA6"},  {"divide", "\xC3\xB7"},      {"eacute", "\xC3\xA9"},
    {"ecirc", "\xC3\xAA"},      {"egrave", "\xC3\xA8"},      {"empty", "\xE2\x88\x85"},
    {"emsp", "\xE2\x80\x83"},   {"ensp", "\xE2\x80\x82"},    {"epsilon", "\xCE\xB5"},
    {"equiv", "\xE2\x89\xA1"},  {"eta", "\xCE\xB7"},         {"eth", "\xC3\xB0"},
    {"euml", "\xC3\xAB"},       {"euro", "\xE2\x82\xAC"},    {"exist", "\xE2\x88\x83"},
    {"fnof", "\xC6\x92"},       {"forall", "\xE2\x88\x80"},  {"frac12", "\xC2\xBD"},
    {"frac14", "\xC2\xBC"},     {"frac34", "\xC2\xBE"},      {"frasl", "\xE2\x81\x84"},
    {"gamma", "\xCE\xB3"},      {"ge", "\xE2\x89\xA5"},      {"hArr", "\xE2\x87\x94"},
    {"harr", "\xE2\x86\x94"},   {"hearts", "\xE2\x99\xA5"},  {"hellip", "\xE2\x80\xA6"},
    {"iacute", "\xC3\xAD"},     {"icirc", "\xC3\xAE"},       {"iexcl", "\xC2\xA1"},
    {"igrave", "\xC3\xAC"},     {"image", "\xE2\x84\x91"},   {"infin", "\xE2\x88\x9E"},
    {"int", "\xE2\x88\xAB"},    {"iota", "\xCE\xB9"},        {"iquest", "\xC2\xBF"},
    {"isin", "\xE2\x88\x88"},   {"iuml", "\xC3\xAF"},        {"kappa", "\xCE\xBA"},
    {"lArr", "\xE2\x87\x90"},   {"lambda", "\xCE\xBB"},      {"lang", "\xE2\x8C\xA9"},
    {"laquo", "\xC2\xAB"},      {"larr", "\xE2\x86\x90"},    {"lceil", "\xE2\x8C\x88"},
    {"ldquo", "\xE2\x80\x9C"},  {"le", "\xE2\x89\xA4"},      {"lfloor", "\xE2\x8C\x8A"},
    {"lowast", "\xE2\x88\x97"}, {"loz", "\xE2\x97\x8A"},     {"lrm", "\xE2\x80\x8E"},
    {"lsaquo", "\xE2\x80\xB9"}, {"lsquo", "\xE2\x80\x98"},   {"macr", "\xC2\xAF"},
    {"mdash", "\xE2\x80\x94"},  {"micro", "\xC2\xB5"},       {"middot", "\xC2\xB7"},
    {"minus", "\xE2\x88\x92"},  {"mu", "\xCE\xBC"},          {"nabla", "\xE2\x88\x87"},
    {"nbsp", "\xC2\xA0"},       {"ndash", "\xE2\x80\x93"},   {"ne", "\xE2\x89\xA0"},
    {"ni", "\xE2\x88\x8B"},     {"not", "\xC2\xAC"},         {"notin", "\xE2\x88\x89"},
    {"nsub", "\xE2\x8A\x84"},   {"ntilde", "\xC3\xB1"},      {"nu", "\xCE\xBD"},
    {"oacute", "\xC3\xB3"},     {"ocirc", "\xC3\xB4"},       {"oelig", "\xC5\x93"},
    {"ograve", "\xC3\xB2"},     {"oline", "\xE2\x80\xBE"},   {"omega", "\xCF\x89"},
    {"omicron", "\xCE\xBF"},    {"oplus", "\xE2\x8A\x95"},   {"or", "\xE2\x88\xA8"},
    {"ordf", "\xC2\xAA"},       {"ordm", "\xC2\xBA"},        {"oslash", "\xC3\xB8"},
    {"otilde", "\xC3\xB5"},     {"otimes", "\xE2\x8A\x97"},  {"ouml", "\xC3\xB6"},
    {"para", "\xC2\xB6"},       {"part", "\xE2\x88\x82"},    {"permil", "\xE2\x80\xB0"},
    {"perp", "\xE2\x8A\xA5"},   {"phi", "\xCF\x86"},         {"pi", "\xCF\x80"},
    {"piv", "\xCF\x96"},        {"plusmn", "\xC2\xB1"},      {"pound", "\xC2\xA3"},
    {"prime", "\xE2\x80\xB2"},  {"prod", "\xE2\x88\x8F"},    {"prop", "\xE2\x88\x9D"},
    {"psi", "\xCF\x88"},        {"rArr", "\xE2\x87\x92"},    {"radic", "\xE2\x88\x9A"},
    {"rang", "\xE2\x8C\xAA"},   {"raquo", "\xC2\xBB"},       {"rarr", "\xE2\x86\x92"},
    {"rceil", "\xE2\x8C\x89"},  {"rdquo", "\xE2\x80\x9D"},   {"real", "\xE2\x84\x9C"},
    {"reg", "\xC2\xAE"},        {"rfloor", "\xE2\x8C\x8B"},  {"rho", "\xCF\x81"},
    {"rlm", "\xE2\x80\x8F"},    {"rsaquo", "\xE2\x80\xBA"},  {"rsquo", "\xE2\x80\x99"},
    {"sbquo", "\xE2\x80\x9A"},  {"scaron", "\xC5\xA1"},      {"sdot", "\xE2\x8B\x85"},
    {"sect", "\xC2\xA7"},       {"shy", "\xC2\xAD"},         {"sigma", "\xCF\x83"},
    {"sigmaf", "\xCF\x82"},     {"sim", "\xE2\x88\xBC"},     {"spades", "\xE2\x99\xA0"},
    {"sub", "\xE2\x8A\x82"},    {"sube", "\xE2\x8A\x86"},    {"sum", "\xE2\x88\x91"},
    {"sup", "\xE2\x8A\x83"},    {"sup1", "\xC2\xB9"},        {"sup2", "\xC2\xB2"},
    {"sup3", "\xC2\xB3"},       {"supe", "\xE2\x8A\x87"},    {"szlig", "\xC3\x9F"},
    {"tau", "\xCF\x84"},        {"there4", "\xE2\x88\xB4"},  {"theta", "\xCE\xB8"},
    {"thetasym", "\xCF\x91"},   {"thinsp", "\xE2\x80\x89"},  {"thorn", "\xC3\xBE"},
    {"tilde", "\xCB\x9C"},      {"times", "\xC3\x97"},       {"trade", "\xE2\x84\xA2"},
    {"uArr", "\xE2\x87\x91"},   {"uacute", "\xC3\xBA"},      {"uarr", "\xE2\x86\x91"},
    {"ucirc", "\xC3\xBB"},      {"ugrave", "\xC3\xB9"},      {"uml", "\xC2\xA8"},
    {"upsih", "\xCF\x92"},      {"upsilon", "\xCF\x85"},     {"uuml", "\xC3\xBC"},
    {"weierp", "\xE2\x84\x98"}, {"xi", "\xCE\xBE"},          {"yacute", "\xC3\xBD"},
    {"yen", "\xC2\xA5"},        {"yuml", "\xC3\xBF"},        {"zeta", "\xCE\xB6"},
    {"zwj", "\xE2\x80\x8D"},    {"zwnj", "\xE2\x80\x8C"},
};

bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || c >= 0x80;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of a well-formed character reference at text[i] ("&#123;", "&#x1F;"), or 0.
std::size_t characterReference(std::string_view text, std::size_t i) {
  std::size_t j = i + 2;
  bool hex = j < text.size() && text[j] == 'x';
  if (hex) ++j;
  std::size_t digits = j;
  while (j < text.size() && (hex ? isHexDigit(text[j]) : (text[j] >= '0' && text[j] <= '9')))
    ++j;
  if (j == digits || j >= text.size() || text[j] != ';') return 0;
  return j + 1 - i;
}

bool isXMLEntity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Walks the text and hands every piece of the rewrite to `emit`; returns where the first change is.
template <class Emit>
std::size_t rewrite(std::string_view text, const DeclaredEntity& declared, Emit&& emit) {
  std::size_t firstChange = std::string_view::npos;
  std::size_t copied = 0;  // text before this has been emitted
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    emit(text.substr(copied, at - copied));
    emit(with);
    copied = at + length;
    if (firstChange == std::string_view::npos) firstChange = at;
  };
  // Skips from `from` to the end of `terminator`, or to the end of the text.
  auto skipPast = [&](std::size_t from, std::string_view terminator) {
    std::size_t end = text.find(terminator, from);
    return end == std::string_view::npos ? text.size() : end + terminator.size();
  };
  std::size_t i = 0;
  std::size_t open = text.find("<!");
  std::size_t pi = text.find("<?");
  while (i < text.size()) {
    const char* hit = static_cast<const char*>(std::memchr(text.data() + i, '&', text.size() - i));
    std::size_t amp = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
    // Markup whose inside is not parsed for references may start before the next "&".
    if (open < i) open = text.find("<!", i);
    if (pi < i) pi = text.find("<?", i);
    std::size_t markup = std::min(open, pi);
    if (markup < amp) {
      std::string_view rest = text.substr(markup);
      if (rest.starts_with("<!--")) {
        i = skipPast(markup + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        i = skipPast(markup + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        i = skipPast(markup + 2, "?>");
      } else if (rest.starts_with("<!DOCTYPE")) {
        std::size_t close = text.find('>', markup);
        std::size_t subset = text.find('[', markup);
        i = close == std::string_view::npos ? text.size() : close + 1;
        if (subset < close) {
          // The internal subset ends at "]" and optional white space before ">".
          std::size_t end = subset;
          for (;;) {
            end = text.find(']', end + 1);
            if (end == std::string_view::npos) break;
            std::size_t k = end + 1;
            while (k < text.size() &&
                   (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r'))
              ++k;
            if (k < text.size() && text[k] == '>') break;
          }
          i = end == std::string_view::npos ? text.size() : end + 1;
        }
      } else {
        i = markup + 2;
      }
      continue;
    }
    if (amp == text.size()) break;
    std::size_t nameEnd = amp + 1;
    if (nameEnd < text.size() && text[nameEnd] == '#') {
      std::size_t length = characterReference(text, amp);
      if (length == 0) replace(amp, 1, "&amp;");
      i = length ? amp + length : amp + 1;
      continue;
    }
    while (nameEnd < text.size() && nameEnd - amp <= 64 &&
           isNameByte(static_cast<unsigned char>(text[nameEnd])))
      ++nameEnd;
    if (nameEnd == amp + 1 || nameEnd >= text.size() || text[nameEnd] != ';') {
      replace(amp, 1, "&amp;");
      i = amp + 1;
      continue;
    }
    std::string_view name = text.substr(amp + 1, nameEnd - amp - 1);
    if (!isXMLEntity(name) && !declared(name)) {
      if (std::string_view character = htmlEntityText(name); !character.empty())
        replace(amp, nameEnd + 1 - amp, character);
    }
    i = nameEnd + 1;
  }
  emit(text.substr(copied));
  return firstChange;
}

}  // namespace

}  // namespace feed::detail

namespace feed {

std::string_view htmlEntityText(std::string_view name) {
  using detail::kHTMLEntities;
  using detail::NamedEntity;
  const auto* end = std::end(kHTMLEntities);
  const auto* found = std::lower_bound(std::begin(kHTMLEntities), end, name,
                                       [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  return found != end && found->name == name ? found->text : std::string_view();
}

}  // namespace feed

namespace feed::detail {

AmpersandRecovery measureAmpersandRecovery(std::string_view text, const DeclaredEntity& declared) {
  AmpersandRecovery result;
  result.firstChange = rewrite(text, declared, [&](std::string_view piece) { result.size += piece.size(); });
  return result;
}

void recoverAmpersands(std::string_view text, const DeclaredEntity& declared, char* out) {
  rewrite(text, declared, [&](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
}

}  // namespace feed::detail
