/*
 * Translates the segments of a job by grouping equal sources into units and sending the units
 * batch by batch. Starting the job registers it, builds the units and settles the style rules;
 * running it prepares the engine, loops over the batches and assembles the result. Each batch
 * builds its prompt, calls the engine, parses the reply and reports through events, while
 * translations, counts and the ledger pile up in TranslateJob. Translations are stored under the
 * representative segment of a unit, and finish() spreads them to all segments with the same
 * source.
 */
#include "desktop/src/jobs/translate_job.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "base/random.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/mechanical/style_check.hpp"
#include "desktop/src/mechanical/term_hits.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"
#include "desktop/src/replies/translation_reply.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "engine/src/stylerefs.hpp"

namespace linvo::app::jobs {

// The text of a batch whose reply parsed but gave none of the batch's segments a translation.
inline constexpr const char* kReplyNamesNoUnit = "模型响应未包含本批任何一段的译文";

namespace {

constexpr std::size_t kStyleRefLimit = 2;
constexpr double kStyleRefMinRatio = 0.55;
constexpr std::size_t kStyleBlockBudget = 2000;

// The one definition of "same source". Grouping and finish() must both use it, or members would
// not find their representative's translation.
std::string unit_key(const std::string& src) { return std::string(base::unicode_trim(src)); }

}  // namespace

// State of one job, filled by translate_job_start and then changed only by the loop and
// translate_job_run.
struct TranslateJob {
  TranslateJobInput in;
  llm::JobRegistration registration;
  std::vector<TranslationUnit> units;

  bool style_active = false;
  engine::ParenStyle paren;
  prompts::EffectiveInstructions instructions;
  std::vector<records::StyleDivergence> divergences;
  std::vector<records::StyleTrace> style_trace;

  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::string> results;  // representative mid -> translation
  std::optional<std::string> last_error;
  std::optional<std::string> terminal_code;
  std::optional<std::string> terminal_message;
  bool cancelled = false;
  std::vector<records::BatchLedgerEntry> ledger;
  // Text of the last segment of the batch before; used only when batchPrevContext is set.
  std::optional<std::string> previous_context;

  // `in` must stay declared before `registration`: members are initialised in declaration order,
  // and the registration reads in.jobId after `input` has been moved away.
  TranslateJob(TranslateJobInput input, std::shared_ptr<llm::JobRegistry> registry)
      : in(std::move(input)), registration(std::move(registry), in.jobId) {}
};

void TranslateJobDeleter::operator()(TranslateJob* job) const { delete job; }

// Segments "Hello" (mid a), "Bye" (b) and " Hello " (c) give two units: a with members a and c,
// and b with member b. The representative is the first segment seen and is listed among its own
// members.
std::vector<TranslationUnit> group_translation_units(const std::vector<records::Seg>& segs) {
  std::vector<TranslationUnit> units;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const records::Seg& s : segs) {
    // The map stores an index, not a pointer, because `units` may reallocate as it grows.
    auto [it, fresh] = by_key.try_emplace(unit_key(s.src), units.size());
    if (fresh)
      units.push_back(TranslationUnit{s, {s.mid}});
    else
      units[it->second].memberMids.push_back(s.mid);
  }
  return units;
}

// Has no failure path of its own. The handle holds the registration, so dropping it at any point
// also unregisters the job.
TranslateJobHandle translate_job_start(TranslateJobInput input, const JobServices& services) {
  TranslateJobHandle job(new TranslateJob(std::move(input), services.registry));
  TranslateJob& j = *job;
  j.units = group_translation_units(j.in.segs);
  // Style work needs both the switch and at least one reference. With the switch on and no
  // references, the instructions go through unchanged.
  j.style_active = j.in.styleEnabled && !j.in.styleRefs.empty();
  if (j.style_active) {
    j.paren = engine::accepted_paren_style_rule(j.in.styleRefs);
    j.instructions = prompts::effective_translate_instructions(j.in.translateInstructions, j.paren.prefersFullWidth);
    j.divergences = mechanical::batch_term_checks(j.in.styleRefs, j.in.terms, j.in.sourceLang, j.in.targetLang);
  } else {
    j.instructions = prompts::EffectiveInstructions{j.in.translateInstructions, std::nullopt};
  }
  return job;
}

