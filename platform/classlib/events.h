#pragma once
// Method-pointer events: an object and one of its methods, as the component
// model uses them. Two events compare equal when they name the same method of
// the same object, so a setter can tell that the handler written is the one
// it already holds.

#include <cstring>
#include <utility>

class TObject {
 public:
  virtual ~TObject() = default;
};

template <typename... Args>
class TEvent {
 public:
  TEvent() = default;

  template <typename T>
  TEvent(T* object, void (T::*method)(Args...)) : object_(object), invoke_(&Invoke<T>) {
    static_assert(sizeof(method) <= sizeof(method_), "method pointer too large");
    std::memcpy(method_, &method, sizeof(method));
  }

  /// True when a handler is assigned.
  explicit operator bool() const { return invoke_ != nullptr; }

  /// Calls the handler; an unassigned event is skipped.
  void operator()(Args... args) const {
    if (invoke_) invoke_(*this, std::forward<Args>(args)...);
  }

  void* Object() const { return object_; }

  friend bool operator==(const TEvent& a, const TEvent& b) {
    return a.object_ == b.object_ && a.invoke_ == b.invoke_ &&
           std::memcmp(a.method_, b.method_, sizeof(a.method_)) == 0;
  }

 private:
  template <typename T>
  static void Invoke(const TEvent& event, Args... args) {
    void (T::*method)(Args...);
    std::memcpy(&method, event.method_, sizeof(method));
    (static_cast<T*>(event.object_)->*method)(std::forward<Args>(args)...);
  }

  void* object_ = nullptr;
  void (*invoke_)(const TEvent&, Args...) = nullptr;
  alignas(void*) unsigned char method_[2 * sizeof(void*)] = {};
};

using TNotifyEvent = TEvent<TObject*>;
