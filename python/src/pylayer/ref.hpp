// Owned references to Python objects. A Ref holds exactly one strong
// reference and gives it back when it goes out of scope, so that every early
// return on an error path releases what the call had built so far. Every Ref
// is created, moved and destroyed with the interpreter lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace keldarium::pylayer {

class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a reference the caller already owns, typically the result of
  // a CPython call that returns a new reference (null stays an empty Ref).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }

  // Adds a reference of its own to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      // Released last: a destructor run by the decref may look at this Ref.
      Py_XDECREF(old);
    }
    return *this;
  }

  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }

  // Hands the reference to the caller, typically as a function's result.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  void reset() noexcept { Py_CLEAR(object_); }

  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace keldarium::pylayer
