/*
 * Turns one model call into a run-log entry and hands it to the store. A job reduces the
 * provider's answer with model_call_outcome and describes its engine through one of the
 * ModelCallEngine factories; model_call_entry then flattens both into an LlmPayload, and
 * runlog_log_llm_call appends the result under the generation the job read at its start.
 */
#include "desktop/src/runlog/model_call_log.hpp"

#include "desktop/src/llm/provider_api.hpp"
#include "desktop/src/runlog/store.hpp"

namespace linvo::app::runlog {

namespace {
constexpr std::uint32_t kApiDefaultMaxTokens = 16000;
}  // namespace

ModelCallEngine ModelCallEngine::api(std::optional<std::string> provider, std::optional<std::string> model,
                                     std::optional<std::uint32_t> max_tokens) {
  ModelCallEngine e;
  e.kind = Kind::api;
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.max_tokens = max_tokens;
  return e;
}

ModelCallEngine ModelCallEngine::cloud(std::optional<std::string> model, std::optional<std::uint32_t> max_tokens) {
  ModelCallEngine e;
  e.kind = Kind::cloud;
  e.model = std::move(model);
  e.max_tokens = max_tokens;
  return e;
}

ModelCallEngine ModelCallEngine::acp(std::string command) {
  ModelCallEngine e;
  e.kind = Kind::acp;
  e.command = std::move(command);
  return e;
}

// Defaults replace only a missing optional: a provider set to an empty string stays empty. An api
// engine with model "m" and nothing else gives "anthropic", "m", 16000.
EngineInfo engine_info_for(const ModelCallEngine& e) {
  switch (e.kind) {
    case ModelCallEngine::Kind::api:
      return EngineInfo{e.provider.value_or("anthropic"), e.model.value_or(""),
                        e.max_tokens.value_or(kApiDefaultMaxTokens)};
    case ModelCallEngine::Kind::cloud:
      return EngineInfo{"linvo-cloud", e.model.value_or(""), e.max_tokens.value_or(0)};
    case ModelCallEngine::Kind::acp:
      return EngineInfo{"acp", e.command, 0};
  }
  return {};
}

RunLogEntry model_call_entry(const ModelCall& call) {
  LlmPayload payload;
  payload.engine = engine_info_for(call.engine);
  payload.prompt = PromptPart{capped_text(call.system_prompt), capped_text(call.user_prompt)};
  RunLogEntry entry;
  if (call.outcome.ok()) {
    const ModelCallReply& r = call.outcome.value();
    payload.response = ResponsePart{capped_text(r.text), capped_text(r.thinking),
                                    llm::MetaJson{r.stop_reason, r.finish_reason, r.status}};
    entry.ok = true;
  } else {
    // A failed call still logs its prompt and engine; only the response is left empty.
    payload.response = ResponsePart{};
    entry.ok = false;
    // Capped like every other text: an error can quote what a peer sent back.
    entry.error = capped_text(call.outcome.error()).text;
  }
  // The id is drawn from the sequence that also numbers run ids, so entry ids can have gaps. Being
  // all digits, it never falls under the store's duplicate check for "agent:" ids.
  entry.id = std::to_string(run_log_sequence_next());
  entry.ts = runlog_now_ms();
  entry.runId = call.run_id;
  entry.kind = call.kind;
  entry.label = call.label;
  entry.durationMs = call.duration_ms;
  entry.payload = std::move(payload);
  return entry;
}

void runlog_log_llm_call(const RunLogStore& store, const ModelCall& call) {
  // If the log is cleared while a job runs, its later calls still carry the old generation, say 3
  // against 4, and the store drops them.
  runlog_append(store, model_call_entry(call), call.generation);
}

// A failure passes through whole whatever keep_texts says. With keep_texts false the stop reasons
// and status remain, so an empty text in the log need not mean an empty answer.
base::Result<ModelCallReply> model_call_outcome(const base::Result<llm::ProviderReply>& reply, bool keep_texts) {
  if (!reply) return base::Error{reply.error()};
  return ModelCallReply{keep_texts ? reply->text : "", keep_texts ? reply->thinking : "", reply->meta.stopReason,
                        reply->meta.finishReason, reply->meta.status};
}

}  // namespace linvo::app::runlog
