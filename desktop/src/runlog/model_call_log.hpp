#pragma once
// The run-log record of one model call, for the language-model jobs (translation, review, term
// mining, asset import, correction merge, rule distillation). A job reads the store's generation
// once when it starts (runlog_current_generation), draws its run id and labels from
// run_log_sequence_next(), and after each call hands the call here:
//
//   ModelCall call;
//   call.run_id = "termMine-" + std::to_string(run_log_sequence_next());
//   call.kind = "termMine";
//   call.label = ...;
//   call.system_prompt = system; call.user_prompt = user;
//   call.engine = ModelCallEngine::api(provider, model, max_tokens);
//   call.outcome = reply_or_error;       // ModelCallReply, or base::Error with the failure text
//   call.generation = generation_at_job_start;
//   call.duration_ms = elapsed;
//   runlog_log_llm_call(store, std::move(call));
//
// Logging never fails and never waits: a failed call is recorded with ok false and its error.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/src/runlog/entry.hpp"

namespace linvo::app::llm {
struct ProviderReply;
}  // namespace linvo::app::llm

namespace linvo::app::runlog {

class RunLogStore;

// The engine of a call, as far as the log records it.
struct ModelCallEngine {
  enum class Kind { api, cloud, acp };
  Kind kind = Kind::api;
  std::optional<std::string> provider;      // api: the configured provider
  std::optional<std::string> model;         // api and cloud
  std::optional<std::uint32_t> max_tokens;  // api and cloud
  std::string command;                      // acp: the agent program's command

  static ModelCallEngine api(std::optional<std::string> provider, std::optional<std::string> model,
                             std::optional<std::uint32_t> max_tokens);
  static ModelCallEngine cloud(std::optional<std::string> model, std::optional<std::uint32_t> max_tokens);
  static ModelCallEngine acp(std::string command);
};

// What the log keeps of an engine: the provider API names "anthropic" and 16000 tokens when it
// names none; the cloud is "linvo-cloud" with 0 tokens when unset; a local agent is "acp" with
// its command as the model and 0 tokens.
EngineInfo engine_info_for(const ModelCallEngine& engine);

// A model's answer.
struct ModelCallReply {
  std::string text;
  std::string thinking;
  std::string stop_reason;
  std::string finish_reason;
  std::uint16_t status = 0;  // e.g. the HTTP status of a provider reply
};

// What the run log keeps of an engine's reply or failure; `keep_texts` false records the reply
// without its text and thinking (the cloud's texts are not kept).
base::Result<ModelCallReply> model_call_outcome(const base::Result<llm::ProviderReply>& reply, bool keep_texts = true);

struct ModelCall {
  std::string run_id;
  std::string kind;  // "translate", "review", "termMine", "assetImport", "correctionMerge", "distill"
  std::string label;
  std::string system_prompt;
  std::string user_prompt;
  ModelCallEngine engine;
  base::Result<ModelCallReply> outcome = ModelCallReply{};
  std::uint64_t generation = 0;  // read when the job started
  std::uint64_t duration_ms = 0;
};

// The entry of one call: a fresh id from the sequence, the wall-clock time now, and the four
// texts capped at 32000 characters.
RunLogEntry model_call_entry(const ModelCall& call);

// Builds the entry and appends it under the call's generation.
void runlog_log_llm_call(const RunLogStore& store, const ModelCall& call);

}  // namespace linvo::app::runlog
