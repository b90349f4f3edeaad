#pragma once
// Records: the plain collections of the system (podcast records, enclosures, error details) as
// immutable JSON values. Objects keep their members in the order read, duplicates and nulls
// included. Values are shared through Record handles and never change once made, so a Record
// may be handed between threads freely.
//
// Identity and equality are separate: isSameObject(a, b) asks whether two handles name one
// object (the episode list adopts a stored record unless it is the very one it holds);
// Value::isEqual compares contents.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace foundation {

class Value;
using Record = std::shared_ptr<const Value>;

class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, array, object };
  using Array = std::vector<Record>;
  using Member = std::pair<std::string, Record>;
  using Members = std::vector<Member>;

  static Record null();
  static Record boolean(bool value);
  static Record integer(std::int64_t value);
  static Record real(double value);
  static Record string(std::string value);
  static Record array(Array elements);
  static Record object(Members members);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isString() const { return kind() == Kind::string; }
  bool isNumber() const { return kind() == Kind::integer || kind() == Kind::real; }
  bool isArray() const { return kind() == Kind::array; }
  bool isObject() const { return kind() == Kind::object; }

  // Typed views; each gives nothing (nullptr / nullopt) when the value is of another kind.
  std::optional<bool> boolValue() const;
  std::optional<std::int64_t> integerValue() const;  // integers, and reals without a fraction
  std::optional<double> doubleValue() const;         // any number
  const std::string* stringValue() const;
  const Array* arrayValue() const;
  const Members* members() const;

  // The first member named `key` of an object, or nullptr (also for a non-object).
  Record objectForKey(std::string_view key) const;
  // The member's text when it is a string; nullopt when it is missing or of another kind.
  std::optional<std::string> stringForKey(std::string_view key) const;

  // Same contents: same kind and equal parts (an integer equals a real of the same value);
  // objects compare members in order.
  bool isEqual(const Value& other) const;

  // Compact JSON text, as the platform's default description of a collection ("%@").
  std::string description() const;

  // Nesting depth: 0 for a scalar, 1 for a flat array or object, and so on.
  int depth() const;

  // One alternative per Kind, in the order of Kind, so that a value costs only its own part.
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Members>;
  struct Private;  // construction goes through the factories above
  Value(Payload payload, const Private&);

 private:
  Payload payload_;
};

inline bool isSameObject(const Record& a, const Record& b) {
  return a.get() == b.get();
}
inline bool isEqual(const Record& a, const Record& b) {
  if (!a || !b) return !a && !b;
  return a->isEqual(*b);
}

// Builders for the common case of a string-keyed object.
Record makeObject(std::initializer_list<std::pair<std::string, Record>> members);

}  // namespace foundation
