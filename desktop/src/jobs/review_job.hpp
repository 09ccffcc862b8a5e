#pragma once
// The review job behind `run_review` (the second pass, "二审"): the segments of one document with
// their current translations, de-duplicated by trimmed source and plain target, sent batch by
// batch to a reviewer model, whose findings reach the front end after every batch and in the
// result. The job never changes the document; it takes the document's first-pass baseline before
// it starts, so that the fixes it finds can be applied afterwards.
//
// Started in two steps like the translation job: review_job_start checks the document, takes the
// baseline, registers the job and reports "starting"; review_job_run prepares the engine and runs
// the batches. Both block their thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/jobs/job_services.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_jobs.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::jobs {

inline constexpr std::uint64_t kReviewAcpBatchCap = 6;
inline constexpr const char* kReviewCloudSystem = "你是灵沃独立审校模型。请严格按照用户消息中的审校规则与输出格式执行。";

struct ReviewJobInput {
  std::string jobId;
  std::string path;
  std::vector<records::ReviewSeg> segs;
  std::string sourceLang;
  std::string targetLang;
  llm::Engine engine;
  std::uint64_t batchSize = 0;  // 0 is read as 1; at most 6 on a local agent
  std::vector<records::Term> terms;
  std::string rules;
  std::string reviewInstructions;
  std::vector<records::ReviewOnlyRule> reviewOnly;
  std::optional<std::string> clientJobId;
  std::optional<std::vector<std::string>> batchRequestIds;
};

// The segments kept for review: the first of each (trimmed src, trimmed tgtPlain) pair.
std::vector<records::ReviewSeg> review_units(const std::vector<records::ReviewSeg>& segs);

struct ReviewJob;
struct ReviewJobDeleter {
  void operator()(ReviewJob* job) const;
};
using ReviewJobHandle = std::unique_ptr<ReviewJob, ReviewJobDeleter>;

// Fails, before anything is registered or sent, with the path guards' or the read's text, or
// with the refusal of the first-pass baseline.
base::Result<ReviewJobHandle> review_job_start(ReviewJobInput input, const shell::AppConfig& config,
                                               const JobServices& services);

// Fails with the engine preparation's text, or with "二审失败:" and the last warning when every
// unit failed without a terminal cloud error.
base::Result<records::ReviewResult> review_job_run(ReviewJobHandle job, const JobServices& services,
                                          const EnginePreparer& prepare_engine);

}  // namespace linvo::app::jobs
