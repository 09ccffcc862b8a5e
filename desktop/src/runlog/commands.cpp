#include "desktop/src/runlog/commands.hpp"

#include "desktop/src/runlog/operations.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_runlog_commands(CommandTable& table) {
  auto store = [] { return state_param<RunLogStore>("store"); };
  (void)table.add(CommandDefinition::async_command("get_run_logs", {store()}, [](Args a, Reply reply) {
    get_run_logs(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(CommandDefinition::async_command("get_run_log_detail", {store(), arg("id", ArgKind::text())},
                                             [](Args a, Reply reply) {
                                               get_run_log_detail(a.state<RunLogStore>("store"), a.text("id"),
                                                                  std::move(reply));
                                             }));
  (void)table.add(CommandDefinition::async_command("clear_run_logs", {store()}, [](Args a, Reply reply) {
    clear_run_logs(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(CommandDefinition::async_command("run_log_stats", {store()}, [](Args a, Reply reply) {
    run_log_stats(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(CommandDefinition::async_command(
      "export_run_logs", {store(), opt_arg("runId", ArgKind::text()), arg("redacted", ArgKind::boolean())},
      [](Args a, Reply reply) {
        export_run_logs(a.state<RunLogStore>("store"), a.opt_text("runId"), a.boolean("redacted"),
                        std::move(reply));
      }));
}

}  // namespace linvo::app
