#include "foundation/JSONSerialization.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/Text.h"

namespace foundation {
namespace {

// Where the parser reads: one position shared by the parser's iterators, so that a bounded
// reading can move the parser past text it has checked itself.
struct Cursor {
  const char* position;
  const char* end;
};

class CursorIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CursorIterator(Cursor* cursor, bool atEnd) : cursor_(cursor), atEnd_(atEnd) {}
  reference operator*() const { return *cursor_->position; }
  CursorIterator& operator++() {
    ++cursor_->position;
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CursorIterator& other) const { return where() == other.where(); }

 private:
  const char* where() const { return atEnd_ ? cursor_->end : cursor_->position; }
  Cursor* cursor_;
  bool atEnd_;
};

// Checks JSON text as strictly as the parser and the builder below do: the grammar without
// comments, finite numbers, string escapes (surrogates in pairs), no control characters and valid
// UTF-8 in strings, and the depth limit. It builds and keeps nothing: the parser's own reading
// keeps every byte since its last string or number for its error messages, so a long run of
// brackets read by it would cost memory in proportion to the run.
class Checker {
 public:
  explicit Checker(Cursor& cursor) : cursor_(cursor), p_(cursor.position), end_(cursor.end) {}

  // From just after a value in an array: the further elements, counted, up to the array's `]`,
  // which is left for the parser. `depth`: the containers open around the elements.
  bool restOfArray(int depth, std::size_t& count) {
    for (;;) {
      whitespace();
      if (at(']')) return leaveHere();
      if (!at(',')) return false;
      ++p_;
      whitespace();
      if (!value(depth)) return false;
      ++count;
    }
  }
  // From just after an opening bracket: the container's contents up to its closing bracket, which
  // is left for the parser. `depth`: the containers open around the contents, this one included.
  bool contents(bool isObject, int depth) { return items(isObject, depth) && leaveHere(); }

 private:
  Cursor& cursor_;
  const char* p_;
  const char* end_;

  bool leaveHere() {
    cursor_.position = p_;
    return true;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool atDigit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
  void whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  // The members of an object or the elements of an array, up to its closing bracket.
  bool items(bool isObject, int depth) {
    const char closing = isObject ? '}' : ']';
    whitespace();
    if (at(closing)) return true;
    for (;;) {
      if (isObject) {
        if (!at('"') || !string()) return false;
        whitespace();
        if (!at(':')) return false;
        ++p_;
        whitespace();
      }
      if (!value(depth)) return false;
      whitespace();
      if (at(closing)) return true;
      if (!at(',')) return false;
      ++p_;
      whitespace();
    }
  }
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        bool isObject = *p_ == '{';
        if (depth >= JSONSerialization::kMaxDepth) return false;
        ++p_;
        if (!items(isObject, depth + 1)) return false;
        ++p_;
        return true;
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  // The code unit of `\uXXXX`, from the `u`; nullopt for a malformed escape.
  std::optional<unsigned> unicodeEscape() {
    if (end_ - p_ < 5) return std::nullopt;
    unsigned unit = 0;
    for (int i = 1; i <= 4; ++i) {
      char c = p_[i];
      unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                              : 16;
      if (digit == 16) return std::nullopt;
      unit = unit * 16 + digit;
    }
    p_ += 5;
    return unit;
  }
  bool string() {
    const char* text = ++p_;
    for (;;) {
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u': {
          auto unit = unicodeEscape();
          if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (!at('\\')) return false;
            ++p_;
            auto low = at('u') ? unicodeEscape() : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the decoded one is.
    bool valid = isValidUTF8(std::string_view(text, static_cast<std::size_t>(p_ - text)));
    ++p_;
    return valid;
  }
  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0'))
      ++p_;
    else if (atDigit())
      while (atDigit())
        ++p_;
    else
      return false;
    if (at('.')) {
      ++p_;
      if (!atDigit()) return false;
      while (atDigit())
        ++p_;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!atDigit()) return false;
      while (atDigit())
        ++p_;
    }
    // The parser refuses a number too large for a double (an integer beyond 64 bits is read as one).
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    std::string token(start, p_);
    return std::isfinite(::strtod_l(token.c_str(), nullptr, cLocale));
  }
};

// Builds Values from nlohmann's SAX events. The SAX parser keeps its own explicit stack, so no
// recursion happens before the depth check refuses a document.
//
// With a bound, the array members of the top-level object that carry the bound's name keep only
// their first elements. The elements past them are checked but never built: by the Checker,
// which then moves the parser's cursor to the array's end, or (after a number, which the parser
// reads one byte past) by the parser itself, with no value made for them.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder() = default;
  Builder(const JSONSerialization::ArrayBound& bound, Cursor& cursor) : bound_(bound), cursor_(&cursor) {}

  Record result;
  std::size_t skippedElements = 0;

