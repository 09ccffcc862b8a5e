/*
 * Takes the front end's arguments for the translation and review jobs, copies them into a job
 * input, and answers through the reply once the job has ended or failed. Both commands return at
 * once: the work is queued on the runtime, so whatever it needs is captured by copy or held by
 * shared pointer. Translation registers its job on the calling thread and then asks for admission.
 * Review first checks its document on a blocking thread, gives that thread up, and asks for
 * admission afterwards. In both, the permit passes through the engine preparer into the prepared
 * engine.
 */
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

// State parameters that both jobs share. The names are a contract with services_of,
// run_when_admitted and preparer_of, which look the states up by these same strings; rename one
// here and there together.
std::vector<shell::Param> job_states() {
  return {shell::app_param(),
          shell::state_param<llm::JobRegistry>("registry"),
          shell::state_param<acp::AcpPool>("pool"),
          shell::state_param<llm::AcpLimit>("limit"),
          shell::state_param<runlog::RunLogStore>("runlog"),
          shell::state_param<auth::SessionState>("session")};
}

// Keeps an absent list apart from an empty one: no argument gives nullopt. The conversion relies
// on the parameter being declared as a list of texts.
std::optional<std::vector<std::string>> opt_texts(const shell::Args& a, std::string_view key) {
  const shell::Json* v = a.get(key);
  if (!v) return std::nullopt;
  return v->get<std::vector<std::string>>();
}

// The job's way back to the front end and its shared services.
JobServices services_of(const shell::Args& a, std::string tm_db_path) {
  // The event sink outlives this call, because it runs from the job's thread. It therefore
  // captures the App pointer rather than the argument object's reference, and the App must outlive
  // each job that still emits.
  shell::App* app = &a.app();
  return JobServices{a.state_ptr<llm::JobRegistry>("registry"), a.state<runlog::RunLogStore>("runlog"),
                     std::move(tm_db_path),
                     [app](std::string_view event, std::string payload) { app->emit_text(event, std::move(payload)); }};
}

// Runs `body` on the blocking pool, after taking a permit of AcpLimit when the engine is a local
// agent. The permit is waited for without holding a thread; `body` gets it to hand to the engine.
void run_when_admitted(const shell::Args& a, const llm::Engine& engine, std::function<void(shell::OwnedPermit)> body) {
  shell::AsyncRuntime* runtime = &a.app().runtime();
  auto shared = std::make_shared<std::function<void(shell::OwnedPermit)>>(std::move(body));
  // Only a local agent is rationed. The other kinds go straight to the blocking pool with an empty
  // permit, so `body` has one signature for both cases.
  if (engine_kind(engine) != EngineKind::acp) {
    runtime->spawn_blocking([shared] { (*shared)(shell::OwnedPermit{}); });
    return;
  }
  auto limit = a.state_ptr<llm::AcpLimit>("limit");
  // The callback does no work of its own beyond queueing, so the job does not run on the thread
  // that grants the permit. The shared holder lets a copyable closure carry the permit across that
  // second hop.
  limit->acquire([runtime, shared](shell::OwnedPermit permit) {
    auto held = std::make_shared<shell::OwnedPermit>(std::move(permit));
    runtime->spawn_blocking([shared, held] { (*shared)(std::move(*held)); });
  });
}

// Builds the function that the job calls when it is ready for its engine. It may be called once
// only: the first call moves the permit out of the shared holder into the engine's resources, and
// a second call would pass on an emptied one. The config is held by pointer and must outlive the
// preparer, while pool and session are kept alive by their shared pointers.
EnginePreparer preparer_of(const shell::Args& a, const llm::Engine& engine, std::shared_ptr<shell::OwnedPermit> permit) {
  const shell::AppConfig* config = &a.app().config();
  auto pool = a.state_ptr<acp::AcpPool>("pool");
  auto session = a.state_ptr<auth::SessionState>("session");
  return [engine, config, pool, session, permit](const platform::AbortSignal* cancel) {
    auto resolve_key = [config](std::string_view provider) { return libraries::byok_resolve_key(*config, provider); };
    return prepare_batch_engine(engine, EngineResources{resolve_key, pool, std::move(*permit), session, cancel});
  };
}

}  // namespace

