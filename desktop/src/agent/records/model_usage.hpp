#pragma once
// The token usage of one model call of the agent, as the billing ledger stores it in
// `usage_json`: {"uncached_input_tokens":N,"cached_input_tokens":N,"output_tokens":N}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::agent::records {

struct ModelUsage {
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const ModelUsage&) const = default;
};
const base::RecordMembers<ModelUsage>& record_members(const ModelUsage*);

std::string model_usage_to_json(const ModelUsage& u);
base::Result<ModelUsage> model_usage_deserialize(std::string_view text);
// The "usage" object of the cloud's billing-reconcile reply: each of the three keys an integer
// from 0 to 2^63-1, else the reply carries no usage. Never an error.
std::optional<ModelUsage> model_usage_from_json(const nlohmann::json& usage);

}  // namespace linvo::app::agent::records
