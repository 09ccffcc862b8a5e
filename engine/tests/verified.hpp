#pragma once
// The verification of a text that the test expects to complete (no limit hit), the same whatever
// the number of shards its mids are joined in. With a pre-patch copy, the verification against the copy's targets read beforehand (those of every mid either
// text locks) must give the same result as the one against the copy itself.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/src/extract.hpp"
#include "engine/src/verify.hpp"

namespace linvo::engine::test_support {

inline void expect_same_verification(const PatchVerification& got, const PatchVerification& want) {
  EXPECT_EQ(got.passed, want.passed);
  EXPECT_EQ(got.wellFormed, want.wellFormed);
  EXPECT_EQ(got.revIntegrityOk, want.revIntegrityOk);
  EXPECT_EQ(got.tagMismatch, want.tagMismatch);
  EXPECT_EQ(got.lockedChanged, want.lockedChanged);
  EXPECT_EQ(got.fault.ok, want.fault.ok);
  EXPECT_EQ(got.fault.offset, want.fault.offset);
  EXPECT_EQ(got.fault.reason, want.fault.reason);
  EXPECT_EQ(got.faultMid, want.faultMid);
}

inline PatchVerification verified(std::string_view patched, std::optional<std::string_view> pre_patch) {
  auto v = verify_patched_text(patched, pre_patch);
  EXPECT_TRUE(v.ok()) << v.error();
  // Joined in one shard per thread, the mids' tables all held at once, as the verification first
  // joined them: the same result.
  {
    const std::size_t before = TEST_set_join_shards_per_thread(1);
    auto one_per_thread = verify_patched_text(patched, pre_patch);
    TEST_set_join_shards_per_thread(before);
    EXPECT_TRUE(one_per_thread.ok()) << one_per_thread.error();
    if (v && one_per_thread) expect_same_verification(*one_per_thread, *v);
  }
  if (v && pre_patch) {
    std::vector<std::string> mids = extract_locked_mids(*pre_patch);
    for (auto& m : extract_locked_mids(patched)) mids.push_back(std::move(m));
    auto read_before = verify_patched_text(patched, pre_patch_targets(*pre_patch, std::move(mids)));
    EXPECT_TRUE(read_before.ok()) << read_before.error();
    if (read_before) expect_same_verification(*read_before, *v);
  }
  return v ? *v : PatchVerification{};
}

}  // namespace linvo::engine::test_support
