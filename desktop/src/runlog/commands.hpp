#pragma once
// The run-log commands on the command surface.

namespace linvo::app::shell {
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::runlog {

// Registers `get_run_logs`, `get_run_log_detail`, `clear_run_logs`, `run_log_stats` and
// `export_run_logs`.
void register_runlog_commands(shell::CommandTable& table);

}  // namespace linvo::app::runlog
