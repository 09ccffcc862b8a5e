#pragma once
// The verification of a text that the test expects to complete (no limit hit), the same whatever
// the number of shards its mids are joined in. With a pre-patch copy, the verification against the copy's targets read beforehand (those of every mid either
// text locks) must give the same result as the one against the copy itself.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "engine/src/extract.hpp"
#include "engine/src/track.hpp"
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

// The verification of `patched` given in parts, a cut after every `every`-th "</trans-unit>",
// against the pre-patch copy's targets of the mids the parts lock; none where the parts cannot
// stand for the whole text.
inline std::optional<base::Result<PatchVerification>> verified_in_parts(std::string_view patched,
                                                                       std::optional<std::string_view> pre_patch,
                                                                       std::size_t every) {
  constexpr std::string_view kUnitEnd = "</trans-unit>";
  PatchVerificationInParts parts;
  std::size_t from = 0;
  std::size_t units = 0;
  for (std::size_t at = patched.find(kUnitEnd); at != std::string_view::npos; at = patched.find(kUnitEnd, at + 1)) {
    if (++units % every != 0) continue;
    parts.feed(patched.substr(from, at + kUnitEnd.size() - from));
    from = at + kUnitEnd.size();
  }
  if (from < patched.size() || from == 0) parts.feed(patched.substr(from));
  if (!pre_patch) return parts.finish(nullptr);
  const PrePatchTargets before = pre_patch_targets(*pre_patch, parts.locked_mids());
  return parts.finish(&before);
}

// The verification in parts agrees with the one of the whole text wherever it answers, and
// answers for a well-formed text whose header ends before its first unit. Cut after every unit
// and after every third.
inline void expect_parts_agree(std::string_view patched, std::optional<std::string_view> pre_patch,
                               const PatchVerification& whole) {
  for (const std::size_t every : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE("parts of " + std::to_string(every) + " units");
    auto parts = verified_in_parts(patched, pre_patch, every);
    if (whole.wellFormed && find_header_blocks(patched).end < patched.find("</trans-unit>")) {
      EXPECT_TRUE(parts.has_value()) << "the parts gave no answer for a well-formed text";
    }
    if (!parts) continue;
    EXPECT_TRUE(whole.wellFormed) << "the parts answered for a text that is not well-formed";
    EXPECT_TRUE(parts->ok()) << parts->error();
    if (parts->ok()) expect_same_verification(**parts, whole);
  }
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
  if (v) expect_parts_agree(patched, pre_patch, *v);
  return v ? *v : PatchVerification{};
}

}  // namespace linvo::engine::test_support
