#pragma once
// Manual context compaction: the thread's latest checkpoint is cut and summarised on demand and
// written back as one new checkpoint whose "messages" hold only the kept tail and whose
// "summary_text" holds the new summary; every other channel is kept as it was. Nothing is
// written unless the summariser produced a result.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;

struct ThreadCompactionResult {
  std::string thread_id;
  bool compacted = false;
  std::optional<std::string> reason;  // "not_enough_messages"
  long long removed_message_count = 0;
  long long preserved_message_count = 0;
  bool summary_updated = false;
  std::optional<std::string> checkpoint_id;
  long long total_tokens = 0;
};

struct StateCompaction {
  std::string summary_text;
  Json preserved_messages = Json::array();
  long long removed_count = 0;
  long long total_tokens = 0;
};

// One forced compaction of a state {"messages", "summary_text"?} with a runtime context
// {"thread_id", "user_id", "agent_name"?}: nothing when there is nothing to cut or the summary
// failed. The summariser of the agent layer provides it.
using StateCompactor =
    std::function<boost::asio::awaitable<linvo::base::Result<std::optional<StateCompaction>>>(Json state, Json context)>;

// Errors: "ContextCompactionDisabled:Context compaction is disabled." (no compactor; code
// "CONTEXT_COMPACTION_DISABLED"),
// "LookupError:Thread <id> checkpoint not found", and the checkpointer's own.
boost::asio::awaitable<linvo::base::Result<ThreadCompactionResult>> compact_thread_context(
    graph::Checkpointer& checkpointer, const std::string& thread_id, const StateCompactor& compactor,
    std::optional<std::string> user_id = std::nullopt, std::optional<std::string> agent_name = std::nullopt);

}  // namespace kestrum::runtime
