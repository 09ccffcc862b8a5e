#pragma once
// The value of a JSON text written in a test; a text that does not parse fails the test.
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace linvo::app::agent::timeline {

inline nlohmann::json J(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : nlohmann::json();
}

}  // namespace linvo::app::agent::timeline
