/*
 * Registers the four model-assisted page commands and turns their arguments into calls of the run
 * functions. Each handler reads its arguments into values it owns and hands the work to
 * on_blocking_pool, which adds the key resolver and the run-log journal and answers through the
 * reply when the work returns. A failed key lookup or model call comes back as the error of that
 * same reply. The handlers make no model call themselves, so the thread they run on is not held
 * while a model answers.
 */
#include "desktop/src/assisted/commands.hpp"

#include "desktop/src/assisted/asset_import.hpp"
#include "desktop/src/assisted/rule_assist.hpp"
#include "desktop/src/assisted/term_mining.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"

namespace linvo::app::assisted {

namespace {

// The commands wait on their model calls one after another: they run on the blocking pool.
template <class Work>
void on_blocking_pool(shell::Args& a, shell::Reply reply, Work work) {
  shell::App& app = a.app();
  // The config outlives every task: the App is destroyed only after the runtime has stopped.
  const shell::AppConfig* config = &app.config();
  // The pointer is captured by value because the resolver runs later on another thread, when the
  // locals of this function are gone.
  AssistedKeyResolver keys = [config](const std::string& provider) { return libraries::byok_resolve_key(*config, provider); };
  CallJournal journal = run_log_journal(a.state<runlog::RunLogStore>("store"));
  // The task owns the work, the keys, the journal and the reply, so nothing in it refers to `a`,
  // which need not outlive the handler.
  app.runtime().spawn_blocking([work = std::move(work), keys = std::move(keys), journal = std::move(journal),
                                reply = std::move(reply)] { reply(work(keys, journal)); });
}

// Unwraps without a check, so the "engine" argument must be one that engine_from_value accepts.
// The commands below declare it with llm::engine_param().
llm::Engine engine_of(const shell::Args& a) { return llm::engine_from_value(a.json("engine")).value(); }

}  // namespace

void register_assisted_commands(shell::CommandTable& t) {
  // The name must match the one on_blocking_pool looks up with a.state, since each command's
  // journal is built from that store.
  const auto store = [] { return shell::state_param<runlog::RunLogStore>("store"); };

  (void)t.add(shell::CommandDefinition::async_command(
      "mine_terms_llm",
      {shell::app_param(), shell::arg("srcLang", shell::ArgKind::text()), shell::arg("tgtLang", shell::ArgKind::text()),
       shell::arg("pairs", shell::record_arg(&records::pair_list_from_value)), llm::engine_param(), store()},
      [](shell::Args a, shell::Reply reply) {
        // run_term_mining also reads a pass limit from the request. No argument carries it, so the
        // page cannot set it.
        TermMiningRequest request{a.text("srcLang"), a.text("tgtLang"), a.record<std::vector<records::Pair>>("pairs"), engine_of(a)};
        on_blocking_pool(a, std::move(reply), [request = std::move(request)](const auto& keys, const auto& journal) -> base::Result<shell::Json> {
          // The page gets the candidate list itself; how the batches went is in the run log and
          // the diagnostic lines.
          LINVO_ASSIGN_OR_RETURN(auto mined, run_term_mining(request, keys, journal));
          return shell::record_json(mined.candidates);
        });
      }));

  (void)t.add(shell::CommandDefinition::async_command(
      "parse_asset",
      {shell::app_param(), shell::arg("sourceLang", shell::ArgKind::text()), shell::arg("targetLang", shell::ArgKind::text()), shell::arg("raw", shell::ArgKind::text()),
       llm::engine_param(), store()},
      [](shell::Args a, shell::Reply reply) {
        // The first three values are all texts: a swapped order would still compile and send the
        // languages or the pasted text to the wrong field.
        AssetImportRequest request{a.text("sourceLang"), a.text("targetLang"), a.text("raw"), engine_of(a)};
        on_blocking_pool(a, std::move(reply),
                         [request = std::move(request)](const auto& keys, const auto& journal) -> base::Result<shell::Json> {
                           LINVO_ASSIGN_OR_RETURN(auto outcome, run_asset_import(request, keys, journal));
                           return shell::record_json(parse_asset_result(outcome));
                         });
      }));

  (void)t.add(shell::CommandDefinition::async_command(
      "merge_corrections",
      {shell::app_param(), shell::arg("items", shell::record_arg(&records::merge_item_list_from_value)), llm::engine_param(), store()},
      [](shell::Args a, shell::Reply reply) {
        // The captures are evaluated here, before on_blocking_pool is entered, so the arguments
        // are already copied out when the task is queued.
        on_blocking_pool(a, std::move(reply),
                         [items = a.record<std::vector<records::MergeItem>>("items"), engine = engine_of(a)](
                             const auto& keys, const auto& journal) -> base::Result<shell::Json> {
                           LINVO_ASSIGN_OR_RETURN(auto result, run_merge_corrections(items, engine, keys, journal));
                           return base::written_json(records::serialize_merge_result(result));
                         });
      }));

  (void)t.add(shell::CommandDefinition::async_command(
      "distill_rules",
      {shell::app_param(), shell::arg("styleGuide", shell::ArgKind::text()), shell::arg("termsFlat", shell::ArgKind::text()),
       shell::arg("clientFeedback", shell::ArgKind::text()), llm::engine_param(), store()},
      [](shell::Args a, shell::Reply reply) {
        DistillSources sources{a.text("styleGuide"), a.text("termsFlat"), a.text("clientFeedback")};
        on_blocking_pool(a, std::move(reply),
                         [sources = std::move(sources), engine = engine_of(a)](const auto& keys,
                                                                                const auto& journal) -> base::Result<shell::Json> {
                           LINVO_ASSIGN_OR_RETURN(auto draft, run_distill_rules(sources, engine, keys, journal));
                           return base::written_json(records::serialize_distill_draft(draft));
                         });
      }));
}

}  // namespace linvo::app::assisted
