// Errors as values: a user-facing message with an optional chain of causes,
// and Result<T>, our own small expected-like type. (libstdc++ 12's
// std::expected does not compile under clang, which the fuzzing build uses.)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zof {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message alone; this is what reaches the user where the
  // interface shows an exact sentence.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // "message: cause: cause..." down the chain.
  std::string to_string() const;

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}     // NOLINT: implicit by design
  // Asio builds a default value when a coroutine ends by an exception; it is
  // an error, never an accidental success.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}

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

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // On failure, wraps the error under an outer message; success passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace zof

#define ZOF_CONCAT_INNER(a, b) a##b
#define ZOF_CONCAT(a, b) ZOF_CONCAT_INNER(a, b)

#define ZOF_TRY_IMPL(tmp, ret, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()

#define ZOF_CHECK_IMPL(tmp, ret, expr) \
  do {                                 \
    auto tmp = (expr);                 \
    if (!tmp.ok()) ret std::move(tmp).error(); \
  } while (0)

// `ZOF_TRY(auto x, f());` declares x from a successful Result or returns its
// error from the enclosing function. ZOF_CHECK is the same for Result<void>.
// The ZOF_CO_ forms do the same inside coroutines with co_return.
#define ZOF_TRY(decl, expr) ZOF_TRY_IMPL(ZOF_CONCAT(zof_try_, __COUNTER__), return, decl, expr)
#define ZOF_CHECK(expr) ZOF_CHECK_IMPL(ZOF_CONCAT(zof_try_, __COUNTER__), return, expr)
#define ZOF_CO_TRY(decl, expr) ZOF_TRY_IMPL(ZOF_CONCAT(zof_try_, __COUNTER__), co_return, decl, expr)
#define ZOF_CO_CHECK(expr) ZOF_CHECK_IMPL(ZOF_CONCAT(zof_try_, __COUNTER__), co_return, expr)
