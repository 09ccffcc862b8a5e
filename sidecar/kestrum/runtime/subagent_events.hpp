#pragma once
// The run worker's buffer of subagent run events: the "custom" chunks of a run that the installed
// mapper turns into run events (the task tool's "task_*" events) are kept with the thread and run
// ids and written in one batch when a "subagent.end" arrives or 25 are pending, and at the end of
// the run. A failed batch is logged and kept for the next flush.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/runtime/run_event_store.hpp"

namespace kestrum::runtime {

inline constexpr std::size_t SUBAGENT_EVENT_FLUSH_THRESHOLD = 25;

// Maps a custom chunk to {event_type, category, content, metadata}, or nothing. The subagent
// module installs it; while none is installed no chunk is kept.
using SubagentRunEventMapper = std::function<std::optional<Json>(const Json& chunk)>;
SubagentRunEventMapper& subagent_run_event_mapper();

class SubagentStepBuffer {
 public:
  // A null store keeps nothing.
  SubagentStepBuffer(std::string thread_id, std::string run_id, std::shared_ptr<RunEventStore> store,
                     SubagentRunEventMapper mapper, std::size_t threshold = SUBAGENT_EVENT_FLUSH_THRESHOLD);
  void add(const Json& chunk);
  void flush();
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string thread_id_, run_id_;
  std::shared_ptr<RunEventStore> store_;
  SubagentRunEventMapper mapper_;
  std::size_t threshold_;
  std::vector<Json> pending_;
};

}  // namespace kestrum::runtime
