#include "sidecar/kestrum/runtime/run_status.hpp"

#include <gtest/gtest.h>

namespace kestrum::runtime {
namespace {

// The texts are the stored and sent ones: each reads back as its status, and no other text does.
TEST(RunStatusText, EveryStatusReadsBackAndOtherTextsNameNone) {
  const struct {
    RunStatus status;
    const char* text;
    bool active;
  } cases[] = {
      {RunStatus::pending, "pending", true},   {RunStatus::running, "running", true},
      {RunStatus::success, "success", false},  {RunStatus::error, "error", false},
      {RunStatus::timeout, "timeout", false},  {RunStatus::interrupted, "interrupted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.status), c.text);
    EXPECT_EQ(run_status_from_text(c.text), c.status);
    EXPECT_EQ(is_active_status(c.status), c.active);
    EXPECT_EQ(is_terminal_status(c.status), !c.active);
  }
  for (const char* other : {"", "Success", "idle", "cancelled", "pending "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(run_status_from_text(other), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrum::runtime
