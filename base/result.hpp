#pragma once
// Failures are values: a Result holds either the value or the error. An error is one text,
// "UPPER_SNAKE_CODE:detail" by convention (some callers fix other texts, which then have no code);
// callers branch on the code with `is(code)`, never by parsing the text.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace linvo::base {

struct Error {
  Error() = default;
  // A whole text as it is written: "CODE:detail", "CODE", or a text of the caller's own.
  Error(std::string whole) : text(std::move(whole)) {}  // NOLINT: implicit by design
  Error(const char* whole) : text(whole) {}             // NOLINT
  // The conventional "CODE:detail" text.
  Error(std::string_view code, std::string_view detail) {
    text.reserve(code.size() + 1 + detail.size());
    text.append(code).append(":").append(detail);
  }

  // The leading code: the upper-case word (A-Z, 0-9, "_", starting with a letter) that is the whole
  // text or ends at its first ":"; empty for a text without one.
  std::string_view code() const {
    std::string_view t(text);
    std::size_t n = 0;
    while (n < t.size() && ((t[n] >= 'A' && t[n] <= 'Z') || (n > 0 && ((t[n] >= '0' && t[n] <= '9') || t[n] == '_'))))
      ++n;
    if (n == 0 || (n < t.size() && t[n] != ':')) return {};
    return t.substr(0, n);
  }
  // What follows "CODE:" (empty after a bare code); the whole text when there is no code.
  std::string_view detail() const {
    const auto c = code();
    if (c.empty()) return text;
    return c.size() == text.size() ? std::string_view() : std::string_view(text).substr(c.size() + 1);
  }
  bool is(std::string_view wanted) const { return !wanted.empty() && code() == wanted; }

  std::string text;  // the whole text, as written
};

// Builds the conventional "CODE:detail" text.
inline Error make_error(std::string_view code, std::string_view detail) { return Error(code, detail); }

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

  // The whole error text; only for a failed result.
  const std::string& error() const { return std::get<1>(v_).text; }
  // The error's code (empty when there is none); only for a failed result.
  std::string_view code() const { return std::get<1>(v_).code(); }
  std::string_view detail() const { return std::get<1>(v_).detail(); }
  // True when the result failed with `code`.
  bool is(std::string_view code) const { return !ok() && std::get<1>(v_).is(code); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.text; }
  std::string_view code() const { return err_.code(); }
  std::string_view detail() const { return err_.detail(); }
  bool is(std::string_view code) const { return failed_ && err_.is(code); }
  Error take_error() && { return std::move(err_); }

 private:
  Error err_;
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
