#pragma once
// The rule fast path: keeps the built-in skill's rule distillation on its next required read.
// It never refuses a call. While active it rewrites exploratory reads into the read that is due
// (the scan manifest first, then the next unread scan batch), keeps the upload handle of this
// turn and one tool name right, shrinks the results of batches already staged before the model
// sees them, and, once the counts of the finished flow agree, ends the run with a fixed receipt
// instead of another model call.
//
// The tool results it sees are kept in a process-wide receipt journal keyed by (execution id,
// intake token), so a resumed run of the same execution sees what earlier runs recorded. The
// journal keeps at most 256 keys (the first inserted goes first); one re-entrant lock guards it
// and every entry.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace linvo_kestrum {

using Json = nlohmann::json;

// The journal's entries: tool call id -> tool-result message, in first-recorded order.
struct RuleReceiptEntry {
  std::vector<std::pair<std::string, Json>> results;
};

class RuleReceiptJournal {
 public:
  static constexpr std::size_t max_keys = 256;
  using Key = std::pair<std::string, std::string>;
  static RuleReceiptJournal& instance();
  // The entry of `key`, created (evicting the first inserted key when full) when absent.
  std::shared_ptr<RuleReceiptEntry> entry(const Key& key);
  bool contains(const Key& key);
  std::size_t size();
  void clear();  // tests
  std::recursive_mutex& lock() { return mu_; }

 private:
  std::recursive_mutex mu_;
  std::vector<std::pair<Key, std::shared_ptr<RuleReceiptEntry>>> entries_;  // insertion order
};

class LinvoRuleFastPathMiddleware final : public kestrum::graph::AgentMiddleware {
 public:
  LinvoRuleFastPathMiddleware(std::string objective, std::string intake_token, Json progress, std::string execution_id,
                              bool rule_distill);

  std::string name() const override { return "LinvoRuleFastPathMiddleware"; }
  unsigned hooks() const override {
    return kestrum::graph::kBeforeModel | kestrum::graph::kWrapModelCall | kestrum::graph::kWrapToolCall;
  }
  std::set<std::string> jump_targets(kestrum::graph::Hook h) const override {
    if (h == kestrum::graph::kBeforeModel) return {"end"};
    return {};
  }
  linvo::base::Result<Json> before_model(const Json& state, kestrum::graph::RunScope& scope) override;
  kestrum::graph::Task<kestrum::graph::ModelResponse> wrap_model_call(kestrum::graph::ModelRequest request,
                                                                      kestrum::graph::ModelHandler next) override;
  kestrum::graph::Task<kestrum::graph::ToolOutput> wrap_tool_call(kestrum::graph::ToolRequest request,
                                                                  kestrum::graph::ToolHandler next) override;

  bool active() const;
  // The run's tools: a repaired call that names another tool runs that tool.
  void set_tools(std::vector<std::shared_ptr<kestrum::graph::Tool>> tools);
  const std::string& intake_dir() const { return intake_dir_; }

  // The pieces, for tests and for the hooks.
  // `handle_messages` gives the current upload handle; `history` the whitespace-free history text.
  kestrum::graph::ToolCall repair_call(const kestrum::graph::ToolCall& call, const Json& handle_messages,
                                       const std::string& history) const;
  std::string history_of(const Json& request_messages) const;
  std::optional<std::string> current_handle(const Json& messages) const;
  // The receipt text over these messages (followed by the journal's) and the progress, if due.
  std::optional<std::string> receipt_over(const Json& messages) const;
  // The request messages with staged batches' results replaced by their compaction marker.
  Json compact(const Json& request_messages) const;
  Json journal_messages() const;

 private:
  bool evaluate_activation(const Json& request_messages, const Json& state_messages);
  void record(const kestrum::graph::ToolOutput& out);

  std::string intake_token_;
  std::vector<std::shared_ptr<kestrum::graph::Tool>> tools_;
  Json progress_;
  std::string intake_dir_;
  std::shared_ptr<RuleReceiptEntry> receipts_;
  mutable std::mutex active_mu_;
  bool active_ = false;
};

// The receipt text: "蒸馏完成。" and the six "- label：value" lines.
std::string rule_receipt_text(long long source_rows, long long candidate_rows, long long verified,
                              const std::string& artifact_id, const std::string& draft_id, long long pending);

}  // namespace linvo_kestrum
