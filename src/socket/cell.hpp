// Cell<T>: one value behind a PoisonableMutex, shared by handle between a session, its pump,
// its handlers and request threads. A holder keeps the lock only to copy or replace the value.
// Any thread.
#pragma once

#include <utility>

#include "util/poison_mutex.hpp"

namespace sorvane::socket {

template <class T>
class Cell {
 public:
  class Access {
   public:
    Access(util::PoisonableMutex& mu, T& value) : guard_(mu), value_(&value) {}
    T* operator->() { return value_; }
    T& operator*() { return *value_; }
    // An earlier holder left by an exception.
    bool was_poisoned() const { return guard_.was_poisoned(); }
    // Use the value all the same; later holders see a sound lock.
    void take_over() { guard_.take_over(); }

   private:
    util::PoisonableMutex::Guard guard_;
    T* value_;
  };

  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  Access lock() { return Access(mu_, value_); }
  bool is_poisoned() const { return mu_.is_poisoned(); }
  // Marks the lock poisoned (tests of the poisoned paths).
  void poison() { mu_.poison(); }

 private:
  util::PoisonableMutex mu_;
  T value_{};
};

}  // namespace sorvane::socket
