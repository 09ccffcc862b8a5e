#pragma once
// Program entry and application assembly. One executable, two modes: started with
// "--linvo-model-connector-worker" as exactly its first argument it runs the model-connector
// worker; otherwise it is the desktop application. Exit codes: 0 normal end (also after a
// restart request), 70 the worker failed, 101 the application could not be built.
#include <string_view>

namespace linvo::app {

inline constexpr std::string_view kAutomationFlag = "--automation";

bool is_worker_mode(int argc, char** argv);

// Desktop mode only: any argument equal to "--automation" lets a WebDriver session drive the
// window (the end-to-end tests); every other argument is ignored.
bool is_automation_mode(int argc, char** argv);

enum class WorkerOutcome { handled, not_handled };

// In worker mode runs the worker to its end: "handled" on success; on failure it writes
// "MODEL_CONNECTOR_WORKER_FAILED:" and the error as one line to stderr and ends the process
// with code 70 (it does not return). In desktop mode "not_handled" at once.
WorkerOutcome connector_worker_main(int argc, char** argv);

// The whole program; returns only in worker mode after the worker succeeded.
int app_main(int argc, char** argv);

struct RunOptions {
  bool automation = false;
};

// Assembles and runs the desktop application; the process ends from inside the event loop.
[[noreturn]] void app_run(RunOptions options = {});

}  // namespace linvo::app
