#pragma once
// The body of every run start (`RunCreateRequest`) and the public view of a run record
// (`RunResponse`, written by `record_to_response`).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/validation.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"

namespace kestrum::gateway::services {

using Json = nlohmann::json;

struct RunCreateRequest {
  std::optional<std::string> assistant_id;
  Json input;    // object or null
  Json command;  // object or null
  Json metadata;
  Json config;
  Json context;
  std::optional<std::string> webhook;
  std::optional<std::string> checkpoint_id;
  Json checkpoint;        // object or null
  Json interrupt_before;  // list of texts, "*", or null
  Json interrupt_after;
  Json stream_mode;  // list of texts, one text, or null
  bool stream_subgraphs = false;
  std::optional<bool> stream_resumable;
  std::string on_disconnect = "cancel";
  std::string on_completion = "keep";
  std::string multitask_strategy = "reject";
  std::optional<double> after_seconds;
  std::string if_not_exists = "create";
  std::optional<std::vector<std::string>> feedback_keys;
};

// Reads the body's members into `out`; unknown members are ignored, and each bad member is one
// issue at ["body", member, ...].
void read_run_create_request(linvo::base::ObjectReader& r, RunCreateRequest& out);

// The eighteen public fields of a run record, `status` as its text.
Json record_to_response(const runtime::RunRecord& record);

}  // namespace kestrum::gateway::services
