// Errors carry their code: what code(), detail() and is() make of the texts the system writes.
#include <gtest/gtest.h>

#include <coroutine>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace linvo::base {
namespace {

TEST(Error, CodeAndDetailOfTexts) {
  struct Case {
    const char* text;
    const char* code;
    const char* detail;
  } cases[] = {
      {"FILE_TOO_LARGE:limit 10", "FILE_TOO_LARGE", "limit 10"},
      {"KESTRUM_RUNTIME_STATE_HOME_MISSING", "KESTRUM_RUNTIME_STATE_HOME_MISSING", ""},
      {"CLOUD_ACCOUNT_ERROR:401:expired:again", "CLOUD_ACCOUNT_ERROR", "401:expired:again"},
      {"E2:", "E2", ""},
      // Texts the system fixes without a code keep their whole text as the detail.
      {"canonicalize: unexpected end", "", "canonicalize: unexpected end"},
      {"invalid args `x` for command `y`: bad", "", "invalid args `x` for command `y`: bad"},
      {"HTTP 500: down", "", "HTTP 500: down"},
      {"2FA:x", "", "2FA:x"},
      {"_X:y", "", "_X:y"},
      {"修订冲突:x", "", "修订冲突:x"},
      {"", "", ""},
      // A leading "KindError:" name is a code in upper snake case; the text keeps reading as
      // written, so the detail is the whole text.
      {"ValueError:bad key", "VALUE_ERROR", "ValueError:bad key"},
      {"RuntimeError: init failed: x", "RUNTIME_ERROR", "RuntimeError: init failed: x"},
      {"OIDCValidationError:aud", "OIDC_VALIDATION_ERROR", "OIDCValidationError:aud"},
      {"OSError:denied", "OS_ERROR", "OSError:denied"},
      {"GraphRecursionError:limit 25", "GRAPH_RECURSION_ERROR", "GraphRecursionError:limit 25"},
      {"Http2Error:x", "HTTP2_ERROR", "Http2Error:x"},
      {"Error: Invalid regex", "", "Error: Invalid regex"},
      {"Value Error:x", "", "Value Error:x"},
      {"valueError:x", "", "valueError:x"},
      {"ValueError", "", "ValueError"},
      {"ErrorValue:x", "", "ErrorValue:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error e(std::string{c.text});
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_EQ(e.is(c.code), *c.code != '\0');
  }
}

TEST(Error, CarriedCodeLeavesTheTextAsWritten) {
  const Error e = Error::with_code("SQLITE_CONSTRAINT_UNIQUE", "UNIQUE constraint failed: t.id");
  EXPECT_EQ(e.text(), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(e.detail(), "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(e.is("SQLITE_CONSTRAINT_UNIQUE"));
  const Result<int> r = e;
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(r.is("SQLITE_CONSTRAINT_UNIQUE"));
  // The code travels with the value; a copy of the text alone is a text without it.
  EXPECT_FALSE(Error(e.text()).is("SQLITE_CONSTRAINT_UNIQUE"));
}

TEST(Error, FieldsTravelWithTheErrorNotWithItsText) {
  Result<void> r = Error::with_code("FILE_SYSTEM_ERROR", "cannot write /a: b: denied")
                       .with_field("filename", "/a: b")
                       .with_field("description", "x")
                       .with_field("description", "denied");
  EXPECT_EQ(r.error(), "cannot write /a: b: denied");
  EXPECT_EQ(r.field("filename"), "/a: b");
  EXPECT_EQ(r.field("description"), "denied");  // set again, replaced
  EXPECT_EQ(r.field("filename2"), "");
  // Propagation moves the error whole; a copy of its text alone has none.
  auto passed = [&]() -> Result<int> {
    LINVO_TRY(r);
    return 1;
  }();
  EXPECT_EQ(passed.field("filename"), "/a: b");
  EXPECT_EQ(Error(passed.error()).field("filename"), "");
  EXPECT_EQ(std::move(passed).take_error().field("description"), "denied");
}

TEST(Error, IsMatchesTheWholeCodeOnly) {
  const Error e("FILE_TOO_LARGE", "limit");
  EXPECT_EQ(e.text(), "FILE_TOO_LARGE:limit");
  EXPECT_TRUE(e.is("FILE_TOO_LARGE"));
  EXPECT_FALSE(e.is("FILE_TOO"));
  EXPECT_FALSE(e.is("FILE_TOO_LARGE:limit"));
  EXPECT_FALSE(e.is(""));
  EXPECT_EQ(make_error("A", "b").text(), "A:b");
}

Result<int> half(int v) {
  if (v % 2) return make_error("ODD", std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  LINVO_ASSIGN_OR_RETURN(int h, half(v));
  LINVO_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<void> check_quarter(int v) {
  LINVO_TRY(quarter(v));
  return {};
}

TEST(Result, CodesTravelThroughPropagation) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ODD:3");
  EXPECT_TRUE(r.is("ODD"));
  EXPECT_EQ(r.code(), "ODD");
  EXPECT_EQ(r.detail(), "3");
  auto v = check_quarter(5);
  EXPECT_TRUE(v.is("ODD"));
  EXPECT_EQ(v.error(), "ODD:5");
  EXPECT_EQ(std::move(v).take_error().text(), "ODD:5");
  EXPECT_EQ(v.detail(), "");  // a taken error leaves an empty one, not a dangling offset
  EXPECT_FALSE(check_quarter(4).is("ODD"));
  EXPECT_FALSE(quarter(4).is("ODD"));
}

// The least coroutine that runs at once to its end and keeps the Result it returns, so that the
// co_return propagation can be seen without an executor.
template <class T>
struct Eager {
  struct promise_type {
    std::optional<Result<T>> value;
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Result<T> r) { value.emplace(std::move(r)); }
    void unhandled_exception() { throw; }
  };
  explicit Eager(std::coroutine_handle<promise_type> h) : handle(h) {}
  // clang moves the return object out of get_return_object's result; the moved-from one owns
  // no frame.
  Eager(Eager&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Eager(const Eager&) = delete;
  ~Eager() {
    if (handle) handle.destroy();
  }
  Result<T>& operator*() { return *handle.promise().value; }
  std::coroutine_handle<promise_type> handle;
};

// An awaitable that is ready at once with `r`, standing for an awaited call.
template <class T>
struct Ready {
  Result<T> r;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  Result<T> await_resume() { return std::move(r); }
};

// The awaitables are named locals: g++ 12 mishandles a temporary awaited in place.
Eager<int> co_quarter(int v) {
  Ready<int> first{half(v)};
  LINVO_CO_ASSIGN_OR_RETURN(int h, co_await first);
  Ready<int> second{half(h)};
  LINVO_CO_ASSIGN_OR_RETURN(int q, co_await second);
  co_return q;
}

Eager<bool> co_check_quarter(int v) {
  Ready<void> checked{check_quarter(v)};
  LINVO_CO_TRY(co_await checked);
  co_return true;
}

TEST(Result, CodesTravelThroughCoroutinePropagation) {
  EXPECT_EQ((*co_quarter(8)).value(), 2);
  EXPECT_EQ((*co_quarter(6)).error(), "ODD:3");
  EXPECT_TRUE((*co_quarter(10)).is("ODD"));
  EXPECT_TRUE((*co_check_quarter(4)).value());
  EXPECT_EQ((*co_check_quarter(5)).error(), "ODD:5");
}

}  // namespace
}  // namespace linvo::base
