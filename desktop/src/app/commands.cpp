#include "desktop/src/app/commands.hpp"

#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/dev_bridge.hpp"
#include "desktop/src/app/exit.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/llm/acp_limit.hpp"

namespace linvo::app {

void register_shell_commands(CommandTable& t) {
  // Failed adds are kept by the table and reported by register_all_commands.
  auto must = [](base::Result<void> r) { (void)r; };
  must(t.add({"release_channel", CommandKind::sync, {}, [](Args&) -> base::Result<Json> { return Json(release_channel()); }, {}}));
  must(t.add({"client_version", CommandKind::sync, {}, [](Args&) -> base::Result<Json> { return Json(client_version_text()); }, {}}));
  must(t.add({"acp_hard_cap", CommandKind::sync, {},
              [](Args&) -> base::Result<Json> { return Json(static_cast<std::uint64_t>(AcpLimit::kPermits)); }, {}}));
  must(t.add({"fe_restart", CommandKind::sync, {app_param()},
              [](Args& a) -> base::Result<Json> {
                relaunch_requested().store(true, std::memory_order_seq_cst);
                a.app().request_exit(0);
                return Json();
              },
              {}}));
  must(t.add({"dev_bridge_result", CommandKind::sync, {arg("id", ArgKind::text()), arg("out", ArgKind::text())},
              [](Args& a) -> base::Result<Json> {
                dev_bridge_result(a.text("id"), a.text("out"));
                return Json();
              },
              {}}));
  must(t.add({"cancel_job", CommandKind::sync, {state_param<JobRegistry>("reg"), arg("jobId", ArgKind::text())},
              [](Args& a) -> base::Result<Json> {
                cancel_job(a.state<JobRegistry>("reg"), a.text("jobId"));
                return Json();
              },
              {}}));
}

}  // namespace linvo::app
