// Result<T, E>: a value or an error, the way every fallible operation in
// orvel-node reports failure. No exception crosses a library's public header.
//
//   Result<int, std::string> parse(std::string_view s);
//   auto r = parse("12");
//   if (!r) return Err(r.error());
//   use(*r);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel {

// Stops the process with a fixed text: for conditions the code has proved.
[[noreturn]] inline void fatal(const std::string& what) {
  std::fprintf(stderr, "fatal: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

template <class E>
struct Err {
  // A constructor rather than aggregate initialization, so Err(e) also builds
  // with compilers without parenthesized aggregate initialization (clang < 16).
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

struct Ok {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A result with no value: Ok{} or an error.
template <class E>
using Status = Result<Ok, E>;

}  // namespace orvel
