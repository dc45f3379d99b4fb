#pragma once

// Expected<T, E>: a value or an error, the crypto library's own copy of the shape of std::expected (C++23).
// crypto/ sees no engine header, so it cannot use pontra::Result; the engine converts where it needs to.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pontra::crypto {

template <class E>
class Failure {
 public:
  explicit Failure(E e) : error_(std::move(e)) {}
  E&& take() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Failure<std::decay_t<E>> failure(E&& e) {
  return Failure<std::decay_t<E>>(std::forward<E>(e));
}
inline Failure<std::string> failure(const char* text) { return Failure<std::string>(text); }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)Expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Failure<G> f) : v_(std::in_place_index<1>, std::move(f).take()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace pontra::crypto