namespace {

struct BatchPlan {
  std::uint64_t size = 1;
  std::uint64_t count = 0;
};

// Runs the batches in order on the calling thread. It keeps only references to the job, the
// services and the engine, so all three must outlive it.
class TranslateLoop {
 public:
  TranslateLoop(TranslateJob& job, const JobServices& services, BatchEngine& engine)
      : j_(job), services_(services), engine_(engine), term_index_(job.in.terms, job.in.sourceLang) {
    plan_.size = j_.in.batchSize == 0 ? 1 : j_.in.batchSize;
    // Rounds up: 10 units at size 4 give (10 + 3) / 4 = 3 batches, the last with 2 units. No units
    // give 0 batches, and run() then does nothing but check for a cancel.
    plan_.count = (j_.units.size() + plan_.size - 1) / plan_.size;
  }

  void run() {
    for (std::uint64_t i = 0, start = 0; start < j_.units.size(); ++i, start += plan_.size) {
      if (j_.registration.cancelled()) {
        j_.cancelled = true;
        return;
      }
      const std::size_t end = std::min<std::size_t>(j_.units.size(), start + plan_.size);
      if (!run_batch(i, start, end)) return;
    }
    // A cancel aborts the call in flight, so a cancel during the last batch is seen by no later
    // batch start: the job was cancelled all the same, not done with a failed batch.
    if (j_.registration.cancelled()) j_.cancelled = true;
  }

