#pragma once
// The translation job behind `translate_batch`: the segments of one document, grouped by their
// trimmed source into units, translated batch by batch through one engine, reported to the front
// end as events and in the run log, and answered with the translation of every segment.
//
// A job is started in two steps: translate_job_start registers it (so that it can be cancelled
// from then on, also while it waits for a local-agent permit) and does the set-up that needs no
// engine; translate_job_run prepares the engine and runs the batches. Both block their thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/jobs/job_services.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_jobs.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::jobs {

struct TranslateJobInput {
  std::string jobId;
  std::vector<records::Seg> segs;
  std::string sourceLang;
  std::string targetLang;
  llm::Engine engine;
  std::uint64_t batchSize = 0;  // 0 is read as 1
  std::vector<records::Term> terms;
  std::string rules;
  std::string translateInstructions;
  records::TmQuery tmQuery;
  std::vector<records::StyleRef> styleRefs;
  bool styleEnabled = false;
  bool styleRefsTruncated = false;
  std::uint32_t styleRefsTotal = 0;
  bool styleRefsTaggedSkipped = false;
  std::optional<std::string> clientJobId;
  std::optional<std::vector<std::string>> batchRequestIds;
  bool batchPrevContext = false;
};

// The segments whose sources are equal after trimming, translated once through the first.
struct TranslationUnit {
  records::Seg seg;
  std::vector<std::string> memberMids;  // the representative's mid first
};

// Units in the order of their first segment; every blank source falls into one unit.
std::vector<TranslationUnit> group_translation_units(const std::vector<records::Seg>& segs);

struct TranslateJob;  // the job's state between the two steps
struct TranslateJobDeleter {
  void operator()(TranslateJob* job) const;
};
using TranslateJobHandle = std::unique_ptr<TranslateJob, TranslateJobDeleter>;

// Registers the job under its id and groups and prepares it; never fails. The registration lasts
// as long as the handle.
TranslateJobHandle translate_job_start(TranslateJobInput input, const JobServices& services);

// Prepares the engine, runs the batches and builds the result. Fails only with the engine
// preparation's text; batch failures are in the result.
base::Result<records::TranslateBatchResult> translate_job_run(TranslateJobHandle job, const JobServices& services,
                                                     const EnginePreparer& prepare_engine);

}  // namespace linvo::app::jobs
