#pragma once
// Summarisation: when the conversation has grown past a trigger, the older part of `messages` is
// condensed into the rolling `summary_text` and only the recent tail stays as messages. The
// summariser base here supplies the token counter, the trigger check and the cut; the cut never
// parts an assistant message's tool calls from their results (it moves back to the assistant
// message), and date/memory reminders with their user message are rescued in front of the tail.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/runtime/compaction.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

struct ContextSize {
  std::string type;  // "tokens" or "messages" ("fraction" needs a model limit this program lacks)
  long long value = 0;
};

struct SummarizationSettings {
  std::vector<ContextSize> trigger;  // empty: never automatically
  ContextSize keep{"messages", 20};
  std::optional<long long> trim_tokens_to_summarize = 4000;
  std::optional<std::string> summary_prompt;  // with one "{messages}" placeholder
};

// Approximate tokens: a quarter of the characters of each message's text, plus 3 per message.
long long count_tokens_approximately(const Json& messages);
// The count as it was made before messages were read in place; for tests that compare the two.
long long TEST_former_count_tokens_approximately(const Json& messages);

// The text cut to `cap` characters: head (2/3), "\n...\n", tail; short caps keep the head only.
std::string bound_text(const std::string& text, long long cap);

struct CompactionPlan {
  Json to_summarize = Json::array();
  Json preserved = Json::array();
  std::optional<std::string> previous_summary;
  long long total_tokens = 0;
};

struct ContextCompactionResult {
  std::string summary_text;
  Json messages_to_summarize;
  Json preserved_messages;
  long long total_tokens = 0;
};

class SummarizerBase {
 public:
  explicit SummarizerBase(SummarizationSettings settings) : s_(std::move(settings)) {}
  // The split of the state's messages, or nothing when no trigger fires (unless forced) or
  // nothing is old enough to summarise. Messages without an id get one.
  std::optional<CompactionPlan> prepare_compaction(const Json& state, bool force,
                                                   const std::optional<ContextSize>& keep = std::nullopt) const;
  // prepare_compaction as it was before it read the messages in place; for tests that compare
  // the two on the same states.
  std::optional<CompactionPlan> TEST_former_prepare_compaction(
      const Json& state, bool force, const std::optional<ContextSize>& keep = std::nullopt) const;
  // The cut index for `keep`, moved back so that no tool result is parted from its call.
  std::size_t cut_index(const Json& messages, const ContextSize& keep) const;
  // Whether any trigger is reached by the conversation's tokens or its number of messages.
  bool triggered(long long total_tokens, std::size_t message_count) const;
  // The summary prompt's input text (existing summary and new messages, escaped and trimmed to
  // the budget), or nothing when both are empty.
  std::optional<std::string> build_summary_input_text(const std::string& transcript,
                                                      const std::optional<std::string>& previous) const;
  const SummarizationSettings& settings() const { return s_; }

 protected:
  SummarizationSettings s_;
};

// What a before-summarization hook sees: the messages about to be folded into the summary, the
// tail that stays, and who the thread belongs to.
struct SummarizationEvent {
  Json messages_to_summarize = Json::array();
  Json preserved_messages = Json::array();
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_name;
  graph::RunScope* runtime = nullptr;
};
using BeforeSummarizationHook = std::function<linvo::base::Result<void>(const SummarizationEvent&)>;
struct NamedSummarizationHook {
  std::string name;
  BeforeSummarizationHook hook;
};

// Compaction with a summary model: one non-streamed call tagged "middleware:summarize". The
// hooks run, in order, once a compaction is decided and before the summary call; a failing hook
// is logged and the rest go on.
class Summarizer final : public SummarizerBase {
 public:
  using ModelProvider = std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>()>;
  Summarizer(SummarizationSettings settings, std::shared_ptr<graph::ChatModel> model,
             std::vector<NamedSummarizationHook> hooks = {})
      : SummarizerBase(std::move(settings)), model_(std::move(model)), hooks_(std::move(hooks)) {}
  // The model is built on the first compaction (a run that never compacts needs no summary
  // model); a failed build skips that compaction and is tried again at the next one.
  Summarizer(SummarizationSettings settings, ModelProvider provider, std::vector<NamedSummarizationHook> hooks = {})
      : SummarizerBase(std::move(settings)), provider_(std::move(provider)), hooks_(std::move(hooks)) {}
  graph::Task<std::optional<ContextCompactionResult>> acompact_state(const Json& state, graph::RunScope* scope,
                                                                    bool force,
                                                                    std::optional<ContextSize> keep = std::nullopt) const;
  // The update that applies a compaction: every message replaced by the kept ones, and the summary.
  static Json compaction_update(const ContextCompactionResult& result);
  // The same update, taking the kept messages out of `result` instead of copying them.
  static Json compaction_update(ContextCompactionResult&& result);
  // Manual compaction's summariser: a forced compaction with `keep` (else the configured one).
  static runtime::StateCompactor state_compactor(std::shared_ptr<const Summarizer> summarizer,
                                                 std::optional<ContextSize> keep = std::nullopt);
  graph::ChatModel* model() const;
  std::size_t hook_count() const { return hooks_.size(); }

 private:
  void fire_hooks(CompactionPlan& plan, graph::RunScope* scope) const;
  std::shared_ptr<graph::ChatModel> summary_model() const;
  mutable std::mutex model_mu_;
  mutable std::shared_ptr<graph::ChatModel> model_;
  ModelProvider provider_;
  std::vector<NamedSummarizationHook> hooks_;
};

// The lead chain's summarisation step: before every model call it compacts the thread once a
// trigger fires, replacing the messages by the kept tail and writing the new rolling summary.
// The summary is never written back as a message; the durable-context block shows it.
class KestrumSummarizationMiddleware final : public graph::AgentMiddleware {
 public:
  explicit KestrumSummarizationMiddleware(std::shared_ptr<const Summarizer> summarizer)
      : summarizer_(std::move(summarizer)) {}
  std::string name() const override { return "KestrumSummarizationMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeModel; }
  std::vector<graph::ChatModel*> own_models() override;
  graph::Task<Json> abefore_model(const Json& state, graph::RunScope& scope) override;
  const std::shared_ptr<const Summarizer>& summarizer() const { return summarizer_; }

 private:
  std::shared_ptr<const Summarizer> summarizer_;
};

}  // namespace kestrum::agents::middlewares