std::vector<shell::Param> translate_batch_params() {
  auto p = job_states();
  p.push_back(shell::state_param<tm::TmState>("tm"));
  // Each name here must match the one read in translate_batch_command. The loop takes `q` by value
  // because the elements of an initializer list are const; moving from that copy spares a second
  // one.
  for (shell::Param q : {shell::arg("jobId", shell::ArgKind::text()), shell::arg("segs", shell::record_arg(&records::seg_list_from_value)),
                  shell::arg("sourceLang", shell::ArgKind::text()), shell::arg("targetLang", shell::ArgKind::text()), llm::engine_param(),
                  shell::arg("batchSize", shell::ArgKind::u64()), shell::arg("terms", shell::record_arg(&base::read_as<std::vector<records::Term>>)),
                  shell::arg("rules", shell::ArgKind::text()), shell::arg("translateInstructions", shell::ArgKind::text()),
                  shell::arg("tmQuery", shell::record_arg(&records::tm_query_from_value)),
                  shell::arg("styleRefs", shell::record_arg(&records::style_ref_list_from_value)), shell::arg("styleEnabled", shell::ArgKind::boolean()),
                  shell::arg("styleRefsTruncated", shell::ArgKind::boolean()), shell::arg("styleRefsTotal", shell::ArgKind::u32()),
                  shell::arg("styleRefsTaggedSkipped", shell::ArgKind::boolean()), shell::opt_arg("clientJobId", shell::ArgKind::text()),
                  shell::opt_arg("batchRequestIds", shell::ArgKind::list(shell::ArgKind::text())),
                  shell::opt_arg("batchPrevContext", shell::ArgKind::boolean())})
    p.push_back(std::move(q));
  return p;
}

void translate_batch_command(shell::Args a, shell::Reply reply) {
  TranslateJobInput in;
  in.jobId = a.text("jobId");
  in.segs = a.record<std::vector<records::Seg>>("segs");
  in.sourceLang = a.text("sourceLang");
  in.targetLang = a.text("targetLang");
  in.engine = llm::engine_from_value(a.json("engine")).value();  // checked when the argument was taken
  in.batchSize = a.u64("batchSize");
  in.terms = a.record<std::vector<records::Term>>("terms");
  in.rules = a.text("rules");
  in.translateInstructions = a.text("translateInstructions");
  in.tmQuery = a.record<records::TmQuery>("tmQuery");
  in.styleRefs = a.record<std::vector<records::StyleRef>>("styleRefs");
  in.styleEnabled = a.boolean("styleEnabled");
  in.styleRefsTruncated = a.boolean("styleRefsTruncated");
  // Narrowed from the 64-bit accessor; the parameter is declared as u32, which is what the cast
  // relies on.
  in.styleRefsTotal = static_cast<std::uint32_t>(a.u64("styleRefsTotal"));
  in.styleRefsTaggedSkipped = a.boolean("styleRefsTaggedSkipped");
  in.clientJobId = a.opt_text("clientJobId");
  in.batchRequestIds = opt_texts(a, "batchRequestIds");
  // The argument is optional, so its presence is tested before it is read; when absent it counts
  // as false.
  in.batchPrevContext = a.has("batchPrevContext") && a.boolean("batchPrevContext");
  // Copied out now because `in` is moved into the job below, while the engine is still needed for
  // admission and for the preparer.
  const llm::Engine engine = in.engine;

  const JobServices services = services_of(a, a.state<tm::TmState>("tm").db_path);
  // Registered here, so that a cancel reaches the job also while it waits for a permit.
  auto job = std::make_shared<TranslateJobHandle>(translate_job_start(std::move(in), services));
  // The closure is stored in a std::function, which must be copyable, so the move-only job handle
  // sits in a shared_ptr and is moved out when the job runs. That makes the body good for one run.
  // By the time the reply is sent the handle is gone, and the job is no longer registered.
  run_when_admitted(a, engine, [a, engine, services, job, reply](shell::OwnedPermit permit) {
    auto held = std::make_shared<shell::OwnedPermit>(std::move(permit));
    auto result = translate_job_run(std::move(*job), services, preparer_of(a, engine, held));
    if (!result) return reply(std::move(result).take_error());
    reply(base::to_value(*result));
  });
}

