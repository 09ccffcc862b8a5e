#pragma once
// The messages one turn of the long agent walk leaves in the conversation's state, as the agent
// stores them: the translator's message naming its run, a write and a read of a file with their
// results, and the answer; some 1.2 KB a turn. The benches of the desktop's reconciler and of the
// sidecar's history route build their conversations from it, so both read the same shapes.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.hpp"

namespace linvo::bench {

inline constexpr const char* kWalkTurnFile = "/mnt/user-data/outputs/terms.txt";

inline std::vector<nlohmann::json> walk_turn_messages(int turn) {
  using nlohmann::json;
  const std::string line = "第一表面上的衬底与晶圆之间形成有绝缘层,所述绝缘层的厚度为五十纳米。";
  const std::string file = kWalkTurnFile;
  const std::string n = std::to_string(turn);
  std::vector<json> steps = {
      {{"type", "human"}, {"content", "第" + n + "轮:记下这个术语"}, {"additional_kwargs", {{"run_id", "run-" + n}}}},
      {{"type", "ai"}, {"content", ""}, {"tool_calls", json::array({{{"id", "w" + n}, {"name", "write_file"}, {"args", {{"path", file}, {"content", line}}}}})}},
      {{"type", "tool"}, {"content", "OK"}, {"tool_call_id", "w" + n}},
      {{"type", "ai"}, {"content", ""}, {"tool_calls", json::array({{{"id", "r" + n}, {"name", "read_file"}, {"args", {{"path", file}}}}})}},
      {{"type", "tool"}, {"content", line}, {"tool_call_id", "r" + n}},
      {{"type", "ai"}, {"content", "第" + n + "轮已记下:" + line}, {"usage_metadata", {{"input_tokens", 1200 + turn}, {"output_tokens", 40}}}},
  };
  for (auto& m : steps) m["id"] = linvo::base::random_hex(16);
  return steps;
}

}  // namespace linvo::bench
