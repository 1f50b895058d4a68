#pragma once
// The project's error-as-value type.
//
// Under g++ this is std::expected. clang 14 (used for the libFuzzer build) cannot parse
// libstdc++ 12's <expected>, so there a small stand-in with the same members is used.
// Only the members both provide may be used: has_value, operator bool, value, error,
// operator*, operator->, value_or. Build failures with `orv::fail(text)`.

#include <string>
#include <utility>

#if defined(__clang__)
#include <type_traits>
#include <variant>
#else
#include <expected>
#endif

namespace orv {

#if defined(__clang__)

template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  constexpr Expected(U&& v) : state_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr Expected(const Unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr Expected(Unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& value() & { return std::get<0>(state_); }
  constexpr const T& value() const& { return std::get<0>(state_); }
  constexpr T&& value() && { return std::get<0>(std::move(state_)); }
  constexpr E& error() & { return std::get<1>(state_); }
  constexpr const E& error() const& { return std::get<1>(state_); }
  constexpr E&& error() && { return std::get<1>(std::move(state_)); }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr Expected() = default;
  template <class G>
  constexpr Expected(const Unexpected<G>& u) : error_(u.error()), ok_(false) {}
  template <class G>
  constexpr Expected(Unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return error_; }
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

#else

template <class E>
using Unexpected = std::unexpected<E>;
template <class T, class E>
using Expected = std::expected<T, E>;

#endif

// A value or one of the system's error texts.
template <class T = void>
using Result = Expected<T, std::string>;

// The failure branch of a Result.
inline Unexpected<std::string> fail(std::string text) { return Unexpected<std::string>(std::move(text)); }

}  // namespace orv

// Binds `var` to the Result of `expr`; when that is a failure, the enclosing function returns its
// error text.
#define ORV_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return ::orv::fail(std::move(var).error())
