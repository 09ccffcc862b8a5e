/*
 * Connects the five run-log commands to the operations that carry them out. Each table entry pairs
 * a parameter list with a handler, which fetches the RunLogStore and any arguments by name and
 * moves the reply into the operation, leaving the answer to it.
 */
#include "desktop/src/runlog/commands.hpp"

#include "desktop/src/runlog/operations.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::runlog {

void register_runlog_commands(shell::CommandTable& table) {
  // Builds a new store parameter for each definition. Its name "store" is the one the handlers
  // pass to `a.state`, so change them together.
  auto store = [] { return shell::state_param<RunLogStore>("store"); };
  (void)table.add(shell::CommandDefinition::async_command("get_run_logs", {store()}, [](shell::Args a, shell::Reply reply) {
    get_run_logs(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(shell::CommandDefinition::async_command("get_run_log_detail", {store(), shell::arg("id", shell::ArgKind::text())},
                                             [](shell::Args a, shell::Reply reply) {
                                               // Moving the reply hands it over, so a handler must
                                               // not use it afterwards.
                                               get_run_log_detail(a.state<RunLogStore>("store"), a.text("id"),
                                                                  std::move(reply));
                                             }));
  (void)table.add(shell::CommandDefinition::async_command("clear_run_logs", {store()}, [](shell::Args a, shell::Reply reply) {
    clear_run_logs(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(shell::CommandDefinition::async_command("run_log_stats", {store()}, [](shell::Args a, shell::Reply reply) {
    run_log_stats(a.state<RunLogStore>("store"), std::move(reply));
  }));
  (void)table.add(shell::CommandDefinition::async_command(
      "export_run_logs", {store(), shell::opt_arg("runId", shell::ArgKind::text()), shell::arg("redacted", shell::ArgKind::boolean())},
      [](shell::Args a, shell::Reply reply) {
        // Each accessor mirrors its declaration: `runId` is optional and read with `opt_text`,
        // while `redacted` is a plain boolean argument.
        export_run_logs(a.state<RunLogStore>("store"), a.opt_text("runId"), a.boolean("redacted"),
                        std::move(reply));
      }));
}

}  // namespace linvo::app::runlog