 private:
  // One batch; false when the job ends with it.
  bool run_batch(std::uint64_t i, std::size_t start, std::size_t end) {
    const std::uint64_t unit_count = end - start;
    std::vector<records::Seg> segments;
    std::vector<replies::ReplyUnit> items;
    // The representatives are what the model is asked about; the members are all segments that
    // will receive those answers.
    std::vector<std::string> rep_mids, member_mids;
    for (std::size_t u = start; u < end; ++u) {
      segments.push_back(j_.units[u].seg);
      items.push_back(replies::ReplyUnit{j_.units[u].seg.mid, j_.units[u].memberMids});
      rep_mids.push_back(j_.units[u].seg.mid);
      member_mids.insert(member_mids.end(), j_.units[u].memberMids.begin(), j_.units[u].memberMids.end());
    }
    std::optional<std::string> context;
    // Must be read before previous_context is overwritten further down, or the batch would get its
    // own last segment as its context.
    if (j_.in.batchPrevContext && j_.previous_context) context = j_.previous_context;

    std::vector<std::string> srcs, plains;
    for (const records::Seg& s : segments) {
      srcs.push_back(s.src);
      plains.push_back(s.plain);
    }
    const auto hits = j_.in.terms.empty() ? std::vector<const records::Term*>{} : prompts::segment_term_hits(srcs, term_index_);
    const std::string tm_block = tm_block_for(segments);

    engine::StyleReferenceBlock style;
    if (j_.style_active) {
      // References are picked anew for each batch by similarity to its plain texts, then cut to
      // the block's budget. The mids used are kept in `style` for the trace.
      auto chosen = engine::accepted_select_similar_refs(j_.in.styleRefs, plains, kStyleRefLimit, kStyleRefMinRatio);
      style = engine::accepted_style_reference_block(j_.paren.rule, chosen, kStyleBlockBudget);
    }

    prompts::TranslatePromptInput pin;
    pin.styleBlock = style.text;
    pin.termHits = hits;
    pin.rules = j_.in.rules;
    pin.tmBlock = tm_block;
    pin.instructions = j_.instructions.instructions;
    pin.sourceLang = j_.in.sourceLang;
    pin.targetLang = j_.in.targetLang;
    pin.segments = &segments;
    pin.styleActive = j_.style_active;
    if (context) pin.previous = *context;
    const prompts::TranslatePrompt prompt = prompts::build_translate_prompt(pin);

    // Stored before the call, so that a failed batch still passes its last segment on.
    if (j_.in.batchPrevContext && !segments.empty()) {
      const records::Seg& last = segments.back();
      // The context is source text, not a translation. The plain form is preferred; `src` stands
      // in when the plain form is blank.
      j_.previous_context = base::unicode_trim(last.plain).empty() ? last.src : last.plain;
    }

    std::optional<std::string> request_id;
    if (engine_.kind() == EngineKind::cloud) {
      const auto& ids = j_.in.batchRequestIds;
      // Cloud calls only. An id from the front end is taken by batch index; a list that is missing
      // or too short yields a new UUID.
      request_id = ids && i < ids->size() ? (*ids)[i] : base::uuid_v4();
    }
    // Names the batch in events and in the ledger. Without a request id, or with a blank one,
    // batch 2 of job "j1" becomes "local:j1:2". The cloud context gets the request id untrimmed.
    std::string batch_id;
    if (request_id && !base::unicode_trim(*request_id).empty())
      batch_id = std::string(base::unicode_trim(*request_id));
    else
      batch_id = "local:" + j_.in.jobId + ":" + std::to_string(i);

    records::TranslationProgressEvent progress{records::TranslationPhase::Requesting, j_.in.jobId, i, plan_.count, rep_mids,
                                      member_mids, batch_id};
    services_.emit(records::kEventTranslationProgress, base::to_compact(progress));

    if (engine_.lacks_server_url()) {
      // Stops before `done` grows, so this batch's units are later listed as unprocessed.
      j_.terminal_code = "bad_server_url";
      return false;
    }
    // Read before the call, so the log entry belongs to the generation in which the request was
    // made.
    const std::uint64_t generation = runlog::runlog_current_generation_wait(services_.runlog);
    EngineRequest request;
    request.system = prompt.system;
    request.user = prompt.user;
    request.first_turn = prompt.full;
    request.follow_up = prompt.followup;
    if (request_id)
      request.cloud = llm::CloudJobContext{"translate", *request_id, j_.in.clientJobId.value_or(j_.in.jobId),
                                      static_cast<std::int64_t>(unit_count), static_cast<std::int32_t>(i)};
    request.abort = j_.registration.flag().get();
    TimedOutcome timed = timed_engine_call(engine_, request);
    const EngineOutcome& outcome = timed.outcome;
    // Only noted here. The batch still goes through logging, ledger and progress as a failed one,
    // and the job ends at the check near the bottom.
    if (outcome.cloud_failure && outcome.cloud_failure->terminal_code) {
      j_.terminal_code = outcome.cloud_failure->terminal_code;
      j_.terminal_message = outcome.cloud_failure->terminal_message;
    }
    // Logged before parsing, so a reply that cannot be parsed is still in the run log.
    log_batch(prompt, timed, generation);

    // Sent after a failed call as well; the same event object is reused with only its phase
    // changed.
    progress.phase = records::TranslationPhase::Parsing;
    services_.emit(records::kEventTranslationProgress, base::to_compact(progress));

    // One field gathers the three ways to fail: the call itself, an unparseable reply, and a reply
    // without any unit of this batch. The code below only asks whether it is set.
    std::optional<std::string> failure;
    replies::ReplyMap map;
    if (!outcome.reply) {
      failure = outcome.reply.error();
    } else if (auto parsed = replies::parse_translation_reply(outcome.reply->text); !parsed) {
      failure = parsed.error();
    } else {
      map = keep_own_units(std::move(*parsed), rep_mids);
      // A reply that translates nothing of its batch is no success, whatever it held.
      if (map.empty()) failure = kReplyNamesNoUnit;
    }

    auto entries = replies::map_reply_to_segments(items, failure, map, i, batch_id);
    if (!entries.empty()) {
      records::BatchLedgerEvent ev{j_.in.jobId, i, batch_id, entries};
      services_.emit(records::kEventTranslationBatchLedger, base::to_compact(ev));
    }
    // The entries may be moved from now, because the event above was given a copy.
    j_.ledger.insert(j_.ledger.end(), std::make_move_iterator(entries.begin()),
                     std::make_move_iterator(entries.end()));

    if (failure) {
      j_.failed += unit_count;
      j_.last_error = *failure;
      job_diagnostic("error", "batch failed: " + *failure);
    } else {
      std::map<std::string, std::string> members;
      // A unit missing from the reply is skipped here without failing the batch. For a unit that
      // was answered, each member gets its own copy of the translation.
      for (std::size_t u = start; u < end; ++u) {
        auto hit = map.find(j_.units[u].seg.mid);
        if (hit == map.end()) continue;
        for (const auto& m : j_.units[u].memberMids) members[m] = hit->second;
      }
      if (!members.empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        // The fingerprint covers all units of the batch, including those the reply left out.
        for (std::size_t u = start; u < end; ++u) pairs.emplace_back(j_.units[u].seg.mid, j_.units[u].seg.src);
        records::BatchResultEvent ev{j_.in.jobId, i, documents::segments_fingerprint(pairs), std::move(members), request_id, records::RawJson{}};
        services_.emit(records::kEventBatchResult, base::to_compact(ev));
      }
      // Comes last because it moves the texts out of `map`, which the ledger entries and the
      // member copies had to read first.
      for (auto& [mid, text] : map) j_.results[mid] = std::move(text);
    }

    // Grows for failed batches too. finish() relies on this to find the first unit that was not
    // attempted.
    j_.done += unit_count;
    records::JobProgressEvent jp;
    jp.job_id = j_.in.jobId;
    jp.done = j_.done;
    jp.total = j_.units.size();
    jp.failed = j_.failed;
    services_.emit(records::kEventJobProgress, base::to_compact(jp));

    if (j_.terminal_code) return false;
    // Reached after an ordinary failed batch as well, so the trace shows what was injected, not
    // what succeeded.
    if (j_.style_active) j_.style_trace.push_back(records::StyleTrace{member_mids, style.mids, j_.paren.rule});
    return true;
  }

