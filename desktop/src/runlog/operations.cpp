/*
 * Answers the run-log commands by passing requests to the store and turning what comes back into
 * JSON for the shell. Each handler moves the shell's reply into a callback, so the answer is given
 * there and not when the function returns. In the callbacks wrapped in ReplyOnce an empty optional
 * means the store has ended, and each handler chooses its own answer for that case.
 */
#include "desktop/src/runlog/operations.hpp"

#include "base/json.hpp"

#include "desktop/src/runlog/store.hpp"

namespace linvo::app::runlog {

void get_run_logs(const RunLogStore& store, shell::Reply reply) {
  (void)store.send(RunLogList{ReplyOnce<std::vector<RunLogSummary>>(
      [reply = std::move(reply)](std::optional<std::vector<RunLogSummary>> list) {
        // Made as an array up front, so that an empty log or an ended store answers [] and not
        // null.
        shell::Json out = shell::Json::array();
        if (list)
          for (const auto& s : *list) out.push_back(base::written_json(runlog_summary_compact(s)));
        reply(std::move(out));
      })});
}

void get_run_log_detail(const RunLogStore& store, std::string id, shell::Reply reply) {
  (void)store.send(RunLogDetail{std::move(id), ReplyOnce<std::optional<RunLogEntry>>(
                                                   [reply = std::move(reply)](std::optional<std::optional<RunLogEntry>> e) {
                                                     // The outer optional is empty when the store has
                                                     // ended, the inner one when no entry has the id;
                                                     // both answer null.
                                                     if (!e || !*e) {
                                                       reply(shell::Json());
                                                       return;
                                                     }
                                                     reply(base::written_json(runlog_entry_compact(**e)));
                                                   })});
}

void clear_run_logs(const RunLogStore& store, shell::Reply reply) {
  (void)store.send(RunLogClear{ReplyOnce<RunLogDone>([reply = std::move(reply)](std::optional<RunLogDone> done) {
    if (!done) {
      // Null would tell the caller that the log was emptied, so this case has to be an error.
      reply(base::make_error(kRunLogStoreGone, "运行日志存储已停止"));
      return;
    }
    reply(shell::Json());
  })});
}

void run_log_stats(const RunLogStore& store, shell::Reply reply) {
  (void)store.send(RunLogStatsRequest{ReplyOnce<RunLogStats>([reply = std::move(reply)](std::optional<RunLogStats> s) {
    // The zeros look the same as those of an empty log: a caller cannot tell an ended store from
    // these numbers.
    RunLogStats stats = s.value_or(RunLogStats{});
    shell::Json out = shell::Json::object();
    out["bytes"] = stats.bytes;
    out["count"] = stats.count;
    out["writeFailures"] = stats.write_failures;
    reply(std::move(out));
  })});
}

void export_run_logs(const RunLogStore& store, std::optional<std::string> run_id, bool redacted, shell::Reply reply) {
  // This callback receives a Result, so a failure arrives with its own error and is passed on
  // unchanged.
  runlog_export_text(store, std::move(run_id), redacted, [reply = std::move(reply)](base::Result<std::string> text) {
    if (!text) {
      reply(std::move(text).take_error());
      return;
    }
    reply(shell::Json(std::move(text.value())));
  });
}

}  // namespace linvo::app::runlog