std::vector<shell::Param> run_review_params() {
  auto p = job_states();
  for (shell::Param q : {shell::arg("jobId", shell::ArgKind::text()), shell::arg("path", shell::ArgKind::text()),
                  shell::arg("segs", shell::record_arg(&records::review_seg_list_from_value)), shell::arg("sourceLang", shell::ArgKind::text()),
                  shell::arg("targetLang", shell::ArgKind::text()), llm::engine_param(), shell::arg("batchSize", shell::ArgKind::u64()),
                  shell::arg("terms", shell::record_arg(&base::read_as<std::vector<records::Term>>)), shell::arg("rules", shell::ArgKind::text()),
                  shell::arg("reviewInstructions", shell::ArgKind::text()),
                  shell::arg("reviewOnly", shell::record_arg(&base::read_as<std::vector<records::ReviewOnlyRule>>)),
                  shell::opt_arg("clientJobId", shell::ArgKind::text()), shell::opt_arg("batchRequestIds", shell::ArgKind::list(shell::ArgKind::text()))})
    p.push_back(std::move(q));
  return p;
}

void run_review_command(shell::Args a, shell::Reply reply) {
  ReviewJobInput in;
  in.jobId = a.text("jobId");
  in.path = a.text("path");
  in.segs = a.record<std::vector<records::ReviewSeg>>("segs");
  in.sourceLang = a.text("sourceLang");
  in.targetLang = a.text("targetLang");
  // As in translation, value() relies on the engine argument having been checked when it was
  // taken.
  in.engine = llm::engine_from_value(a.json("engine")).value();
  in.batchSize = a.u64("batchSize");
  in.terms = a.record<std::vector<records::Term>>("terms");
  in.rules = a.text("rules");
  in.reviewInstructions = a.text("reviewInstructions");
  in.reviewOnly = a.record<std::vector<records::ReviewOnlyRule>>("reviewOnly");
  in.clientJobId = a.opt_text("clientJobId");
  in.batchRequestIds = opt_texts(a, "batchRequestIds");
  const llm::Engine engine = in.engine;
  // The translation-memory path stays empty, since the review job does no lookup there.
  const JobServices services = services_of(a, {});
  const shell::AppConfig* config = &a.app().config();
  shell::AsyncRuntime* runtime = &a.app().runtime();

  // The document check and the baseline touch files: on the blocking pool, before any permit.
  auto input = std::make_shared<ReviewJobInput>(std::move(in));
  runtime->spawn_blocking([a, engine, services, config, input, reply] {
    // A refusal here is answered directly, before any permit is asked for, so a job with an
    // unreadable document does not queue behind running agents.
    auto started = review_job_start(std::move(*input), *config, services);
    if (!started) return reply(std::move(started).take_error());
    auto job = std::make_shared<ReviewJobHandle>(std::move(*started));
    // Admission is asked for from the blocking thread, which then returns to the pool. The batches
    // run later as a second blocking task, so a review waiting for a permit occupies no thread.
    run_when_admitted(a, engine, [a, engine, services, job, reply](shell::OwnedPermit permit) {
      auto held = std::make_shared<shell::OwnedPermit>(std::move(permit));
      auto result = review_job_run(std::move(*job), services, preparer_of(a, engine, held));
      if (!result) return reply(std::move(result).take_error());
      reply(base::to_value(*result));
    });
  });
}

}  // namespace linvo::app::jobs