  // The pairs of the reply that name a unit of this batch. A model that answers for segments it
  // was not given (an earlier batch's, or a later one never sent) must not overwrite or invent
  // their translations; what it named besides is dropped with a warning.
  replies::ReplyMap keep_own_units(replies::ReplyMap parsed, const std::vector<std::string>& rep_mids) {
    // Holds representatives only. A reply that uses the mid of another member of the unit is
    // treated as foreign.
    const std::set<std::string> own(rep_mids.begin(), rep_mids.end());
    std::size_t foreign = 0;
    for (auto it = parsed.begin(); it != parsed.end();) {
      if (own.count(it->first)) {
        ++it;
      } else {
        ++foreign;
        it = parsed.erase(it);
      }
    }
    if (foreign > 0)
      job_diagnostic("warning", "reply named " + std::to_string(foreign) +
                                    " segment(s) outside its batch; those pairs were dropped");
    return parsed;
  }

  // The memory is an aid, not a condition: when it is disabled or the lookup fails, the result is
  // an empty block and the batch is translated without it.
  std::string tm_block_for(const std::vector<records::Seg>& segments) {
    if (!j_.in.tmQuery.enabled) return {};
    std::vector<tm::TmBatchSegment> query;
    for (const records::Seg& s : segments) query.push_back(tm::TmBatchSegment{s.mid, s.plain});
    auto block = tm::tm_reference_block(services_.tm_db_path, j_.in.sourceLang, j_.in.targetLang, query, j_.in.tmQuery);
    if (!block) {
      job_diagnostic("warning", "TM 查找失败,本批跳过 TM 注入: " + block.error());
      return {};
    }
    return std::move(*block);
  }

