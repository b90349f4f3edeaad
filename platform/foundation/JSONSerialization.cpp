#include "foundation/JSONSerialization.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "foundation/Text.h"

namespace foundation {
namespace {

// Builds Values from nlohmann's SAX events. The SAX parser keeps its own explicit stack, so no
// recursion happens before the depth check refuses a document.
//
// With a bound, the array members of the top-level object that carry the bound's name keep only
// their first elements; every later element is still parsed (and so checked for syntax, UTF-8 and
// depth) but no value is built for it, not even for its strings and nested containers.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::optional<JSONSerialization::ArrayBound> bound = std::nullopt) : bound_(bound) {}

  Record result;
  std::size_t skippedElements = 0;

  bool null() override { return skipValue() || add(Value::null()); }
  bool boolean(bool v) override { return skipValue() || add(Value::boolean(v)); }
  bool number_integer(number_integer_t v) override { return skipValue() || add(Value::integer(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (skipValue()) return true;
    if (v <= static_cast<number_unsigned_t>(INT64_MAX))
      return add(Value::integer(static_cast<std::int64_t>(v)));
    return add(Value::real(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return skipValue() || add(Value::real(v)); }
  bool string(string_t& v) override {
    if (!isValidUTF8(v)) return false;
    return skipValue() || add(Value::string(std::move(v)));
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
  struct Frame {
    bool isObject;
    bool bounded;  // an array member under the bound
    std::string key;
    Value::Array elements;
    Value::Members members;
  };
  std::optional<JSONSerialization::ArrayBound> bound_;
  std::vector<Frame> stack_;
  int skipDepth_ = 0;  // containers open inside the element being skipped

  // True when the value about to start is not built: it lies inside a skipped element, or it is
  // itself an element past the bound (then counted).
  bool skipValue() {
    if (skipDepth_ > 0) return true;
    if (stack_.empty() || !stack_.back().bounded || stack_.back().elements.size() < bound_->maxElements)
      return false;
    ++skippedElements;
    return true;
  }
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
    if (static_cast<int>(stack_.size()) + skipDepth_ >= JSONSerialization::kMaxDepth) return false;
    if (skipValue()) {
      ++skipDepth_;
      return true;
    }
    // A bounded reading wants an object: any other document is refused at its first byte.
    if (bound_ && stack_.empty() && !isObject) return false;
    bool bounded = bound_ && !isObject && stack_.size() == 1 && stack_.back().key == bound_->member;
    stack_.push_back(Frame{isObject, bounded, {}, {}, {}});
    return true;
  }
  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(frame.isObject ? Value::object(std::move(frame.members))
                              : Value::array(std::move(frame.elements)));
  }
};

// Runs `builder` over `data`; false when the text is not one JSON document within the limits.
bool parse(std::string_view data, std::size_t maxBytes, Builder& builder) {
  if (data.size() > maxBytes) return false;
  bool ok =
      nlohmann::json::sax_parse(data.begin(), data.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  return ok && builder.result;
}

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
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      std::string text = buf;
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
  Builder builder;
  if (!parse(data, maxBytes, builder)) return nullptr;
  if (options == ReadingOptions::none && !builder.result->isArray() && !builder.result->isObject())
    return nullptr;
  return builder.result;
}

JSONSerialization::BoundedReading JSONSerialization::JSONObjectWithData(std::string_view data,
                                                                        const ArrayBound& bound,
                                                                        std::size_t maxBytes) {
  Builder builder(bound);
  if (!parse(data, maxBytes, builder) || !builder.result->isObject()) return {};
  return {builder.result, builder.skippedElements};
}

void JSONSerialization::appendQuotedString(std::string& out, std::string_view text) {
  out += '"';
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
