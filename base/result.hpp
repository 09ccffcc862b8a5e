#pragma once
// Failures are values: a Result holds either the value or the error. An error carries its code
// and its detail as fields (and any named parts its producer attaches), and reads as one text,
// "UPPER_SNAKE_CODE:detail" by convention (some callers fix other texts, which then have no code,
// or whose code is not written at their head); callers branch on the code with `is(code)`, never
// by parsing the text.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace linvo::base {

class Error {
 public:
  Error() = default;
  // A whole text as it is written: "CODE:detail", "CODE", "KindError:detail" (the code is the
  // name in upper snake case, "VALUE_ERROR", while the text keeps reading as written), or a text
  // of the caller's own. The text is split once, here.
  Error(std::string whole);  // NOLINT: implicit by design
  Error(const char* whole) : Error(std::string(whole)) {}  // NOLINT
  // The conventional "CODE:detail" text.
  Error(std::string_view code, std::string_view detail);
  // A text of its own (a library's message, a peer's wording) that carries `code` without showing
  // it: the text and the detail are `text` as it is.
  static Error with_code(std::string_view code, std::string text);
  // The same error with `value` attached under `name`: a part of the failure (the path a failed
  // call was about, the notice a reply shows) that a consumer takes as it is instead of reading
  // it back out of the text. The text stays as written; a copy of the text alone has no fields.
  Error with_field(std::string_view name, std::string value) &&;

  // The code: the upper-case word (A-Z, 0-9, "_", starting with a letter) that is the whole text
  // or ends at its first ":", a leading "KindError:" name in upper snake case, or the code given;
  // empty for a text without one.
  std::string_view code() const { return code_; }
  // What follows "CODE:" (empty after a bare code); the whole text when the code is not written
  // at its head (none, a "KindError:" name, or a code carried without showing).
  std::string_view detail() const {
    // A moved-from error keeps its offset over an emptied text.
    return detail_at_ <= text_.size() ? std::string_view(text_).substr(detail_at_) : std::string_view();
  }
  bool is(std::string_view wanted) const { return !wanted.empty() && code_ == wanted; }
  // The whole text, as written.
  const std::string& text() const { return text_; }
  // The value attached under `name`; empty when none was.
  std::string_view field(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
      if (n == name) return v;
    }
    return {};
  }

 private:
  std::string code_;
  std::string text_;
  std::size_t detail_at_ = 0;  // where the detail begins in text_
  std::vector<std::pair<std::string, std::string>> fields_;
};

namespace result_internal {

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the code at the head of `t` ("CODE" alone or before its first ":"), 0 for none.
inline std::size_t written_code_length(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && (is_upper(t[n]) || (n > 0 && (is_digit(t[n]) || t[n] == '_')))) ++n;
  if (n == 0 || (n < t.size() && t[n] != ':')) return 0;
  return n;
}

// The code of a leading "KindError:" name ("OIDCValidationError" reads "OIDC_VALIDATION_ERROR"),
// empty for none: a word of letters and digits that starts upper-case, ends in "Error" after at
// least one more character, and is followed by ":".
inline std::string kind_error_code(std::string_view t) {
  constexpr std::string_view kSuffix = "Error";
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon <= kSuffix.size() || !is_upper(t[0])) return {};
  const std::string_view name = t.substr(0, colon);
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return {};
  std::string code;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_upper(c) && !is_lower(c) && !is_digit(c)) return {};
    const bool word_starts = i > 0 && is_upper(c) &&
                             (!is_upper(name[i - 1]) || (i + 1 < name.size() && is_lower(name[i + 1])));
    if (word_starts) code.push_back('_');
    code.push_back(is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return code;
}

}  // namespace result_internal

inline Error::Error(std::string whole) : text_(std::move(whole)) {
  if (const std::size_t n = result_internal::written_code_length(text_); n > 0) {
    code_ = text_.substr(0, n);
    detail_at_ = n == text_.size() ? n : n + 1;
  } else {
    code_ = result_internal::kind_error_code(text_);
  }
}

inline Error::Error(std::string_view code, std::string_view detail) : Error([&] {
  std::string whole;
  whole.reserve(code.size() + 1 + detail.size());
  whole.append(code).append(":").append(detail);
  return whole;
}()) {}

inline Error Error::with_code(std::string_view code, std::string text) {
  Error e;
  e.code_ = std::string(code);
  e.text_ = std::move(text);
  return e;
}

inline Error Error::with_field(std::string_view name, std::string value) && {
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return std::move(*this);
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
  return std::move(*this);
}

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
  const std::string& error() const { return std::get<1>(v_).text(); }
  // The error's code (empty when there is none); only for a failed result.
  std::string_view code() const { return std::get<1>(v_).code(); }
  std::string_view detail() const { return std::get<1>(v_).detail(); }
  // A field of the error (empty when it has none by that name); only for a failed result.
  std::string_view field(std::string_view name) const { return std::get<1>(v_).field(name); }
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
  const std::string& error() const { return err_.text(); }
  std::string_view code() const { return err_.code(); }
  std::string_view detail() const { return err_.detail(); }
  std::string_view field(std::string_view name) const { return err_.field(name); }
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
// A coroutine whose value is such a Result uses the same pair with co_return:
//   LINVO_CO_TRY(co_await store.put(key, value));
//   LINVO_CO_ASSIGN_OR_RETURN(auto row, co_await store.get(key));
// The awaited result is bound to a named local before it is tested: g++ 12 miscompiles a
// co_await whose result is used as a temporary.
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

#define LINVO_CO_TRY(expr)                                                         \
  do {                                                                             \
    auto linvo_co_try_result_ = (expr);                                            \
    if (!linvo_co_try_result_) co_return std::move(linvo_co_try_result_).take_error(); \
  } while (0)

#define LINVO_CO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                     \
  if (!tmp) co_return std::move(tmp).take_error();       \
  decl = std::move(tmp).value()

#define LINVO_CO_ASSIGN_OR_RETURN(decl, expr) \
  LINVO_CO_ASSIGN_OR_RETURN_IMPL_(LINVO_RESULT_CONCAT_(linvo_co_assign_result_, __LINE__), decl, expr)
