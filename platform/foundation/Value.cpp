/*
 * Builds the immutable values behind Record and reads them back. Each non-null factory makes a
 * mutable value, fills the one field that its kind uses and returns it as a handle to const. The
 * array and object factories put the shared null in place of empty handles, so the recursive walks
 * of isEqual and depth can follow children without a check.
 */
#include "foundation/Value.h"

#include <cmath>

#include "foundation/JSONSerialization.h"

namespace foundation {

// Defined in this file alone: others see an incomplete type and cannot construct one, while
// make_shared can still call the public constructor from here.
struct Value::Private {};

Value::Value(Kind kind, const Private&) : kind_(kind) {}

Record Value::null() {
  // One instance serves every call, so isSameObject holds between two nulls made here, unlike
  // between two integers of equal value.
  static const Record shared = std::make_shared<const Value>(Kind::null, Private{});
  return shared;
}

Record Value::boolean(bool value) {
  auto v = std::make_shared<Value>(Kind::boolean, Private{});
  v->bool_ = value;
  return v;
}

Record Value::integer(std::int64_t value) {
  auto v = std::make_shared<Value>(Kind::integer, Private{});
  v->integer_ = value;
  return v;
}

Record Value::real(double value) {
  auto v = std::make_shared<Value>(Kind::real, Private{});
  v->real_ = value;
  return v;
}

Record Value::string(std::string value) {
  auto v = std::make_shared<Value>(Kind::string, Private{});
  v->string_ = std::move(value);
  return v;
}

Record Value::array(Array elements) {
  auto v = std::make_shared<Value>(Kind::array, Private{});
  for (auto& e : elements)
    if (!e) e = null();
  v->array_ = std::move(elements);
  return v;
}

Record Value::object(Members members) {
  auto v = std::make_shared<Value>(Kind::object, Private{});
  for (auto& m : members)
    if (!m.second) m.second = null();
  v->members_ = std::move(members);
  return v;
}

std::optional<bool> Value::boolValue() const {
  if (kind_ == Kind::boolean) return bool_;
  return std::nullopt;
}

std::optional<std::int64_t> Value::integerValue() const {
  if (kind_ == Kind::integer) return integer_;
  // The bound lies just under 2^63 (about 9.223e18), because casting a larger real would be
  // undefined. 3.0 gives 3; 3.5, 1e19, NaN and infinity give nullopt.
  if (kind_ == Kind::real && std::isfinite(real_) && std::trunc(real_) == real_ && std::fabs(real_) < 9.2e18)
    return static_cast<std::int64_t>(real_);
  return std::nullopt;
}

std::optional<double> Value::doubleValue() const {
  if (kind_ == Kind::integer) return static_cast<double>(integer_);
  if (kind_ == Kind::real) return real_;
  return std::nullopt;
}

const std::string* Value::stringValue() const {
  return kind_ == Kind::string ? &string_ : nullptr;
}
const Value::Array* Value::arrayValue() const {
  return kind_ == Kind::array ? &array_ : nullptr;
}
const Value::Members* Value::members() const {
  return kind_ == Kind::object ? &members_ : nullptr;
}

Record Value::objectForKey(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  // The scan runs in stored order, so of two members with one name the earlier wins: {"a":1,"a":2}
  // answers 1.
  for (const auto& [name, value] : members_)
    if (name == key) return value;
  return nullptr;
}

std::optional<std::string> Value::stringForKey(std::string_view key) const {
  auto member = objectForKey(key);
  if (!member || !member->isString()) return std::nullopt;
  return *member->stringValue();
}

bool Value::isEqual(const Value& other) const {
  if (this == &other) return true;
  // Numbers come before the kind check so that integer 2 equals real 2.0. Two integers are
  // compared as integers, since 2^53 and 2^53+1 would be the same double.
  if (isNumber() && other.isNumber()) {
    if (kind_ == Kind::integer && other.kind_ == Kind::integer) return integer_ == other.integer_;
    return *doubleValue() == *other.doubleValue();
  }
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return bool_ == other.bool_;
    case Kind::string:
      return string_ == other.string_;
    case Kind::array:
      if (array_.size() != other.array_.size()) return false;
      for (std::size_t i = 0; i < array_.size(); ++i)
        if (!array_[i]->isEqual(*other.array_[i])) return false;
      return true;
    case Kind::object:
      if (members_.size() != other.members_.size()) return false;
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i].first != other.members_[i].first ||
            !members_[i].second->isEqual(*other.members_[i].second))
          return false;
      return true;
    // Pairs of numbers were answered above; these labels only complete the switch.
    case Kind::integer:
    case Kind::real:
      break;
  }
  return false;
}

std::string Value::description() const {
  return JSONSerialization::dataWithJSONObject(*this);
}

// Recurses once per level of nesting. For [[1],2] the inner array gives 1 and the scalar 0, so the
// result is 2; an empty array gives 1.
int Value::depth() const {
  int deepest = 0;
  if (kind_ == Kind::array)
    for (const auto& e : array_)
      deepest = std::max(deepest, e->depth());
  else if (kind_ == Kind::object)
    for (const auto& m : members_)
      deepest = std::max(deepest, m.second->depth());
  else
    return 0;
  return deepest + 1;
}

Record makeObject(std::initializer_list<std::pair<std::string, Record>> members) {
  return Value::object(Value::Members(members.begin(), members.end()));
}

}  // namespace foundation
