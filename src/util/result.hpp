// Result<T, E>: an operation's value or its error, the way every fallible call in this program
// answers (errors are values; exceptions only cross thread boundaries as panics).
// Header-only; any thread.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvane::util {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T>
struct Ok {
  T value;
};
template <class T>
Ok(T) -> Ok<T>;

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U>
    requires std::is_constructible_v<T, U&&>
  Result(Ok<U> ok) : v_(std::in_place_index<0>, std::move(ok.value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  static Result ok(T value) { return Result(Ok<T>{std::move(value)}); }
  static Result err(E error) { return Result(Err<E>{std::move(error)}); }

  bool is_ok() const { return v_.index() == 0; }
  bool is_err() const { return v_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { return checked<0>(); }
  const T& value() const& { return const_cast<Result*>(this)->checked<0>(); }
  T&& value() && { return std::move(checked<0>()); }
  E& error() & { return checked<1>(); }
  const E& error() const& { return const_cast<Result*>(this)->checked<1>(); }
  E&& error() && { return std::move(checked<1>()); }

  T value_or(T fallback) const& { return is_ok() ? std::get<0>(v_) : std::move(fallback); }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  template <std::size_t I>
  auto& checked() {
    if (v_.index() != I) {
      throw std::logic_error(I == 0 ? "Result::value() on an error" : "Result::error() on a value");
    }
    return std::get<I>(v_);
  }
  std::variant<T, E> v_;
};

// A Result without a value: success or an error.
template <class E>
using Status = Result<Unit, E>;

inline Ok<Unit> ok() { return Ok<Unit>{Unit{}}; }

}  // namespace sorvane::util
