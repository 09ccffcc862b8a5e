/*
 * Adds the shell's own entries to the command table, each pairing a name and its declared
 * parameters with a handler that returns a Json value. The first three handlers only report
 * values, while the others act on the application, the development bridge or the job registry and
 * answer with an empty Json.
 */
#include "desktop/src/app/commands.hpp"

#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/dev_bridge.hpp"
#include "desktop/src/app/exit.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/llm/acp_limit.hpp"

namespace linvo::app {

void register_shell_commands(shell::CommandTable& t) {
  // Failed adds are kept by the table and reported by register_all_commands.
  auto must = [](base::Result<void> r) { (void)r; };
  must(t.add({"release_channel", shell::CommandKind::sync, {}, [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(shell::release_channel()); }, {}}));
  must(t.add({"client_version", shell::CommandKind::sync, {}, [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(shell::client_version_text()); }, {}}));
  // The cast gives Json a 64-bit unsigned number whatever integer type kPermits has.
  must(t.add({"acp_hard_cap", shell::CommandKind::sync, {},
              [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(static_cast<std::uint64_t>(llm::AcpLimit::kPermits)); }, {}}));
  must(t.add({"fe_restart", shell::CommandKind::sync, {shell::app_param()},
              [](shell::Args& a) -> base::Result<shell::Json> {
                // Set before the exit is requested, because run_event_handler reads this flag at
                // the exit event to decide whether to relaunch; set later, the program could end
                // without starting again.
                relaunch_requested().store(true, std::memory_order_seq_cst);
                a.app().request_exit(0);
                return shell::Json();
              },
              {}}));
  must(t.add({"dev_bridge_result", shell::CommandKind::sync, {shell::arg("id", shell::ArgKind::text()), shell::arg("out", shell::ArgKind::text())},
              [](shell::Args& a) -> base::Result<shell::Json> {
                dev_bridge_result(a.text("id"), a.text("out"));
                return shell::Json();
              },
              {}}));
  // Exit handling cancels every job in the managed registry; this stops just the one named by
  // jobId.
  must(t.add({"cancel_job", shell::CommandKind::sync, {shell::state_param<llm::JobRegistry>("reg"), shell::arg("jobId", shell::ArgKind::text())},
              [](shell::Args& a) -> base::Result<shell::Json> {
                llm::cancel_job(a.state<llm::JobRegistry>("reg"), a.text("jobId"));
                return shell::Json();
              },
              {}}));
}

}  // namespace linvo::app
