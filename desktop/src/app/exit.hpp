#pragma once
// Run events and the orderly exit. Every exit request cancels the running model jobs. The first
// one is held back while the agent runtime is not STOPPED, or while a document write is queued
// or under way: a shutdown task stops the runtime (full stop, then a reduced stop if that fails
// or runs out of time), waits for the writes and then asks for the exit again, which passes. A
// watchdog thread ends the process with the requested code 5 s after the first held-back
// request, wherever the stop stands. After a restart request (relaunch_requested) the final exit
// starts the program again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app {

enum class ExitGateValue : std::uint8_t { RUNNING = 0, STOPPING = 1, RELEASED = 2 };

class ExitGate {
 public:
  ExitGateValue load() const { return static_cast<ExitGateValue>(v_.load()); }
  ExitGateValue exchange(ExitGateValue v) { return static_cast<ExitGateValue>(v_.exchange(static_cast<std::uint8_t>(v))); }

 private:
  std::atomic<std::uint8_t> v_{0};
};

// Process-wide; set by fe_restart, never reset.
std::atomic<bool>& relaunch_requested();

struct RunEvent {
  enum class Kind { ready, exit_requested, exit, other };
  Kind kind = Kind::other;
  std::optional<int> code;        // exit_requested: none when the window closed; exit: the code
  std::function<void()> prevent;  // exit_requested: holds this exit back
};

// What the handler starts. default_exit_actions gives the real ones; tests pass fakes.
struct ExitActions {
  std::function<void(int code)> spawn_watchdog;
  std::function<void(shell::RuntimeService service, int code)> spawn_shutdown;
  std::function<void()> relaunch;
};

// Called by the shell for every run event, on the main thread.
void run_event_handler(ExitGate& gate, shell::App& app, const RunEvent& event, const ExitActions& actions);

struct ShutdownStops {
  std::function<base::Result<void>(const shell::RuntimeService&, std::chrono::milliseconds drain)> full =
      shell::runtime_shutdown_on_exit;
  std::function<std::vector<std::string>(const shell::RuntimeService&)> reduced = shell::runtime_stop_components;
};

// How long after an exit is asked for the watchdog ends the process, whatever is still running.
inline constexpr std::chrono::milliseconds kExitWatchdog{5000};

struct ShutdownTimings {
  std::chrono::milliseconds full_limit{3000};
  std::chrono::milliseconds reduced_limit{3000};
  std::chrono::milliseconds drain_budget{3000};
  // How long after the shutdown began it still waits for document writes under way (a save called
  // before the window closed): within the watchdog, which started a little earlier, as the exit
  // was asked for.
  std::chrono::milliseconds writes_limit{kExitWatchdog - std::chrono::milliseconds(500)};
};

// The shutdown task's work (the task runs it on the async runtime): full stop under its time
// limit; on error or timeout the reduced stop under a new limit (its outcome is dropped); then
// the gate is RELEASED and the exit is requested again with `code`. A stop that runs out of time
// is left running on its own thread and its result is dropped.
void runtime_shutdown_run(shell::App& app, const shell::RuntimeService& service, ExitGate& gate, int code,
                          const ShutdownStops& stops = {}, const ShutdownTimings& timings = {});

// The translation and review jobs still running when the program ends. The first exit request
// cancels them all (cancel_jobs_for_exit), which aborts each one's call in flight, so that each
// ends as a cancelled job does and appends the batch it was in to the run log; the translator then
// finds what was sent and what came of it. After the event loop, end_jobs_for_exit cancels any
// job begun meanwhile and waits, until `deadline`, for the jobs to end and for the run log to
// have written what they appended; true when both happened.
void cancel_jobs_for_exit(shell::App& app);
bool end_jobs_for_exit(shell::App& app, std::chrono::steady_clock::time_point deadline);
// How long after the event loop the exit waits for that: an aborted call ends at once, so this
// bounds a job that is slow to end, and keeps the exit prompt.
inline constexpr std::chrono::milliseconds kExitJobsLimit{2000};

// Starts the exit watchdog: a detached thread that sleeps `delay`, then calls end(code).
void spawn_detached_thread(int code, std::chrono::milliseconds delay = kExitWatchdog,
                           std::function<void(int)> end = shell::end_process);

// Starts the running program file again, without arguments, detached; failures are silent.
void relaunch_self();

ExitActions default_exit_actions(shell::App& app, std::shared_ptr<ExitGate> gate);

}  // namespace linvo::app
