#pragma once
// Failures are values: a Result holds either the value or the error text
// ("UPPER_SNAKE_CODE:detail" by convention; some callers fix other texts).
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace linvo::base {

struct Error {
  std::string text;
};

// Builds the conventional "CODE:detail" text.
inline Error make_error(std::string_view code, std::string_view detail) {
  std::string t;
  t.reserve(code.size() + 1 + detail.size());
  t.append(code).append(":").append(detail);
  return Error{std::move(t)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error.text)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

inline Result<void> ok_result() { return {}; }

}  // namespace linvo::base

// Propagation of failures, as one pair used everywhere:
//   LINVO_TRY(write_header(out));                       // returns the error of a failed Result
//   LINVO_ASSIGN_OR_RETURN(auto text, read_file(path)); // declares `text` from the value
// The enclosing function returns a Result (of any value type): the error converts through Error.
#define LINVO_RESULT_CONCAT_INNER_(a, b) a##b
#define LINVO_RESULT_CONCAT_(a, b) LINVO_RESULT_CONCAT_INNER_(a, b)

#define LINVO_TRY(expr)                                            \
  do {                                                             \
    auto linvo_try_result_ = (expr);                               \
    if (!linvo_try_result_) return std::move(linvo_try_result_).take_error(); \
  } while (0)

#define LINVO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return std::move(tmp).take_error();       \
  decl = std::move(tmp).value()

#define LINVO_ASSIGN_OR_RETURN(decl, expr) \
  LINVO_ASSIGN_OR_RETURN_IMPL_(LINVO_RESULT_CONCAT_(linvo_assign_result_, __LINE__), decl, expr)
