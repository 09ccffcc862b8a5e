#pragma once
// The verification of a text that the test expects to complete (no limit hit).
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/src/verify.hpp"

namespace linvo::engine::test_support {

inline PatchVerification verified(std::string_view patched, std::optional<std::string_view> pre_patch) {
  auto v = verify_patched_text(patched, pre_patch);
  EXPECT_TRUE(v.ok()) << v.error();
  return v ? *v : PatchVerification{};
}

}  // namespace linvo::engine::test_support
