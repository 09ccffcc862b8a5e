/*
 * Declares the append-only event log of agent runs: one interface and three stores behind it, over
 * a database table, process memory or JSON-lines files. make_run_event_store picks a store from
 * the settings, and callers then use the interface alone. Events go in without a number and the
 * store assigns `seq`, so each store holds the locks or counters that numbering needs. Reads page
 * by `seq`, and failures come back in the Result. RunJournal is one such caller: it buffers the
 * events of a run and hands them over in batches.
 */
#pragma once
// A run's durable event stream: messages for display and traces for debugging in one table,
// told apart by category. `seq` increases per thread, across its runs, from 1.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;

// One event as written: {"thread_id", "run_id", "event_type", "category", "content",
// "metadata", optional "created_at", optional "user_id"}. Reads return the row form
// {"thread_id", "run_id", "user_id", "event_type", "category", "content", "seq", "created_at",
// "metadata"}.
class RunEventStore {
 public:
  virtual ~RunEventStore() = default;
  // The event form has no `seq`: the store gives the event the next number of its thread. Two
  // writers on the same thread must therefore not number at the same time, or both would get the
  // same value.
  virtual linvo::base::Result<Json> put(const Json& event) = 0;
  // A batch belongs to one thread, see batch_thread_id. RunJournal keeps the whole batch after an
  // error and sends it again later, so an implementation that stored part of a failed batch would
  // end up with those events twice.
  virtual linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) = 0;
  // The cursors are `seq` values, not offsets, so events appended between two calls do not shift
  // the pages. Default arguments come from the static type of the pointer, not from the override
  // that runs; keep the defaults here and in the three stores equal, or the same call would behave
  // differently through the interface.
  virtual linvo::base::Result<std::vector<Json>> list_messages(
      const std::string& thread_id, int limit = 50, std::optional<std::int64_t> before_seq = {},
      std::optional<std::int64_t> after_seq = {}, const UserArg& user = AUTO) = 0;
  // Covers one run and pages forward only: there is no before_seq as in the message lists. The
  // default limit is 500 here against 50 there.
  virtual linvo::base::Result<std::vector<Json>> list_events(
      const std::string& thread_id, const std::string& run_id,
      const std::vector<std::string>& event_types = {}, std::optional<std::string> task_id = {},
      int limit = 500, std::optional<std::int64_t> after_seq = {}, const UserArg& user = AUTO) = 0;
  // The cursors still count in the thread's numbering, not the run's. If the first run of a thread
  // took 1 to 40, the second run starts at 41, so a cursor of 10 lies before all of its messages.
  virtual linvo::base::Result<std::vector<Json>> list_messages_by_run(
      const std::string& thread_id, const std::string& run_id, int limit = 50,
      std::optional<std::int64_t> before_seq = {}, std::optional<std::int64_t> after_seq = {},
      const UserArg& user = AUTO) = 0;
  // Takes a set of run ids and answers with one map keyed by run id, so a caller showing several
  // runs needs one call instead of one per run.
  virtual linvo::base::Result<std::map<std::string, std::int64_t>> get_last_visible_ai_seq_by_run(
      const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<std::int64_t> count_messages(const std::string& thread_id,
                                                           const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<std::int64_t> delete_by_thread(const std::string& thread_id,
                                                             const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<std::int64_t> delete_by_run(const std::string& thread_id,
                                                          const std::string& run_id,
                                                          const UserArg& user = AUTO) = 0;
};

// The store over the run_events table. Trace content above `max_trace_content` bytes is cut.
class DbRunEventStore final : public RunEventStore {
 public:
  // The store shares ownership of the database, which therefore lives at least as long as the
  // store does. The default cut of 10240 bytes is 10 KiB and matches
  // RunEventsSettings::max_trace_content; change both together.
  explicit DbRunEventStore(std::shared_ptr<const Database> db, std::size_t max_trace_content = 10240)
      : db_(std::move(db)), max_trace_(max_trace_content) {}

  linvo::base::Result<Json> put(const Json& event) override;
  linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) override;
  linvo::base::Result<std::vector<Json>> list_messages(const std::string& thread_id, int limit = 50,
                                                       std::optional<std::int64_t> before_seq = {},
                                                       std::optional<std::int64_t> after_seq = {},
                                                       const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_events(const std::string& thread_id,
                                                     const std::string& run_id,
                                                     const std::vector<std::string>& event_types = {},
                                                     std::optional<std::string> task_id = {},
                                                     int limit = 500,
                                                     std::optional<std::int64_t> after_seq = {},
                                                     const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_messages_by_run(const std::string& thread_id,
                                                              const std::string& run_id, int limit = 50,
                                                              std::optional<std::int64_t> before_seq = {},
                                                              std::optional<std::int64_t> after_seq = {},
                                                              const UserArg& user = AUTO) override;
  linvo::base::Result<std::map<std::string, std::int64_t>> get_last_visible_ai_seq_by_run(
      const std::string& thread_id, const std::set<std::string>& run_ids,
      const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> count_messages(const std::string& thread_id,
                                                   const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_thread(const std::string& thread_id,
                                                     const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_run(const std::string& thread_id,
                                                  const std::string& run_id,
                                                  const UserArg& user = AUTO) override;

 private:
  // Returns shared ownership on purpose: a writer that still holds the mutex keeps it alive even
  // if its entry leaves locks_ meanwhile. With a plain reference, dropping the entry would destroy
  // a mutex in use.
  std::shared_ptr<std::mutex> thread_lock(const std::string& thread_id);
  void forget_thread_lock(const std::string& thread_id);
  std::shared_ptr<const Database> db_;
  std::size_t max_trace_;
  // Separate from the per-thread mutexes, since a std::map must not be searched by one thread
  // while another inserts or erases. Hold it just for the lookup, so that slow work on one thread
  // does not stop writers of others.
  std::mutex locks_guard_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The stores below keep records as given (no truncation, no JSON flags) and ignore the user
// argument; records have no "user_id" and list "metadata" before "seq" and "created_at". The
// sidecar itself always writes to the database store.

// Everything in process memory.
class MemoryRunEventStore final : public RunEventStore {
 public:
  linvo::base::Result<Json> put(const Json& event) override;
  linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) override;
  linvo::base::Result<std::vector<Json>> list_messages(const std::string& thread_id, int limit = 50,
                                                       std::optional<std::int64_t> before_seq = {},
                                                       std::optional<std::int64_t> after_seq = {},
                                                       const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_events(const std::string& thread_id, const std::string& run_id,
                                                     const std::vector<std::string>& event_types = {},
                                                     std::optional<std::string> task_id = {}, int limit = 500,
                                                     std::optional<std::int64_t> after_seq = {},
                                                     const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_messages_by_run(const std::string& thread_id,
                                                              const std::string& run_id, int limit = 50,
                                                              std::optional<std::int64_t> before_seq = {},
                                                              std::optional<std::int64_t> after_seq = {},
                                                              const UserArg& user = AUTO) override;
  linvo::base::Result<std::map<std::string, std::int64_t>> get_last_visible_ai_seq_by_run(
      const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> count_messages(const std::string& thread_id, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_thread(const std::string& thread_id, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_run(const std::string& thread_id, const std::string& run_id,
                                                  const UserArg& user = AUTO) override;

 private:
  // The counter stands beside the events because the last element cannot replace it: once a run is
  // deleted, the highest remaining `seq` may be lower than one already given out. It starts at 0,
  // and the first event of a thread is number 1.
  struct Thread {
    std::int64_t seq = 0;
    std::vector<Json> all;  // ascending seq
  };
  // One mutex for the whole map, unlike the per-thread locks of the database store; work in memory
  // is short enough for that.
  std::mutex mu_;
  std::map<std::string, Thread> threads_;
};

// One JSON-lines file per run: <base>/threads/<thread_id>/runs/<run_id>.jsonl. The per-thread
// seq counter lives in memory (loaded from the files on first use), so one process only.
class JsonlRunEventStore final : public RunEventStore {
 public:
  // The default folder is relative, so it depends on the working directory of the process at the
  // time a file is opened.
  explicit JsonlRunEventStore(std::string base_dir = ".kestrum") : base_(std::move(base_dir)) {}

  linvo::base::Result<Json> put(const Json& event) override;
  linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) override;
  linvo::base::Result<std::vector<Json>> list_messages(const std::string& thread_id, int limit = 50,
                                                       std::optional<std::int64_t> before_seq = {},
                                                       std::optional<std::int64_t> after_seq = {},
                                                       const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_events(const std::string& thread_id, const std::string& run_id,
                                                     const std::vector<std::string>& event_types = {},
                                                     std::optional<std::string> task_id = {}, int limit = 500,
                                                     std::optional<std::int64_t> after_seq = {},
                                                     const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> list_messages_by_run(const std::string& thread_id,
                                                              const std::string& run_id, int limit = 50,
                                                              std::optional<std::int64_t> before_seq = {},
                                                              std::optional<std::int64_t> after_seq = {},
                                                              const UserArg& user = AUTO) override;
  linvo::base::Result<std::map<std::string, std::int64_t>> get_last_visible_ai_seq_by_run(
      const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> count_messages(const std::string& thread_id, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_thread(const std::string& thread_id, const UserArg& user = AUTO) override;
  linvo::base::Result<std::int64_t> delete_by_run(const std::string& thread_id, const std::string& run_id,
                                                  const UserArg& user = AUTO) override;

 private:
  // Expects the caller to hold mu_, as the suffix says; std::mutex is not recursive, so locking
  // again inside would be an error. It returns a Result because the first use of a thread reads
  // its files, which can fail.
  linvo::base::Result<std::int64_t> next_seq_locked(const std::string& thread_id);
  // The events of a thread are spread over one file per run, so `seq` order across runs has to be
  // restored after reading; the order of the files alone does not give it.
  linvo::base::Result<std::vector<Json>> read_thread(const std::string& thread_id);
  linvo::base::Result<std::vector<Json>> read_run(const std::string& thread_id, const std::string& run_id);
  std::string base_;
  std::mutex mu_;  // counters and appends
  // Keyed by thread id. A second process on the same folder would have its own copy of these
  // counters and could give out numbers already taken.
  std::map<std::string, std::int64_t> seq_;
};

// The `run_events` settings.
struct RunEventsSettings {
  // A settings object left at its defaults asks for the database, while having no settings object
  // at all selects the memory store.
  std::string backend = "db";
  // Matters to the database store alone; the other two keep content as given.
  std::size_t max_trace_content = 10240;
  // Meant for the journal rather than the stores: with tracking off, RunJournal still writes its
  // events but adds up no tokens and no model calls.
  bool track_token_usage = true;
};

// The one thread of a batch; an error naming the threads when the batch mixes several.
linvo::base::Result<std::string> batch_thread_id(const std::vector<Json>& events);

// "memory" (or no settings) and "db" without a database give the memory store, "db" the
// database store, "jsonl" the file store in its default folder; anything else is an error.
linvo::base::Result<std::shared_ptr<RunEventStore>> make_run_event_store(
    const std::optional<RunEventsSettings>& settings, std::shared_ptr<const Database> db);

}  // namespace kestrum::runtime
