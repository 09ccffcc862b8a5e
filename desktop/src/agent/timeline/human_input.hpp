#pragma once
// The question the agent is waiting on: the last human-input request of the conversation's
// newest state snapshot that no message of that snapshot answers. A clear hides what came before
// it, as in the timeline: only snapshots of turns after the clear count, and a request that the
// newest snapshot before the clear already held is not waiting (the thread goes on past a clear).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::app::agent::timeline {

struct HumanInputOption {
  std::string id;
  std::string label;
  std::string value;
  bool operator==(const HumanInputOption&) const = default;
};

struct HumanInputRequest {
  std::string requestId;
  std::string source;
  std::string question;
  std::string inputMode;  // "free_text" when the agent did not say
  std::vector<HumanInputOption> options;
  bool operator==(const HumanInputRequest&) const = default;
};

// None when nothing waits (no snapshot since the clear, a purged one, or every request
// answered); an error text when the database cannot be read or the newest snapshot is not JSON.
base::Result<std::optional<HumanInputRequest>> timeline_human_input_requests(const std::filesystem::path& db_path,
                                                                             std::string_view conversation_id);

// Compact {"requestId","source","question","inputMode","options":[{"id","label","value"}]}, or
// the literal null for no request.
std::string human_input_request_json(const std::optional<HumanInputRequest>& request);

}  // namespace linvo::app::agent::timeline
