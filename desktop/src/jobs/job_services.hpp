#pragma once
// What a translation or review job takes from the application besides its arguments: the job
// registry, the run log, the translation-memory location and the way to the front end.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/src/jobs/engine_call.hpp"
#include "desktop/src/runlog/store.hpp"

namespace linvo::app {

class JobRegistry;

// Sends one named event to the front end; never waits and never fails (a lost event is lost).
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Prepares the job's engine once, at its place in the job's start (after the registration).
using EnginePreparer = std::function<base::Result<std::unique_ptr<BatchEngine>>()>;

struct JobServices {
  std::shared_ptr<JobRegistry> registry;
  RunLogStore runlog;
  std::string tm_db_path;  // translation only
  EventSink emit;
};

// A diagnostic line of a job (the program installs no log sink: standard error).
void job_diagnostic(std::string_view level, std::string_view text);

}  // namespace linvo::app
