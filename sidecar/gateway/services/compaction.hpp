#pragma once
// The summariser behind a thread's on-demand compaction, built from the live configuration.
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/runtime/compaction.hpp"

namespace kestrum::gateway::services {

// None when summarisation is off (or the configuration cannot be read); otherwise a forced
// compaction keeping `keep` ({"type": "tokens" | "messages", "value"}) or, for null, the
// configured retention. A "fraction" needs the model's context size, which this program does not
// know, so it keeps the configured retention too.
runtime::StateCompactor configured_state_compactor(const nlohmann::json& keep);

}  // namespace kestrum::gateway::services
