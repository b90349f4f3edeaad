/*
 * Turns the name of a character entity into its UTF-8 text by a binary search in one constant
 * table. The table is built at compile time and never written, so lookups share no mutable state,
 * need no setup call and can run at the same time on several threads. A name goes through one
 * search and one equality test, and comes back either as a view of the table's own text or as an
 * empty view. The result is right only while the table stays in the order that the search compares
 * by.
 */
#include "feed/HTMLEntities.h"

#include <algorithm>
#include <iterator>

namespace feed {
namespace {

// One row of the table. Both views point at string literals, which live as long as the program, so
// a row owns nothing and copying a view out of it allocates nothing.
struct NamedEntity {
  // The search key, spelled without "&" and ";" and case-sensitive: "Eacute" and "eacute" are two
  // rows with different letters. Byte order puts capitals before small letters and digits before
  // both, so "Zeta" comes before "aacute", and "sup3" before "supe". A new row must go in at its
  // place in that order, or the search can miss it and its neighbours.
  std::string_view name;
  // One character as two or three UTF-8 bytes, for example C2 A0 for "nbsp" and E2 82 AC (U+20AC)
  // for "euro". No row leaves it empty, which lets an empty result mean an unknown name. The bytes
  // are written as hex escapes, and such an escape takes in every hex digit that follows it, so a
  // plain letter from a to f or a digit right after one would change the value.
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

}  // namespace

// The returned view stays valid after the call and does not depend on the storage behind the name
// passed in. Case is not folded, so "EACUTE" finds nothing, and neither does "nbsp;" with its
// semicolon left on.
std::string_view htmlEntityText(std::string_view name) {
  const auto* end = std::end(kHTMLEntities);
  // Finds the first row whose name is not less than the one asked for, in about eight comparisons.
  // The comparison takes a row on the left and a bare name on the right, the order in which
  // lower_bound passes them, so no row has to be built for the search.
  const auto* found = std::lower_bound(std::begin(kHTMLEntities), end, name,
                                       [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  // The search gives a position even for a name that is absent, so the equality test decides:
  // "sup4" stops at "supe" and an empty name at "AElig", and both give an empty view. A name after
  // "zwnj", such as "zzz", gives the end position, which must be ruled out first because there is
  // no row there to read.
  return found != end && found->name == name ? found->text : std::string_view();
}

}  // namespace feed
