#pragma once
// Repairs the call/result pairing of each model request: strict back ends refuse a call without a
// result right after its assistant message, or a result without its call. Malformed call ids get
// stable synthetic ids, each result moves right after its call, missing results get error
// placeholders, orphans are dropped, and names and argument texts are made safe. The request
// only; the stored thread is never changed, and a valid history passes as the same list.
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* SYNTHETIC_TOOL_CALL_PREFIX = "kestrum_synthetic_tool_call_";

struct DanglingRepair {
  Json messages;
  bool changed = false;
  int orphans = 0;
  int placeholders = 0;
};
DanglingRepair repair_tool_pairing(const Json& messages);

class DanglingToolCallMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "DanglingToolCallMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
};

}  // namespace kestrum::agents::middlewares
