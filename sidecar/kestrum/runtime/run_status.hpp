#pragma once
// A run's status, and its text: the one stored in the `runs` table and shown on the wire.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::runtime {

enum class RunStatus { pending, running, success, error, timeout, interrupted };

// "pending", "running", "success", "error", "timeout", "interrupted".
const std::string& to_text(RunStatus status);
// The status a stored or sent text names; nullopt for any other text.
std::optional<RunStatus> run_status_from_text(std::string_view text);

// Pending or running: the run still holds its thread.
bool is_active_status(RunStatus status);
// Success, error, timeout or interrupted.
bool is_terminal_status(RunStatus status);

}  // namespace kestrum::runtime
