#pragma once
// What a translation or review job takes from the application besides its arguments: the job
// registry, the run log, the translation-memory location and the way to the front end.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/src/jobs/engine_call.hpp"
#include "desktop/src/runlog/store.hpp"

namespace linvo::app::llm {
class JobRegistry;
}  // namespace linvo::app::llm

namespace linvo::app::jobs {

// Sends one named event to the front end; never waits and never fails (a lost event is lost). The
// payload is JSON text written by its record's writer, so its keys reach the page in the
// record's order.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// Prepares the job's engine once, at its place in the job's start (after the registration). The
// job's cancel flag is given: a local agent still starting is cut short by a cancel.
using EnginePreparer = std::function<base::Result<std::unique_ptr<BatchEngine>>(const platform::AbortSignal* cancel)>;

struct JobServices {
  std::shared_ptr<llm::JobRegistry> registry;
  runlog::RunLogStore runlog;
  std::string tm_db_path;  // translation only
  EventSink emit;
};

// One engine call of a batch, timed on the monotonic clock from just before the call to its return.
struct TimedOutcome {
  EngineOutcome outcome;
  std::uint64_t duration_ms = 0;
};
TimedOutcome timed_engine_call(BatchEngine& engine, const EngineRequest& request);

// The run-log entry of one batch call: its id and then its label's number drawn from the run-log
// sequence, the prompt texts as the job keeps them, and the reply's texts unless the engine is the
// cloud (whose texts are not kept). Appended under `generation`, without waiting.
struct BatchLog {
  std::string run_id;
  std::string kind;          // "translate" or "review"
  std::string label_prefix;  // "batch " or "二审 "
  std::string system;
  std::string user;
  std::uint64_t generation = 0;
};
void log_batch_call(const JobServices& services, const BatchEngine& engine, const BatchLog& log,
                    const TimedOutcome& call);

// A diagnostic line of a job (the program installs no log sink: standard error).
void job_diagnostic(std::string_view level, std::string_view text);

}  // namespace linvo::app::jobs
