/*
 * Checks the document, cuts the de-duplicated segments into batches and gathers the reviewer's
 * findings into one result. All progress lives in ReviewJob, which the start step fills and the
 * run step consumes; ReviewLoop only holds references to it. A failed batch is counted and leaves
 * a warning, and the loop goes on, whereas a terminal code or a cancel ends it. The run step then
 * derives the status from what the loop left in the job.
 */
#include "desktop/src/jobs/review_job.hpp"

#include <set>
#include <utility>

#include "base/random.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/mechanical/term_hits.hpp"
#include "desktop/src/prompts/review_prompt.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"
#include "desktop/src/replies/review_findings.hpp"
#include "desktop/src/replies/review_reply.hpp"

namespace linvo::app::jobs {

// State carried from review_job_start to review_job_run. The registration is a pointer because it
// is made only after the document checks pass; until then it is null, and a job refused earlier
// was not registered at all.
struct ReviewJob {
  ReviewJobInput in;
  prompts::ReviewStyleRules style_rules;
  std::unique_ptr<llm::JobRegistration> registration;
  std::vector<records::ReviewSeg> units;
  std::uint64_t batch_size = 1;
  std::uint64_t total_batches = 0;

  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::vector<records::ReviewFinding> raw_findings;
  std::vector<std::string> warnings;
  std::uint64_t findings_count = 0;
  std::optional<std::string> terminal_code;
  std::optional<std::string> terminal_message;
  bool cancelled = false;
};

// Defined here because the header only declares ReviewJob, and deleting needs the complete type.
// Destroying the job also releases its registration.
void ReviewJobDeleter::operator()(ReviewJob* job) const { delete job; }

std::vector<records::ReviewSeg> review_units(const std::vector<records::ReviewSeg>& segs) {
  std::vector<records::ReviewSeg> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const records::ReviewSeg& s : segs) {
    // The set's insert result decides: only the first segment with a given pair is kept, in input
    // order. The same source with two different translations gives two units, as each translation
    // needs its own review.
    if (seen.emplace(std::string(base::unicode_trim(s.src)), std::string(base::unicode_trim(s.tgtPlain))).second)
      out.push_back(s);
  }
  return out;
}

namespace {

// Counts are in de-duplicated units, not in the segments the front end sent. `current` is 1-based
// during batches and 0 for "starting".
void emit_progress(const ReviewJob& j, const JobServices& services, const char* phase, std::uint64_t current) {
  records::JobProgressEvent ev;
  ev.job_id = j.in.jobId;
  ev.done = j.done;
  ev.total = j.units.size();
  ev.failed = j.failed;
  ev.phase = phase;
  ev.current_batch = current;
  ev.total_batches = j.total_batches;
  ev.findings = j.findings_count;
  services.emit(records::kEventJobProgress, base::to_compact(ev));
}

// The document is read once through the read guard, only to know that it is there and readable.
base::Result<void> check_document(const files::ProtectedRoots& roots, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(auto guarded, files::guard_read_path(roots, path));
  LINVO_TRY(documents::read_utf8_file(guarded));
  return {};
}

class ReviewLoop {
 public:
  ReviewLoop(ReviewJob& job, const JobServices& services, BatchEngine& engine)
      : j_(job), services_(services), engine_(engine), term_index_(job.in.terms, job.in.sourceLang) {}

  void run() {
    // `i` numbers the batches and `start` the units. The cancel flag is read before each batch, so
    // a cancelled job sends nothing further.
    for (std::uint64_t i = 0, start = 0; start < j_.units.size(); ++i, start += j_.batch_size) {
      if (j_.registration->cancelled()) {
        j_.cancelled = true;
        return;
      }
      const std::size_t end = std::min<std::size_t>(j_.units.size(), start + j_.batch_size);
      std::vector<records::ReviewSeg> batch(j_.units.begin() + start, j_.units.begin() + end);
      if (!run_batch(i, batch)) return;
    }
    // A cancel aborts the call in flight, so a cancel during the last batch is seen by no later
    // batch start: the job was cancelled all the same, not done with a failed batch.
    if (j_.registration->cancelled()) j_.cancelled = true;
  }

