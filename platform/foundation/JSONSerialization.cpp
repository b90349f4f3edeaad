/*
 * Reads JSON text into Values and writes Values back as text. For reading, the parser sends events
 * to a Builder, which keeps one frame for each open array or object and attaches each finished
 * value to the frame above it. An event handler that returns false stops the parse, and the caller
 * then gets nullptr. Writing is a recursive walk over the Value tree that appends to a single
 * string.
 */
#include "foundation/JSONSerialization.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/Text.h"

namespace foundation {
namespace {

// Builds Values from nlohmann's SAX events. The SAX parser keeps its own explicit stack, so no
// recursion happens before the depth check refuses a document.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set when a value completes with no container open, which is the top-level value.
  Record result;
  bool tooDeep = false;

  bool null() override { return add(Value::null()); }
  bool boolean(bool v) override { return add(Value::boolean(v)); }
  bool number_integer(number_integer_t v) override { return add(Value::integer(v)); }
  // The parser reports non-negative integers here. Those above INT64_MAX do not fit an integer
  // Value and become reals, so 9223372036854775808 is kept as a double and large neighbours may
  // lose their last digits.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(INT64_MAX))
      return add(Value::integer(static_cast<std::int64_t>(v)));
    return add(Value::real(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return add(Value::real(v)); }
  bool string(string_t& v) override {
    if (!isValidUTF8(v)) return false;
    return add(Value::string(std::move(v)));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& v) override {
    if (!isValidUTF8(v)) return false;
    // The key waits in the object's frame until its value arrives; for a nested container that is
    // when the container closes.
    stack_.back().key = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse report failure through its result instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open container: an object fills `key` and `members`, an array fills `elements`.
  struct Frame {
    bool isObject;
    std::string key;
    Value::Array elements;
    Value::Members members;
  };
  std::vector<Frame> stack_;

  // Puts a finished value where it belongs: the result if nothing is open, otherwise the innermost
  // frame. Members are appended as they come, with no check here for a repeated key.
  bool add(Record value) {
    if (stack_.empty()) {
      result = std::move(value);
      return true;
    }
    auto& top = stack_.back();
    if (top.isObject)
      top.members.emplace_back(std::move(top.key), std::move(value));
    else
      top.elements.push_back(std::move(value));
    return true;
  }
  bool open(bool isObject) {
    // The check comes before the push, so 64 nested containers are accepted and the 65th is
    // refused.
    if (static_cast<int>(stack_.size()) >= JSONSerialization::kMaxDepth) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(Frame{isObject, {}, {}, {}});
    return true;
  }
  // The frame is popped before add runs, so the finished container lands in its parent and not in
  // itself.
  bool close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(frame.isObject ? Value::object(std::move(frame.members))
                              : Value::array(std::move(frame.elements)));
  }
};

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
  // The size is checked before any parsing work is done.
  if (data.size() > maxBytes) return nullptr;
  Builder builder;
  bool ok =
      nlohmann::json::sax_parse(data.begin(), data.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !builder.result) return nullptr;
  if (options == ReadingOptions::none && !builder.result->isArray() && !builder.result->isObject())
    return nullptr;
  return builder.result;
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
