#pragma once
// The run-log store: one task owns "run-logs.jsonl" and the entries in memory. Every producer
// (model calls of the jobs, the mechanical check, the agent timeline) and every reader (the
// run-log commands, the feedback attachment) sends it a request through the managed handle
// RunLogStore; the task handles the requests one at a time, completely, in the order they were
// sent, so its state needs no lock. Senders never wait for the task; an asker waits only for its
// own one-shot reply.
//
// Generations: a producer reads the store's generation once when its job starts and sends every
// entry of the job with it; each Clear raises the generation, and the store drops entries of an
// older one, so a job that spans a Clear leaves nothing behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/runlog/entry.hpp"

namespace linvo::app::shell {
class AsyncRuntime;
}  // namespace linvo::app::shell

namespace linvo::app::runlog {

// One answer, given at most once. A reply destroyed unanswered (the task ended before it got to
// the request, or the request could not be sent) is answered with no value.
template <class T>
class ReplyOnce {
 public:
  using Fn = std::function<void(std::optional<T>)>;
  ReplyOnce() = default;
  explicit ReplyOnce(Fn fn) : fn_(std::move(fn)) {}
  ReplyOnce(ReplyOnce&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ReplyOnce& operator=(ReplyOnce&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() { finish(std::nullopt); }

  void send(T value) { finish(std::optional<T>(std::move(value))); }

 private:
  void finish(std::optional<T> value) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(std::move(value));
  }
  Fn fn_;
};

struct RunLogStats {
  std::uint64_t count = 0;           // entries held
  std::uint64_t bytes = 0;           // their byte total as lines
  std::uint64_t write_failures = 0;  // since program start
};

struct RunLogDone {};

// The requests, one variant each.
struct RunLogAppend {
  RunLogEntry entry;
  std::uint64_t generation = 0;
};
struct RunLogClear {
  ReplyOnce<RunLogDone> reply;
};
struct RunLogList {
  ReplyOnce<std::vector<RunLogSummary>> reply;  // newest first
};
struct RunLogDetail {
  std::string id;
  ReplyOnce<std::optional<RunLogEntry>> reply;  // redacted; none when no entry has the id
};
struct RunLogExport {
  std::optional<std::string> run_id;
  bool redacted = false;
  ReplyOnce<std::string> reply;
};
struct RunLogStatsRequest {
  ReplyOnce<RunLogStats> reply;
};
struct RunLogGeneration {
  ReplyOnce<std::uint64_t> reply;
};
using RunLogRequest = std::variant<RunLogAppend, RunLogClear, RunLogList, RunLogDetail, RunLogExport,
                                   RunLogStatsRequest, RunLogGeneration>;

// The managed handle of the store task; copies share the one task.
class RunLogStore {
 public:
  // Runs one piece of the task's work on the async runtime.
  using Spawn = std::function<void(std::function<void()>)>;

  // Starts the task over the file at `path`. It loads the file when it first runs, before it
  // takes any request, and then raises the entry-id sequence past every decimal id in the file.
  static RunLogStore start(std::filesystem::path path, Spawn spawn);
  static RunLogStore start(std::filesystem::path path, shell::AsyncRuntime& runtime);

  // Hands a request over without waiting. False when the task has ended: the request is dropped
  // and its reply answered with no value.
  bool send(RunLogRequest request) const;

  // Ends the task once the requests already sent are handled; later sends fail.
  void close() const;

 private:
  struct Channel;
  explicit RunLogStore(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;
};

// The error of the operations that need an answer from a store that has ended.
inline constexpr std::string_view kRunLogStoreGone = "RUNLOG_STORE_UNAVAILABLE";

// ---- entry ids ----

// The next value of the process-wide sequence that entry ids (decimal digits) and the numbers in
// run ids and labels are drawn from. Starts at 1; one atomic step per draw.
std::uint64_t run_log_sequence_next();
// Makes every later draw at least `at_least` (it never lowers the sequence).
void run_log_sequence_raise(std::uint64_t at_least);

// ---- operations of producers and readers ----

// Appends without waiting; dropped silently when the store has ended.
void runlog_append(const RunLogStore& store, RunLogEntry entry, std::uint64_t generation);

// The store's generation, given to `done` (from the store task, so `done` should only hand work
// on); 0 when the store has ended.
void runlog_current_generation(const RunLogStore& store, std::function<void(std::uint64_t)> done);
// The same, waiting for the answer. Never call it on a worker thread of the async runtime: the
// store task needs one of them to answer.
std::uint64_t runlog_current_generation_wait(const RunLogStore& store);

// Waits until the store has handled every request sent before this call, so that the entries
// appended before it are in the file, or until `deadline`; true when it has. False too when the
// store has ended. Never call it on a worker thread of the async runtime (as above).
bool runlog_wait_handled(const RunLogStore& store, std::chrono::steady_clock::time_point deadline);

// The export text (all entries, or those of one run), or the RUNLOG_STORE_UNAVAILABLE error.
void runlog_export_text(const RunLogStore& store, std::optional<std::string> run_id, bool redacted,
                        std::function<void(base::Result<std::string>)> done);

}  // namespace linvo::app::runlog
