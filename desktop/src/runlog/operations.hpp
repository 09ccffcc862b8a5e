#pragma once
// The bodies of the run-log commands. Each asks the store task and answers through `reply` when
// the store does (from the store task itself; the answers are small).
#include <optional>
#include <string>

#include "desktop/src/shell/command.hpp"

namespace linvo::app::runlog {

class RunLogStore;

// Every entry as a summary, newest first; [] when the store has ended.
void get_run_logs(const RunLogStore& store, shell::Reply reply);
// The entry with the id, redacted; null when none has it or the store has ended.
void get_run_log_detail(const RunLogStore& store, std::string id, shell::Reply reply);
// Empties the log: null once done; the RUNLOG_STORE_UNAVAILABLE error when the store has ended,
// since nothing was cleared then.
void clear_run_logs(const RunLogStore& store, shell::Reply reply);
// {"bytes","count","writeFailures"}; zeros when the store has ended.
void run_log_stats(const RunLogStore& store, shell::Reply reply);
// The export text as a JSON string; the RUNLOG_STORE_UNAVAILABLE error when the store has
// ended, so an empty text is never taken for an empty log.
void export_run_logs(const RunLogStore& store, std::optional<std::string> run_id, bool redacted, shell::Reply reply);

}  // namespace linvo::app::runlog