 private:
  bool run_batch(std::uint64_t i, const std::vector<records::ReviewSeg>& batch) {
    emit_progress(j_, services_, "reviewing", i + 1);
    std::vector<std::string> srcs;
    for (const auto& s : batch) srcs.push_back(s.src);
    const auto hits = j_.in.terms.empty() ? std::vector<const records::Term*>{} : prompts::segment_term_hits(srcs, term_index_);
    const std::string terms_block = prompts::review_terms_block(hits, j_.in.rules);

    // Ends the job before anything is sent. The batch is counted neither as done nor as failed.
    if (engine_.lacks_server_url()) {
      j_.terminal_code = "bad_server_url";
      return false;
    }
    const std::uint64_t generation = runlog::runlog_current_generation_wait(services_.runlog);
    const std::string prompt = prompts::review_prompt_text(terms_block, j_.in.reviewInstructions, j_.in.sourceLang,
                                                  j_.in.targetLang, batch, j_.style_rules.block);
    EngineRequest request;
    switch (engine_.kind()) {
      case EngineKind::api:
        request.user = prompt;
        break;
      case EngineKind::acp:
        request.first_turn = prompt;
        // The follow-up leaves out the review instructions and the style rules, which the first
        // turn carries.
        request.follow_up = prompts::review_followup_prompt_text(terms_block, j_.in.sourceLang, j_.in.targetLang, batch);
        break;
      case EngineKind::cloud: {
        request.system = kReviewCloudSystem;
        request.user = prompt;
        const auto& ids = j_.in.batchRequestIds;
        // Ids given by the front end are matched by batch index. With two ids, the batch at index
        // 2 gets a fresh UUID instead.
        request.cloud = llm::CloudJobContext{"review", ids && i < ids->size() ? (*ids)[i] : base::uuid_v4(),
                                        j_.in.clientJobId.value_or(j_.in.jobId),
                                        static_cast<std::int64_t>(batch.size()), static_cast<std::int32_t>(i)};
        break;
      }
    }
    request.abort = j_.registration->flag().get();
    TimedOutcome timed = timed_engine_call(engine_, request);
    const EngineOutcome& outcome = timed.outcome;
    // The review prompt is kept as the system text, whatever the engine was sent; none for the cloud.
    log_batch_call(services_, engine_,
                   BatchLog{j_.in.jobId, "review", "二审 ", engine_.kind() == EngineKind::cloud ? "" : prompt, "",
                            generation},
                   timed);

    if (outcome.reply) {
      replies::ReviewParseOutcome parsed = replies::review_reply_parse(outcome.reply->text, batch);
      for (auto& f : parsed.findings) j_.raw_findings.push_back(std::move(f));
      for (auto& w : parsed.warnings) j_.warnings.push_back(std::move(w));
      // Finalised again from the raw findings of all batches so far, so each event carries the
      // whole list to date and not just this batch's share. The raw list is kept for the final
      // result.
      records::ReviewFindingsEvent ev{j_.in.jobId, replies::finalize_review_findings(j_.in.segs, j_.raw_findings)};
      j_.findings_count = ev.findings.size();
      services_.emit(records::kEventReviewFindings, base::to_compact(ev));
    } else {
      // A terminal cloud failure is recorded and also counted as an ordinary failed batch below;
      // the return value then stops the loop.
      if (outcome.cloud_failure && outcome.cloud_failure->terminal_code) {
        j_.terminal_code = outcome.cloud_failure->terminal_code;
        j_.terminal_message = outcome.cloud_failure->terminal_message;
      }
      j_.failed += batch.size();
      j_.warnings.push_back("批审校失败:" + outcome.reply.error());
      job_diagnostic("error", "review batch failed: " + outcome.reply.error());
    }
    // Failed units count as done too: `done` means attempted, and `failed` is a subset of it.
    j_.done += batch.size();
    emit_progress(j_, services_, "reviewing", i + 1);
    return !j_.terminal_code;
  }

  ReviewJob& j_;
  const JobServices& services_;
  BatchEngine& engine_;
  mechanical::TermHitIndex term_index_;
};

}  // namespace

base::Result<ReviewJobHandle> review_job_start(ReviewJobInput input, const shell::AppConfig& config,
                                               const JobServices& services) {
  ReviewJobHandle job(new ReviewJob{});
  ReviewJob& j = *job;
  j.in = std::move(input);
  j.style_rules = prompts::review_style_rules_block(j.in.reviewOnly);
  // From here to the baseline, each failure returns early and drops the handle, so the order
  // matters: guard roots, readable document, baseline, and only then registration.
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  LINVO_TRY(check_document(roots, j.in.path));
  // Fixes found by this review are applied against the document as it was when the first review
  // began; without that copy apply_fixes has nothing to work from.
  LINVO_TRY(documents::ensure_first_pass_baseline(roots, j.in.path));
  j.registration = std::make_unique<llm::JobRegistration>(services.registry, j.in.jobId);
  j.units = review_units(j.in.segs);
  j.batch_size = j.in.batchSize == 0 ? 1 : j.in.batchSize;
  // The cap must be applied before the batches are counted. With 13 units and a batch size of 10,
  // a local agent gets 6, and (13 + 5) / 6 gives 3 batches of 6, 6 and 1 units.
  if (engine_kind(j.in.engine) == EngineKind::acp) j.batch_size = std::min(j.batch_size, kReviewAcpBatchCap);
  j.total_batches = (j.units.size() + j.batch_size - 1) / j.batch_size;
  emit_progress(j, services, "starting", 0);
  return job;
}

base::Result<records::ReviewResult> review_job_run(ReviewJobHandle job, const JobServices& services,
                                          const EnginePreparer& prepare_engine) {
  ReviewJob& j = *job;
  // The registration exists by now, so a cancel can already interrupt the preparation through this
  // flag.
  auto prepared = prepare_engine(j.registration->flag().get());
  if (!prepared) {
    // Cancelled while its local agent was still starting: the job ends cancelled, as one
    // cancelled before its first batch does.
    if (!j.registration->cancelled()) return std::move(prepared).take_error();
    j.cancelled = true;
  } else {
    ReviewLoop(j, services, **prepared).run();
    prepared->reset();  // the agent, then the permit, go back before the job ends
  }
  // A cancel aborts the batch in flight: a review cancelled in its only batch failed no segment.
  if (!j.terminal_code && !j.cancelled && j.failed == j.units.size() && !j.units.empty())
    return base::Error{"二审失败:" + (j.warnings.empty() ? std::string() : j.warnings.back())};
  // Reported only for a job that ran through; a terminated or cancelled one goes straight to its
  // result.
  if (!j.terminal_code && !j.cancelled) emit_progress(j, services, "summarizing", j.total_batches);
  // A terminal code outranks a cancel in the status. Findings gathered before either are still
  // returned.
  records::ReviewResult r;
  r.findings = replies::finalize_review_findings(j.in.segs, j.raw_findings);
  if (j.terminal_code)
    r.status = "terminated";
  else if (j.cancelled)
    r.status = "cancelled";
  else
    r.status = "done";
  r.warnings = j.warnings;
  r.review_only_injected = j.style_rules.injected;
  r.review_only_total = j.style_rules.total;
  r.terminal_code = j.terminal_code;
  r.terminal_message = j.terminal_message;
  return r;
}

}  // namespace linvo::app::jobs
