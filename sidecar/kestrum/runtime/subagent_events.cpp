#include "sidecar/kestrum/runtime/subagent_events.hpp"

#include "base/diagnostic.hpp"

namespace kestrum::runtime {

SubagentRunEventMapper& subagent_run_event_mapper() {
  static SubagentRunEventMapper mapper;
  return mapper;
}

SubagentStepBuffer::SubagentStepBuffer(std::string thread_id, std::string run_id, std::shared_ptr<RunEventStore> store,
                                       SubagentRunEventMapper mapper, std::size_t threshold)
    : thread_id_(std::move(thread_id)),
      run_id_(std::move(run_id)),
      store_(std::move(store)),
      mapper_(std::move(mapper)),
      threshold_(threshold) {}

void SubagentStepBuffer::add(const Json& chunk) {
  if (!store_ || !mapper_) return;
  auto event = mapper_(chunk);
  if (!event || !event->is_object()) return;
  Json e = *event;
  e["thread_id"] = thread_id_;
  e["run_id"] = run_id_;
  const bool ended = e.value("event_type", Json()) == "subagent.end";
  pending_.push_back(std::move(e));
  if (ended || pending_.size() >= threshold_) flush();
}

void SubagentStepBuffer::flush() {
  if (!store_ || pending_.empty()) return;
  auto written = store_->put_batch(pending_);
  if (!written.ok()) {
    linvo::base::diagnostic_line("WARNING kestrum.runtime.worker: Failed to persist " + std::to_string(pending_.size()) +
                                " subagent event(s) for run " + run_id_ + ": " + written.error());
    return;
  }
  pending_.clear();
}

}  // namespace kestrum::runtime
