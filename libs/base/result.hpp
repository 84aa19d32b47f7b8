#pragma once
// A value or an error record. Fallible operations return Result<T, E>; nothing
// is thrown across a module. Reading the wrong side is a programming error and
// aborts with a message.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

namespace detail {
[[noreturn]] inline void bad_access(const char* what) {
  std::fprintf(stderr, "base::Result: %s\n", what);
  std::abort();
}
}  // namespace detail

// Marks a value as the error side: `return base::Err{MyError::kClosed};`.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  // The value made in place from `args`, moved nowhere.
  template <class... Args>
    requires std::is_constructible_v<T, Args && ...>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked_value()); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& checked_value() {
    if (!ok()) detail::bad_access("value() of an error");
    return std::get<0>(v_);
  }
  E& checked_error() {
    if (ok()) detail::bad_access("error() of a value");
    return std::get<1>(v_);
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Err<G>&& e) : e_(std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : e_(e.error) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) detail::bad_access("value() of an error");
  }
  E& error() & {
    if (ok()) detail::bad_access("error() of a value");
    return *e_;
  }
  const E& error() const& {
    if (ok()) detail::bad_access("error() of a value");
    return *e_;
  }
  E&& error() && {
    if (ok()) detail::bad_access("error() of a value");
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

// Success of a Result<void, E>.
inline constexpr struct Ok {
  template <class E>
  operator Result<void, E>() const {
    return Result<void, E>();
  }
} ok{};

}  // namespace base

// Returns the error of `expr` from the enclosing function, converted to its
// error type; otherwise evaluates to nothing. For Result<void, E> chains.
#define SW_TRY_VOID(expr)                                  \
  do {                                                     \
    auto sw_try_result_ = (expr);                          \
    if (!sw_try_result_.ok())                              \
      return ::base::Err{std::move(sw_try_result_).error()}; \
  } while (false)
