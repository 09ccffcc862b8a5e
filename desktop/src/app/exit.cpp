#include "desktop/src/app/exit.hpp"

#include <future>
#include <thread>

#include "base/diagnostic.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/runlog/store.hpp"
#include "platform/process.hpp"

namespace linvo::app {

std::atomic<bool>& relaunch_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

void run_event_handler(ExitGate& gate, shell::App& app, const RunEvent& event, const ExitActions& actions) {
  switch (event.kind) {
    case RunEvent::Kind::exit_requested: {
      // The program ends after any exit request, held back or not: the jobs stop now, so that
      // the batch each was in is logged well before the process ends.
      cancel_jobs_for_exit(app);
      auto service = app.states().get<shell::RuntimeService>();
      if (service) {
        // A stopped runtime needs no stop: the exit passes at once, unless a write is queued or
        // under way (a save called before the window closed), which it waits for as any exit does.
        auto phase = shell::runtime_state_phase(*service);
        if (phase.ok() && *phase == shell::RuntimePhase::STOPPED &&
            app.wait_queued_writes(std::chrono::steady_clock::now()))
          return;
      }
      if (gate.load() == ExitGateValue::RELEASED) return;
      if (event.prevent) event.prevent();
      ExitGateValue old = gate.exchange(ExitGateValue::STOPPING);
      if (old == ExitGateValue::STOPPING) return;
      if (old == ExitGateValue::RELEASED) {
        // Released between the test and the exchange: the task's own exit request follows.
        gate.exchange(ExitGateValue::RELEASED);
        return;
      }
      int code = event.code.value_or(0);
      shell::RuntimeService clone = service ? shell::runtime_service_clone(*service) : shell::runtime_service_new();
      if (actions.spawn_watchdog) actions.spawn_watchdog(code);
      if (actions.spawn_shutdown) actions.spawn_shutdown(std::move(clone), code);
      return;
    }
    case RunEvent::Kind::exit:
      if (relaunch_requested().load() && actions.relaunch) actions.relaunch();
      return;
    default: return;
  }
}

namespace {

// Runs `fn` on a thread of its own and waits at most `limit` for it. Returns none on timeout;
// the thread then finishes (or hangs) alone and its result is dropped.
template <class R>
std::optional<R> run_limited(std::function<R()> fn, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)] { promise->set_value(fn()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

void runtime_shutdown_run(shell::App& app, const shell::RuntimeService& service, ExitGate& gate, int code,
                          const ShutdownStops& stops, const ShutdownTimings& timings) {
  const auto began = std::chrono::steady_clock::now();
  auto full = stops.full;
  auto drain = timings.drain_budget;
  // The full stop learns when this task gives up on it, so that a stop still draining then ends
  // as given up instead of going on alone beside the program's end.
  shell::RuntimeService bounded = service;
  bounded.stop_given_up_at = began + timings.full_limit;
  auto first = run_limited<bool>([full, bounded, drain] { return full(bounded, drain).ok(); }, timings.full_limit);
  if (!first || !*first) {
    auto reduced = stops.reduced;
    (void)run_limited<bool>([reduced, service] {
      (void)reduced(service);
      return true;
    }, timings.reduced_limit);
  }
  // The writes went on beside the stops; what is still under way gets the rest of the time.
  if (!app.wait_queued_writes(began + timings.writes_limit))
    base::diagnostic_line("exit: a document write was still under way");
  gate.exchange(ExitGateValue::RELEASED);
  app.request_exit(code);
}

void cancel_jobs_for_exit(shell::App& app) {
  if (auto registry = app.states().get<llm::JobRegistry>()) registry->cancel_all();
}

bool end_jobs_for_exit(shell::App& app, std::chrono::steady_clock::time_point deadline) {
  auto registry = app.states().get<llm::JobRegistry>();
  if (!registry) return true;
  registry->cancel_all();
  // A job appends its last entry before it ends, so once none runs the log has them all sent.
  bool ended = registry->wait_all_ended(deadline);
  auto runlog = app.states().get<runlog::RunLogStore>();
  if (runlog && !runlog::runlog_wait_handled(*runlog, deadline)) ended = false;
  return ended;
}

void spawn_detached_thread(int code, std::chrono::milliseconds delay, std::function<void(int)> end) {
  try {
    std::thread([code, delay, end = std::move(end)] {
      std::this_thread::sleep_for(delay);
      end(code);
    }).detach();
  } catch (const std::system_error&) {
    base::diagnostic_line("failed to spawn thread");
    shell::end_process(101);
  }
}

void relaunch_self() {
  auto exe = platform::current_executable_path();
  if (!exe) return;
  (void)platform::spawn_detached(*exe, {});
}

ExitActions default_exit_actions(shell::App& app, std::shared_ptr<ExitGate> gate) {
  ExitActions a;
  a.spawn_watchdog = [](int code) { spawn_detached_thread(code); };
  a.spawn_shutdown = [&app, gate](shell::RuntimeService service, int code) {
    app.runtime().spawn([&app, gate, service = std::move(service), code] {
      runtime_shutdown_run(app, service, *gate, code);
    });
  };
  a.relaunch = relaunch_self;
  return a;
}

}  // namespace linvo::app
