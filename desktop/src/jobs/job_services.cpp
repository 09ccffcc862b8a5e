/*
 * Times engine calls and writes them to the run log for both jobs, which call the two functions as
 * a pair, timing first.
 */
#include "desktop/src/jobs/job_services.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "base/diagnostic.hpp"

namespace linvo::app::jobs {

TimedOutcome timed_engine_call(BatchEngine& engine, const EngineRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  // The call runs while `out` is being built; the zero is replaced once it has returned.
  TimedOutcome out{engine.call(request), 0};
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

void log_batch_call(const JobServices& services, const BatchEngine& engine, const BatchLog& log,
                    const TimedOutcome& call) {
  const bool cloud = engine.kind() == EngineKind::cloud;
  runlog::ModelCall entry_of;
  entry_of.run_id = log.run_id;
  entry_of.kind = log.kind;
  entry_of.engine = engine.log_engine();
  entry_of.system_prompt = log.system;
  entry_of.user_prompt = log.user;
  // For a cloud engine the flag is false, which keeps the reply's text out of the entry.
  entry_of.outcome = runlog::model_call_outcome(call.outcome.reply, !cloud);
  entry_of.generation = log.generation;
  entry_of.duration_ms = call.duration_ms;
  runlog::RunLogEntry entry = runlog::model_call_entry(entry_of);
  entry.label = log.label_prefix + std::to_string(runlog::run_log_sequence_next());
  // Uses the generation that the job read before the call, not the one current now.
  runlog::runlog_append(services.runlog, std::move(entry), log.generation);
}

void job_diagnostic(std::string_view level, std::string_view text) { base::diagnostic("jobs", level, text); }

}  // namespace linvo::app::jobs
