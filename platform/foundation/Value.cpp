/*
 * Builds immutable JSON values through factories and reads, compares and measures them. Each
 * factory fixes the variant alternative, whose index is the value's Kind, and the typed views
 * return nothing for a kind they don't cover. The array and object factories replace empty handles
 * with the null value, so isEqual and depth can follow child handles recursively without checking
 * them.
 */
#include "foundation/Value.h"

#include <cmath>

#include "foundation/JSONSerialization.h"

namespace foundation {

// Completed only here: other files see an incomplete type and cannot create one, while
// std::make_shared can still call the public constructor.
struct Value::Private {};

Value::Value(Payload payload, const Private&) : payload_(std::move(payload)) {}

Record Value::null() {
  // An empty Payload holds std::monostate, index 0, which is Kind::null. All calls share this one
  // value, so isSameObject holds between any two results.
  static const Record shared = std::make_shared<const Value>(Payload{}, Private{});
  return shared;
}

Record Value::boolean(bool value) {
  return std::make_shared<const Value>(Payload(std::in_place_type<bool>, value), Private{});
}

Record Value::integer(std::int64_t value) {
  // Naming the alternative leaves nothing to overload resolution: index 2 is chosen, matching
  // Kind::integer.
  return std::make_shared<const Value>(Payload(std::in_place_type<std::int64_t>, value), Private{});
}

Record Value::real(double value) {
  return std::make_shared<const Value>(Payload(std::in_place_type<double>, value), Private{});
}

Record Value::string(std::string value) {
  return std::make_shared<const Value>(Payload(std::in_place_type<std::string>, std::move(value)), Private{});
}

Record Value::array(Array elements) {
  for (auto& e : elements)
    if (!e) e = null();
  return std::make_shared<const Value>(Payload(std::in_place_type<Array>, std::move(elements)), Private{});
}

Record Value::object(Members members) {
  for (auto& m : members)
    if (!m.second) m.second = null();
  return std::make_shared<const Value>(Payload(std::in_place_type<Members>, std::move(members)), Private{});
}

std::optional<bool> Value::boolValue() const {
  if (const bool* b = std::get_if<bool>(&payload_)) return *b;
  return std::nullopt;
}

// A real converts only when nothing is lost: 3.0 gives 3, while 3.5, NaN and infinities give
// nullopt. The 9.2e18 bound stays just inside the int64 range, since casting a double beyond it is
// undefined.
std::optional<std::int64_t> Value::integerValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&payload_)) return *i;
  if (const double* d = std::get_if<double>(&payload_);
      d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
    return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

std::optional<double> Value::doubleValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&payload_)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&payload_)) return *d;
  return std::nullopt;
}

const std::string* Value::stringValue() const {
  return std::get_if<std::string>(&payload_);
}
const Value::Array* Value::arrayValue() const {
  return std::get_if<Array>(&payload_);
}
const Value::Members* Value::members() const {
  return std::get_if<Members>(&payload_);
}

// Scans in stored order, so the first of duplicate names wins. A member holding JSON null comes
// back as a non-null handle; nullptr means absent.
Record Value::objectForKey(std::string_view key) const {
  const Members* all = members();
  if (!all) return nullptr;
  for (const auto& [name, value] : *all)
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
  // Handled before the kind check so that integer 2 equals real 2.0. Two integers compare exactly,
  // because as doubles 9007199254740992 and 9007199254740993 would coincide.
  if (isNumber() && other.isNumber()) {
    const auto* a = std::get_if<std::int64_t>(&payload_);
    const auto* b = std::get_if<std::int64_t>(&other.payload_);
    if (a && b) return *a == *b;
    return *doubleValue() == *other.doubleValue();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return *boolValue() == *other.boolValue();
    case Kind::string:
      return *stringValue() == *other.stringValue();
    case Kind::array: {
      const Array& mine = *arrayValue();
      const Array& theirs = *other.arrayValue();
      if (mine.size() != theirs.size()) return false;
      for (std::size_t i = 0; i < mine.size(); ++i)
        if (!mine[i]->isEqual(*theirs[i])) return false;
      return true;
    }
    case Kind::object: {
      const Members& mine = *members();
      const Members& theirs = *other.members();
      if (mine.size() != theirs.size()) return false;
      // Compares by position, so duplicate names need no lookup, but the same members in another
      // order are unequal.
      for (std::size_t i = 0; i < mine.size(); ++i)
        if (mine[i].first != theirs[i].first || !mine[i].second->isEqual(*theirs[i].second)) return false;
      return true;
    }
    // Numbers have already returned above; these cases only complete the switch.
    case Kind::integer:
    case Kind::real:
      break;
  }
  return false;
}

std::string Value::description() const {
  return JSONSerialization::dataWithJSONObject(*this);
}

// Counts one level above the deepest child: [[1],2] gives 2, and an empty array gives 1.
int Value::depth() const {
  int deepest = 0;
  if (const Array* elements = arrayValue())
    for (const auto& e : *elements)
      deepest = std::max(deepest, e->depth());
  else if (const Members* all = members())
    for (const auto& m : *all)
      deepest = std::max(deepest, m.second->depth());
  else
    return 0;
  return deepest + 1;
}

Record makeObject(std::initializer_list<std::pair<std::string, Record>> members) {
  return Value::object(Value::Members(members.begin(), members.end()));
}

}  // namespace foundation
