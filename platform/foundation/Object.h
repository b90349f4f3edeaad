#pragma once
// The base of every object with a UIKit or Foundation role: shared ownership through
// std::shared_ptr, with strong and weak handles to itself. Create such objects with
// T::create(...) (or std::make_shared); never call sharedSelf() or weakSelf() in a constructor.
// Thread rule: none of its own; each subclass says.

#include <memory>

namespace foundation {

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;

  template <class T>
  std::shared_ptr<T> sharedSelf() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  template <class T>
  std::shared_ptr<const T> sharedSelf() const {
    return std::static_pointer_cast<const T>(shared_from_this());
  }
  template <class T>
  std::weak_ptr<T> weakSelf() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

 protected:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
};

}  // namespace foundation
