#pragma once
// The checkpoint a saver's call names: what both savers read from a run configuration's
// "configurable" object. Internal to the graph.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::graph {

struct CheckpointTarget {
  std::string thread_id, ns;
  std::optional<std::string> checkpoint_id;  // empty: the thread's latest checkpoint
};

// configurable.thread_id is required (a string); checkpoint_ns and a non-empty checkpoint_id are
// taken when they are strings.
inline linvo::base::Result<CheckpointTarget> read_checkpoint_target(const Json& config) {
  const Json* c = config.is_object() && config.contains("configurable") ? &config["configurable"] : nullptr;
  if (!c || !c->is_object() || !c->contains("thread_id") || !(*c)["thread_id"].is_string())
    return linvo::base::make_error("CHECKPOINT_CONFIG", "configurable.thread_id is required");
  CheckpointTarget t;
  t.thread_id = (*c)["thread_id"].get<std::string>();
  if (c->contains("checkpoint_ns") && (*c)["checkpoint_ns"].is_string())
    t.ns = (*c)["checkpoint_ns"].get<std::string>();
  if (c->contains("checkpoint_id") && (*c)["checkpoint_id"].is_string() &&
      !(*c)["checkpoint_id"].get<std::string>().empty())
    t.checkpoint_id = (*c)["checkpoint_id"].get<std::string>();
  return t;
}

}  // namespace kestrum::graph
