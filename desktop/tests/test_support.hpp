#pragma once
// Shared helpers of the desktop tests: an environment variable set for a scope, whole-file text
// helpers, JSON literals and error texts of results; the temporary folder and ASSERT_OK /
// EXPECT_OK come from testing/, which every program's tests share.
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
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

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

using ::linvo::testing::TempDir;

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
