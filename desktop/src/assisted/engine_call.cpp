/*
 * Carries one prompt to the chosen engine and leaves a run-log record of how it went. A command
 * first prepares the engine, which settles provider, key, client and token limit once, and then
 * passes it to call_and_record for each prompt. That function wraps the bare engine call with the
 * journal, so failures are recorded as well as replies.
 */
#include "desktop/src/assisted/engine_call.hpp"

#include <chrono>
#include <utility>

#include "desktop/src/acp/agent.hpp"
#include "desktop/src/runlog/store.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::assisted {

runlog::ModelCallEngine AssistedEngine::log_engine() const {
  // Records the provider and the token limit as the descriptor has them, before the defaults of
  // prepare_assisted_engine are applied.
  if (const auto* a = engine.api()) return runlog::ModelCallEngine::api(a->provider, a->model, a->maxTokens);
  if (const auto* c = engine.cloud()) return runlog::ModelCallEngine::cloud(c->model, c->maxTokens);
  return runlog::ModelCallEngine::acp(engine.acp()->command);
}

base::Result<AssistedEngine> prepare_assisted_engine(const llm::Engine& engine, const AssistedKeyResolver& resolve_key,
                                                     std::string cloud_refusal) {
  AssistedEngine out;
  out.engine = engine;
  out.cloud_refusal = std::move(cloud_refusal);
  if (const auto* a = engine.api()) {
    // The default is applied before the key lookup, so that the key and the later call use the
    // same provider.
    out.provider = a->provider.value_or("anthropic");
    LINVO_ASSIGN_OR_RETURN(out.key, resolve_key(out.provider));
    LINVO_ASSIGN_OR_RETURN(out.client, llm::provider_http_client());
    out.max_tokens = a->maxTokens.value_or(kAssistedDefaultMaxTokens);
  }
  return out;
}

base::Result<llm::ProviderReply> assisted_engine_call(const AssistedEngine& engine, const std::string& user) {
  if (const auto* a = engine.engine.api()) {
    llm::ProviderCall call;
    call.key = engine.key;
    call.provider = engine.provider;
    call.model = a->model;
    call.max_tokens = engine.max_tokens;
    call.user = user;
    // The client is set only by prepare_assisted_engine; an API engine that skipped it would
    // dereference a null pointer here.
    return llm::provider_api_call(*engine.client, std::move(call));
  }
  if (const auto* acp = engine.engine.acp()) return acp::acp_call_once(acp::AcpLaunch{acp->command, acp->args, acp->timeoutSecs}, user);
  return base::Error{engine.cloud_refusal};
}

CallJournal run_log_journal(const runlog::RunLogStore& store) {
  // Both functions keep their own copy of the store, so the journal does not depend on the
  // reference passed in.
  return CallJournal{[store] { return runlog::runlog_current_generation_wait(store); },
                     [store](const runlog::ModelCall& call) { runlog::runlog_log_llm_call(store, call); }};
}

base::Result<llm::ProviderReply> call_and_record(const AssistedEngine& engine, const CallJournal& journal,
                                            const CallTag& tag, const std::string& user) {
  // Read before the call, so the record carries the generation the call started under even if it
  // changes while the model answers.
  const std::uint64_t generation = journal.generation();
  const auto started = std::chrono::steady_clock::now();
  base::Result<llm::ProviderReply> outcome = assisted_engine_call(engine, user);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  runlog::ModelCall call;
  // Every call takes a new number, so the calls of one command get different ids, such as
  // "termMine-7" and "termMine-8".
  call.run_id = tag.run_prefix + std::to_string(runlog::run_log_sequence_next());
  call.kind = tag.kind;
  call.label = tag.label;
  call.user_prompt = user;
  call.engine = engine.log_engine();
  call.outcome = runlog::model_call_outcome(outcome);
  call.generation = generation;
  call.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  journal.record(call);
  return outcome;
}

}  // namespace linvo::app::assisted
