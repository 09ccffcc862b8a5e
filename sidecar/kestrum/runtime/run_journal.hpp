#pragma once
// The per-run recorder between the graph's callbacks and the run-event store: it writes the
// run's durable events, counts token usage per caller and model, keeps the first user message
// and the last lead-agent reply, and notices model replies that stand in for a failed call.
// Callbacks may come from any thread; one mutex guards the journal's state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_store.hpp"

namespace kestrum::runtime {

// The run's event loop, when the journal lives on one: with it, a full buffer is written while the
// run goes on (only from the loop's own thread; callbacks from other threads leave their events
// for a later attempt) and token usage is reported as throttled progress snapshots.
struct JournalLoop {
  boost::asio::any_io_executor executor;
  Clock* clock = nullptr;
  std::function<boost::asio::awaitable<void>(RunUsage)> progress_reporter;  // optional
  double progress_flush_interval = 5.0;                                     // seconds between writes
};

class RunJournal : public std::enable_shared_from_this<RunJournal> {
 public:
  // Build with make_shared when a loop is given (its tasks keep the journal alive). The loop's
  // thread is the constructing thread.
  RunJournal(std::string run_id, std::string thread_id, std::shared_ptr<RunEventStore> store,
             bool track_token_usage = true, std::size_t flush_threshold = 20,
             std::optional<JournalLoop> loop = {});

  const std::string run_id;
  const std::string thread_id;

  void on_chain_start(const std::string& name, bool has_parent, const Json& metadata = Json::object());
  void on_chain_end(const Json& outputs, bool has_parent);
  void on_chain_error(const std::string& error, const std::string& error_type);
  void on_chat_model_start(const std::string& callback_run_id, const std::vector<std::string>& tags,
                           const Json& messages);
  // One model response: its reply messages in dump form.
  void on_llm_end(const std::string& callback_run_id, const std::vector<std::string>& tags,
                  const Json& messages);
  void on_llm_error(const std::string& error);
  // A tool's output: a tool-result message, or a command dump whose "update" holds "messages".
  void on_tool_end(const Json& output);
  // Token usage that happened outside this journal's callbacks (subagents): records with
  // "source_run_id", "caller", "model_name", "input_tokens", "output_tokens", "total_tokens"
  // and optional "cache_read_tokens"; each source counts once.
  void record_external_llm_usage_records(const Json& records);
  void record_middleware(const std::string& tag, const std::string& name, const std::string& hook,
                         const std::string& action, const Json& changes);
  void record_memory_context(const std::string& content_sha256);
  void set_first_human_message(const std::string& text);
  // Makes the calling thread the one whose callbacks write full buffers and start progress
  // writes, in place of the constructing thread: the thread a run's graph streams on, while it
  // does. One thread at a time holds the role, so batches still reach the store in order.
  void write_from_this_thread();

  // Settles the progress task (a sleeping one is cancelled, a writing one awaited), then writes
  // everything still buffered, in batches of `flush_threshold`; a failed batch stays buffered and
  // its error is returned.
  boost::asio::awaitable<linvo::base::Result<void>> flush();
  RunUsage get_completion_data() const;
  bool had_llm_error_fallback() const;
  std::optional<std::string> llm_error_fallback_message() const;

 private:
  void write(const std::string& type, const std::string& category, Json content, Json metadata);
  void summarize(const Json& message, const std::string& caller);
  void write_tool_result(const Json& message);
  void add_usage(const std::string& caller, const std::string& model, std::int64_t in, std::int64_t out,
                 std::int64_t total, std::int64_t cache_read);
  bool on_loop_thread() const;
  // Both run with mu_ held and release it around the store or task work they start.
  void maybe_background_flush(std::unique_lock<std::mutex>& lock, bool at_once = false);
  void schedule_progress(std::unique_lock<std::mutex>& lock);
  void start_progress_task(double delay);
  boost::asio::awaitable<void> progress_task(double delay, std::shared_ptr<boost::asio::cancellation_signal> cancel);
  RunUsage snapshot_locked() const;
  std::optional<JournalLoop> loop_;
  std::atomic<std::thread::id> loop_thread_;
  bool flushing_ = false;
  bool progress_pending_ = false, progress_delayed_ = false, progress_dirty_ = false;
  double last_progress_ = 0;
  bool progress_written_ = false;
  std::shared_ptr<boost::asio::cancellation_signal> progress_cancel_;
  std::unique_ptr<Notifier> progress_done_;
  std::map<std::string, double> started_at_;
  std::map<std::string, std::string> tool_calls_;  // the lead agent's tool-call ids of this run
  std::set<std::string> written_results_;          // "tool:<id>" or "message:<id>"
  std::set<std::string> external_counted_;
  std::shared_ptr<RunEventStore> store_;
  bool track_;
  std::size_t threshold_;
  mutable std::mutex mu_;
  std::vector<Json> buffer_;
  std::int64_t in_ = 0, out_ = 0, total_ = 0, calls_ = 0, lead_ = 0, sub_ = 0, mw_ = 0;
  Json by_model_ = Json::object();
  std::set<std::string> counted_, summarized_, seen_start_;
  std::int64_t message_count_ = 0;
  std::int64_t call_index_ = 0;
  std::optional<std::string> last_ai_, first_human_;
  bool memory_recorded_ = false;
  bool fallback_ = false;
  std::optional<std::string> fallback_message_;
};

// The caller kind of a model call from its tags: "subagent:..." / "middleware:..." / "lead_agent".
std::string caller_from_tags(const std::vector<std::string>& tags);

}  // namespace kestrum::runtime