  void log_batch(const prompts::TranslatePrompt& prompt, const TimedOutcome& call, std::uint64_t generation) {
    // What is kept depends on the engine: separate system and user texts for an API, and the full
    // first-turn text for a local agent even when the call was a follow-up.
    BatchLog log{j_.in.jobId, "translate", "batch ", "", "", generation};
    switch (engine_.kind()) {
      case EngineKind::api:
        log.system = prompt.system;
        log.user = prompt.user;
        break;
      case EngineKind::acp:
        log.user = prompt.full;
        break;
      case EngineKind::cloud:
        break;  // the cloud's texts are not kept
    }
    log_batch_call(services_, engine_, log, call);
  }

  TranslateJob& j_;
  const JobServices& services_;
  BatchEngine& engine_;
  mechanical::TermHitIndex term_index_;
  BatchPlan plan_;
};

// Turns the job's state into the result. The status is "error" only if no unit has a translation
// and at least one failed; a job that failed in part is "done", with the failures visible in the
// ledger.
records::TranslateBatchResult finish(const TranslateJob& j) {
  records::TranslateBatchResult r;
  if (j.terminal_code)
    r.status = "terminated";
  else if (j.cancelled)
    r.status = "cancelled";
  else if (!j.units.empty() && j.results.empty() && j.failed > 0)
    r.status = "error";
  else
    r.status = "done";
  r.terminal_code = j.terminal_code;
  r.terminal_message = j.terminal_message;
  if (r.status == "error") r.error_message = records::translate_all_failed_message(j.failed, j.last_error);
  r.ledger = j.ledger;
  // Batches run in order, so `done` is also the index of the first unit not attempted. With 10
  // units in batches of 4 and a cancel after the first batch, units 4 to 9 are listed.
  for (std::size_t u = j.done; u < j.units.size(); ++u) r.unprocessed_representative_mids.push_back(j.units[u].seg.mid);

  std::unordered_map<std::string, std::string> rep_of_key;
  // try_emplace keeps the first mid for each key, which is the same choice group_translation_units
  // made, so the lookup below lands on the mid under which the loop stored the translation.
  for (const records::Seg& s : j.in.segs) rep_of_key.try_emplace(unit_key(s.src), s.mid);
  for (const records::Seg& s : j.in.segs) {
    auto hit = j.results.find(rep_of_key[unit_key(s.src)]);
    // Segments without a translation are left out of the map instead of getting an empty text.
    if (hit != j.results.end()) r.result[s.mid] = hit->second;
  }

  if (j.style_active) {
    r.style_trace = j.style_trace;
    if (!j.divergences.empty()) r.style_divergences = j.divergences;
  }
  // Depends on the switch alone, so the counts are reported even when there were no references and
  // no style block was sent.
  if (j.in.styleEnabled)
    r.style_ref_meta = records::StyleRefMeta{j.in.styleRefsTruncated, j.in.styleRefsTotal,
                                    static_cast<std::uint32_t>(j.in.styleRefs.size()), j.in.styleRefsTaggedSkipped,
                                    j.instructions.note};
  if (j.instructions.note) r.style_warnings = std::vector<std::string>{*j.instructions.note};
  return r;
}

}  // namespace

base::Result<records::TranslateBatchResult> translate_job_run(TranslateJobHandle job, const JobServices& services,
                                                     const EnginePreparer& prepare_engine) {
  // Comes after registration, which supplies the cancel flag, and before any batch event is sent.
  auto prepared = prepare_engine(job->registration.flag().get());
  if (!prepared) {
    // Cancelled while its local agent was still starting: the job ends cancelled, having sent
    // nothing, as one cancelled before its first batch does.
    if (!job->registration.cancelled()) return std::move(prepared).take_error();
    job->cancelled = true;
  } else {
    TranslateLoop(*job, services, **prepared).run();
    prepared->reset();  // the agent and the permit go back before the job is unregistered
  }
  // Must come before the reset, since it reads the job. The job is then unregistered before the
  // caller sees the result.
  records::TranslateBatchResult result = finish(*job);
  job.reset();
  return result;
}

}  // namespace linvo::app::jobs
