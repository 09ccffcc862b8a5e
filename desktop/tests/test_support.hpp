#pragma once
// Shared helpers of the desktop tests: a unique temporary folder per test, an environment
// variable set for a scope, whole-file text helpers, JSON literals, error texts of results, and
// ASSERT_OK / EXPECT_OK (the error text is printed when the result failed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace linvo::app::testing {

// Sets (or, with nullopt, unsets) one environment variable; the old state comes back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder of its own under the system's temporary folder (canonical path), removed with
// everything in it at the end.
struct TempDir {
  std::filesystem::path dir;
  explicit TempDir(const std::string& tag = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("linvo-" + tag + "-XXXXXX")).string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    dir = std::filesystem::canonical(made ? made : std::filesystem::temp_directory_path());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON value of a test's literal text; a text that does not parse fails the test.
inline nlohmann::json parse(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : nlohmann::json();
}

// The error text of a result, or "<ok>" when it holds a value.
template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

}  // namespace linvo::app::testing

#define LINVO_TEST_OK_(check, expr)                                        \
  do {                                                                     \
    const auto& linvo_test_result_ = (expr);                               \
    check(linvo_test_result_.ok()) << #expr << ": " << linvo_test_result_.error(); \
  } while (0)
#define ASSERT_OK(expr) LINVO_TEST_OK_(ASSERT_TRUE, expr)
#define EXPECT_OK(expr) LINVO_TEST_OK_(EXPECT_TRUE, expr)