  bool null() override {
    return take([] { return Value::null(); });
  }
  bool boolean(bool v) override {
    return take([v] { return Value::boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return take([v] { return Value::integer(v); }, Token::number);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return take(
        [v] {
          if (v <= static_cast<number_unsigned_t>(INT64_MAX))
            return Value::integer(static_cast<std::int64_t>(v));
          return Value::real(static_cast<double>(v));
        },
        Token::number);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return take([v] { return Value::real(v); }, Token::number);
  }
  bool string(string_t& v) override {
    if (!isValidUTF8(v)) return false;
    return take([&v] { return Value::string(std::move(v)); });
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& v) override {
    if (!isValidUTF8(v)) return false;
    if (skipDepth_ == 0) stack_.back().key = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Token { other, number };
  struct Frame {
    bool isObject;
    bool bounded;  // an array member under the bound
    std::string key;
    Value::Array elements;
    Value::Members members;
  };
  std::optional<JSONSerialization::ArrayBound> bound_;
  Cursor* cursor_ = nullptr;  // the bounded reading's, which outlives the builder
  std::vector<Frame> stack_;
  int skipDepth_ = 0;  // containers open inside the element being skipped
  Token last_ = Token::other;

  // Whether the value about to start is an element past the bound.
  bool pastBound() const {
    return skipDepth_ == 0 && !stack_.empty() && stack_.back().bounded &&
           stack_.back().elements.size() >= bound_->maxElements;
  }
  // A value of a bounded array is complete: once the array is full, the Checker takes the rest of
  // it, unless the parser has read past a number and would hand that byte on.
  bool elementDone() {
    if (stack_.back().elements.size() < bound_->maxElements || last_ == Token::number) return true;
    Checker checker(*cursor_);
    return checker.restOfArray(static_cast<int>(stack_.size()), skippedElements);
  }
  template <class Make>
  bool take(Make make, Token token = Token::other) {
    last_ = token;
    if (skipDepth_ > 0) return true;
    if (pastBound()) {
      ++skippedElements;
      return elementDone();
    }
    return add(make());
  }
  bool add(Record value) {
    if (stack_.empty()) {
      result = std::move(value);
      return true;
    }
    auto& top = stack_.back();
    if (top.isObject) {
      top.members.emplace_back(std::move(top.key), std::move(value));
      return true;
    }
    top.elements.push_back(std::move(value));
    return !top.bounded || elementDone();
  }
  bool open(bool isObject) {
    int depth = static_cast<int>(stack_.size()) + skipDepth_;
    if (depth >= JSONSerialization::kMaxDepth) return false;
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (pastBound()) {
      ++skippedElements;
      skipDepth_ = 1;
      Checker checker(*cursor_);
      return checker.contents(isObject, depth + 1);
    }
    // A bounded reading wants an object: any other document is refused at its first byte.
    if (bound_ && stack_.empty() && !isObject) return false;
    bool bounded = bound_ && !isObject && stack_.size() == 1 && stack_.back().key == bound_->member;
    stack_.push_back(Frame{isObject, bounded, {}, {}, {}});
    return true;
  }
  bool close() {
    last_ = Token::other;
    if (skipDepth_ > 0) return --skipDepth_ > 0 || elementDone();
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(frame.isObject ? Value::object(std::move(frame.members))
                              : Value::array(std::move(frame.elements)));
  }
};

// Runs `builder` over [first, last); false when the text is not one JSON document.
template <class Iterator>
bool parse(Iterator first, Iterator last, Builder& builder) {
  bool ok = nlohmann::json::sax_parse(std::move(first), std::move(last), &builder,
                                      nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  return ok && builder.result;
}

// `indent` is the level of the line that `v` starts on; children go one level deeper and the
// closing bracket returns to `indent`. The recursion goes as deep as the value is nested.
void write(std::string& out, const Value& v, bool pretty, int indent) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += *v.boolValue() ? "true" : "false";
      break;
    case Value::Kind::integer:
      out += std::to_string(*v.integerValue());
      break;
    case Value::Kind::real: {
      double d = *v.doubleValue();
      // JSON has no notation for infinity or NaN, so they are written as null.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char buf[32];
      // Seventeen significant digits are enough to read the same double back; 0.1 comes out as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      std::string text = buf;
      // A whole number such as 3.0 prints as "3"; the added ".0" makes it read back as a real and
      // not an integer.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      out += text;
      break;
    }
    case Value::Kind::string:
      JSONSerialization::appendQuotedString(out, *v.stringValue());
      break;
    case Value::Kind::array: {
      const auto& elements = *v.arrayValue();
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) out += pretty ? "," : ",";
        newline(indent + 1);
        write(out, *elements[i], pretty, indent + 1);
      }
      // Empty containers stay on one line as "[]" or "{}", even when pretty.
      if (!elements.empty()) newline(indent);
      out += ']';
      break;
    }
    case Value::Kind::object: {
      const auto& members = *v.members();
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        newline(indent + 1);
        JSONSerialization::appendQuotedString(out, members[i].first);
        out += pretty ? ": " : ":";
        write(out, *members[i].second, pretty, indent + 1);
      }
      if (!members.empty()) newline(indent);
      out += '}';
      break;
    }
  }
}

}  // namespace

Record JSONSerialization::JSONObjectWithData(std::string_view data, ReadingOptions options,
                                             std::size_t maxBytes) {
  if (data.size() > maxBytes) return nullptr;
  Builder builder;
  if (!parse(data.begin(), data.end(), builder)) return nullptr;
  if (options == ReadingOptions::none && !builder.result->isArray() && !builder.result->isObject())
    return nullptr;
  return builder.result;
}

JSONSerialization::BoundedReading JSONSerialization::JSONObjectWithData(std::string_view data,
                                                                        const ArrayBound& bound,
                                                                        std::size_t maxBytes) {
  if (data.size() > maxBytes) return {};
  Cursor cursor{data.data(), data.data() + data.size()};
  Builder builder(bound, cursor);
  if (!parse(CursorIterator(&cursor, false), CursorIterator(&cursor, true), builder) ||
      !builder.result->isObject())
    return {};
  return {builder.result, builder.skippedElements};
}

void JSONSerialization::appendQuotedString(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string JSONSerialization::dataWithJSONObject(const Value& value, bool pretty) {
  std::string out;
  write(out, value, pretty, 0);
  return out;
}

}  // namespace foundation
