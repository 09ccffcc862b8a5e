/*
 * Turns run statuses into their stored texts and back through one table, and tells active from
 * terminal ones.
 */
#include "sidecar/kestrum/runtime/run_status.hpp"

#include <array>
#include <utility>

namespace kestrum::runtime {

namespace {
// In the enumeration's order.
const std::array<std::string, 6>& texts() {
  static const std::array<std::string, 6> t = {"pending", "running", "success", "error", "timeout", "interrupted"};
  return t;
}
}  // namespace

const std::string& to_text(RunStatus status) { return texts()[static_cast<std::size_t>(status)]; }

std::optional<RunStatus> run_status_from_text(std::string_view text) {
  // The position found is cast to the status: "error" stands at 3 and gives RunStatus::error.
  // Matching is exact, so "Error" finds nothing.
  for (std::size_t i = 0; i < texts().size(); ++i)
    if (texts()[i] == text) return static_cast<RunStatus>(i);
  return std::nullopt;
}

bool is_active_status(RunStatus status) { return status == RunStatus::pending || status == RunStatus::running; }

bool is_terminal_status(RunStatus status) { return !is_active_status(status); }

}  // namespace kestrum::runtime
