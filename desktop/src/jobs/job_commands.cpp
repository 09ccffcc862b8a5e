#include "desktop/src/jobs/job_commands.hpp"

#include "base/record.hpp"

#include <memory>

#include "desktop/src/acp/pool.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/jobs/review_job.hpp"
#include "desktop/src/jobs/translate_job.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/llm/acp_limit.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/tm/state.hpp"

namespace linvo::app::jobs {
namespace {

std::vector<Param> job_states() {
  return {app_param(),
          state_param<JobRegistry>("registry"),
          state_param<acp::AcpPool>("pool"),
          state_param<AcpLimit>("limit"),
          state_param<RunLogStore>("runlog"),
          state_param<SessionState>("session")};
}

std::optional<std::vector<std::string>> opt_texts(const Args& a, std::string_view key) {
  const Json* v = a.get(key);
  if (!v) return std::nullopt;
  return v->get<std::vector<std::string>>();
}

// The job's way back to the front end and its shared services.
JobServices services_of(const Args& a, std::string tm_db_path) {
  App* app = &a.app();
  return JobServices{std::static_pointer_cast<JobRegistry>(a.state_ptr("registry")), a.state<RunLogStore>("runlog"),
                     std::move(tm_db_path),
                     [app](std::string_view event, std::string payload) { app->emit_text(event, std::move(payload)); }};
}

// Runs `body` on the blocking pool, after taking a permit of AcpLimit when the engine is a local
// agent. The permit is waited for without holding a thread; `body` gets it to hand to the engine.
void run_when_admitted(const Args& a, const Engine& engine, std::function<void(OwnedPermit)> body) {
  AsyncRuntime* runtime = &a.app().runtime();
  auto shared = std::make_shared<std::function<void(OwnedPermit)>>(std::move(body));
  if (engine_kind(engine) != EngineKind::acp) {
    runtime->spawn_blocking([shared] { (*shared)(OwnedPermit{}); });
    return;
  }
  auto limit = std::static_pointer_cast<AcpLimit>(a.state_ptr("limit"));
  limit->acquire([runtime, shared](OwnedPermit permit) {
    auto held = std::make_shared<OwnedPermit>(std::move(permit));
    runtime->spawn_blocking([shared, held] { (*shared)(std::move(*held)); });
  });
}

EnginePreparer preparer_of(const Args& a, const Engine& engine, std::shared_ptr<OwnedPermit> permit) {
  const AppConfig* config = &a.app().config();
  auto pool = std::static_pointer_cast<acp::AcpPool>(a.state_ptr("pool"));
  auto session = std::static_pointer_cast<SessionState>(a.state_ptr("session"));
  return [engine, config, pool, session, permit]() {
    auto resolve_key = [config](std::string_view provider) { return libraries::byok_resolve_key(*config, provider); };
    return prepare_batch_engine(engine, EngineResources{resolve_key, pool, std::move(*permit), session});
  };
}

}  // namespace

std::vector<Param> translate_batch_params() {
  auto p = job_states();
  p.push_back(state_param<tm::TmState>("tm"));
  for (Param q : {arg("jobId", ArgKind::text()), arg("segs", record_arg(&seg_list_from_value)),
                  arg("sourceLang", ArgKind::text()), arg("targetLang", ArgKind::text()), engine_param(),
                  arg("batchSize", ArgKind::u64()), arg("terms", record_arg(&base::read_as<std::vector<Term>>)),
                  arg("rules", ArgKind::text()), arg("translateInstructions", ArgKind::text()),
                  arg("tmQuery", record_arg(&tm_query_from_value)),
                  arg("styleRefs", record_arg(&style_ref_list_from_value)), arg("styleEnabled", ArgKind::boolean()),
                  arg("styleRefsTruncated", ArgKind::boolean()), arg("styleRefsTotal", ArgKind::u32()),
                  arg("styleRefsTaggedSkipped", ArgKind::boolean()), opt_arg("clientJobId", ArgKind::text()),
                  opt_arg("batchRequestIds", ArgKind::list(ArgKind::text())),
                  opt_arg("batchPrevContext", ArgKind::boolean())})
    p.push_back(std::move(q));
  return p;
}

void translate_batch_command(Args a, Reply reply) {
  TranslateJobInput in;
  in.jobId = a.text("jobId");
  in.segs = a.record<std::vector<Seg>>("segs");
  in.sourceLang = a.text("sourceLang");
  in.targetLang = a.text("targetLang");
  in.engine = engine_from_value(a.json("engine")).value();  // checked when the argument was taken
  in.batchSize = a.u64("batchSize");
  in.terms = a.record<std::vector<Term>>("terms");
  in.rules = a.text("rules");
  in.translateInstructions = a.text("translateInstructions");
  in.tmQuery = a.record<TmQuery>("tmQuery");
  in.styleRefs = a.record<std::vector<StyleRef>>("styleRefs");
  in.styleEnabled = a.boolean("styleEnabled");
  in.styleRefsTruncated = a.boolean("styleRefsTruncated");
  in.styleRefsTotal = static_cast<std::uint32_t>(a.u64("styleRefsTotal"));
  in.styleRefsTaggedSkipped = a.boolean("styleRefsTaggedSkipped");
  in.clientJobId = a.opt_text("clientJobId");
  in.batchRequestIds = opt_texts(a, "batchRequestIds");
  in.batchPrevContext = a.has("batchPrevContext") && a.boolean("batchPrevContext");
  const Engine engine = in.engine;

  const JobServices services = services_of(a, a.state<tm::TmState>("tm").db_path);
  // Registered here, so that a cancel reaches the job also while it waits for a permit.
  auto job = std::make_shared<TranslateJobHandle>(translate_job_start(std::move(in), services));
  run_when_admitted(a, engine, [a, engine, services, job, reply](OwnedPermit permit) {
    auto held = std::make_shared<OwnedPermit>(std::move(permit));
    auto result = translate_job_run(std::move(*job), services, preparer_of(a, engine, held));
    if (!result) return reply(std::move(result).take_error());
    reply(base::to_value(*result));
  });
}

std::vector<Param> run_review_params() {
  auto p = job_states();
  for (Param q : {arg("jobId", ArgKind::text()), arg("path", ArgKind::text()),
                  arg("segs", record_arg(&review_seg_list_from_value)), arg("sourceLang", ArgKind::text()),
                  arg("targetLang", ArgKind::text()), engine_param(), arg("batchSize", ArgKind::u64()),
                  arg("terms", record_arg(&base::read_as<std::vector<Term>>)), arg("rules", ArgKind::text()),
                  arg("reviewInstructions", ArgKind::text()),
                  arg("reviewOnly", record_arg(&base::read_as<std::vector<ReviewOnlyRule>>)),
                  opt_arg("clientJobId", ArgKind::text()), opt_arg("batchRequestIds", ArgKind::list(ArgKind::text()))})
    p.push_back(std::move(q));
  return p;
}

void run_review_command(Args a, Reply reply) {
  ReviewJobInput in;
  in.jobId = a.text("jobId");
  in.path = a.text("path");
  in.segs = a.record<std::vector<ReviewSeg>>("segs");
  in.sourceLang = a.text("sourceLang");
  in.targetLang = a.text("targetLang");
  in.engine = engine_from_value(a.json("engine")).value();
  in.batchSize = a.u64("batchSize");
  in.terms = a.record<std::vector<Term>>("terms");
  in.rules = a.text("rules");
  in.reviewInstructions = a.text("reviewInstructions");
  in.reviewOnly = a.record<std::vector<ReviewOnlyRule>>("reviewOnly");
  in.clientJobId = a.opt_text("clientJobId");
  in.batchRequestIds = opt_texts(a, "batchRequestIds");
  const Engine engine = in.engine;
  const JobServices services = services_of(a, {});
  const AppConfig* config = &a.app().config();
  AsyncRuntime* runtime = &a.app().runtime();

  // The document check and the baseline touch files: on the blocking pool, before any permit.
  auto input = std::make_shared<ReviewJobInput>(std::move(in));
  runtime->spawn_blocking([a, engine, services, config, input, reply] {
    auto started = review_job_start(std::move(*input), *config, services);
    if (!started) return reply(std::move(started).take_error());
    auto job = std::make_shared<ReviewJobHandle>(std::move(*started));
    run_when_admitted(a, engine, [a, engine, services, job, reply](OwnedPermit permit) {
      auto held = std::make_shared<OwnedPermit>(std::move(permit));
      auto result = review_job_run(std::move(*job), services, preparer_of(a, engine, held));
      if (!result) return reply(std::move(result).take_error());
      reply(base::to_value(*result));
    });
  });
}

}  // namespace linvo::app::jobs
