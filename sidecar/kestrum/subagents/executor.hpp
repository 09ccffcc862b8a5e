#pragma once
// The subagent executor: runs one delegated task as an agent of its own (its tools, system
// message and middleware chain), streams the graph to its end and records status, steps and token
// usage in a result holder that other threads read; it enforces the type's time cap and honours a
// cooperative cancel request, which the execution checks once per streamed state.
//
// Background tasks (what the task tool starts): every subagent graph runs as a coroutine of one
// persistent event loop on its own thread, created on first use; three scheduler threads each wait
// for one execution with its time cap (a fourth task stays pending until one is free, and its cap
// starts only then); a process-wide table holds each task's holder until it is cleaned up.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/subagents.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::subagents {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int MAX_CONCURRENT_SUBAGENTS = 3;

enum class SubagentStatus { pending, running, completed, failed, cancelled, timed_out };
std::string status_value(SubagentStatus status);  // "pending", ..., "timed_out"
bool is_terminal(SubagentStatus status);

struct TerminalUpdate {
  std::optional<std::string> result = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> stop_reason = std::nullopt;
  std::optional<TimePoint> completed_at = std::nullopt;  // absent: now
  std::optional<Json> token_usage_records = std::nullopt;
};

// The result holder of one task, shared by the executing loop, a scheduler thread and the task
// tool. It becomes terminal exactly once: the first terminal writer wins and a later one changes
// nothing. Every field is read and written under the holder's state lock.
class SubagentResult {
 public:
  SubagentResult(std::string task_id, std::string trace_id, SubagentStatus status = SubagentStatus::pending);

  const std::string task_id;
  const std::string trace_id;

  SubagentStatus status() const;
  std::optional<std::string> result() const;
  std::optional<std::string> error() const;
  std::optional<std::string> stop_reason() const;
  std::optional<TimePoint> started_at() const;
  std::optional<TimePoint> completed_at() const;
  Json ai_messages() const;           // a copy of the captured steps
  Json token_usage_records() const;   // a copy of the latest usage snapshot
  std::size_t step_count() const;

  // Fails with "Status {status} is not terminal"; false when already terminal.
  linvo::base::Result<bool> try_set_terminal(SubagentStatus status, TerminalUpdate update = {});
  // Replaces the usage snapshot while the holder is not terminal.
  void update_token_usage_records(const Json& records);
  // pending -> running with the start time; false when the holder is no longer pending.
  bool mark_running(TimePoint at);
  // Captures the new steps of one streamed history (see capture_new_step_messages).
  void capture_steps(const Json& messages);

  void request_cancel() { cancel_.store(true); }
  bool cancel_requested() const { return cancel_.load(); }
  // Set once the usage went to the parent run's journal.
  std::atomic<bool> usage_reported{false};

 private:
  mutable std::mutex mu_;
  SubagentStatus status_;
  std::optional<std::string> result_, error_, stop_reason_;
  std::optional<TimePoint> started_at_, completed_at_;
  Json ai_messages_ = Json::array();
  std::set<std::string> seen_ids_;
  std::size_t cursor_ = 0;
  Json usage_records_ = Json::array();
  std::atomic<bool> cancel_{false};
};

// Gathers one usage record per model call of a subagent.
class SubagentTokenCollector {
 public:
  explicit SubagentTokenCollector(std::string caller) : caller_(std::move(caller)) {}
  // `messages`: the model call's reply messages, in order. A call counted before is ignored; the
  // first message with a positive total (input + output when the total is 0) gives the record.
  void on_llm_end(const Json& messages, const std::string& run_id, const std::vector<std::string>& tags = {});
  Json snapshot_records() const;

 private:
  std::string caller_;
  mutable std::mutex mu_;
  std::set<std::string> counted_;
  Json records_ = Json::array();
};

// Everything a delegated task inherits from the parent run.
struct SubagentExecutorOptions {
  agents::SubagentConfig type;
  std::vector<std::shared_ptr<graph::Tool>> tools;  // candidates; the type's lists filter them
  std::shared_ptr<const config::AppConfig> app_config;
  std::optional<std::string> parent_model;
  Json sandbox_state;      // the parent's "sandbox" entry (null: none)
  Json thread_data_state;  // the parent's "thread_data" entry (null: none)
  std::optional<std::string> thread_id;
  std::optional<std::string> trace_id;  // absent: 8 random hex characters
  std::optional<std::string> user_id;
  std::optional<std::string> user_role;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> channel_user_id;
  bool is_internal = false;
  Json authz_attributes = Json::object();
  std::optional<std::string> kestrum_trace_id;
};

class SubagentExecutor {
 public:
  explicit SubagentExecutor(SubagentExecutorOptions options);

  const std::vector<std::shared_ptr<graph::Tool>>& tools() const;
  std::optional<std::string> model_name() const;  // absent until assembly resolves "inherit"
  const std::string& trace_id() const;

  // Runs the task to its end in the calling thread and returns the holder (a new running one
  // when none is given). Failures end up in the holder.
  std::shared_ptr<SubagentResult> execute(const std::string& task, std::shared_ptr<SubagentResult> holder = nullptr);
  // Queues the task as a background task and returns its identifier at once.
  std::string execute_async(const std::string& task, std::optional<std::string> task_id = std::nullopt);
  // The asynchronous core, on whatever loop awaits it.
  boost::asio::awaitable<void> aexecute(std::string task, std::shared_ptr<SubagentResult> holder);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- the background task table
void request_cancel_background_task(const std::string& task_id);
std::shared_ptr<SubagentResult> get_background_task_result(const std::string& task_id);
std::vector<std::shared_ptr<SubagentResult>> list_background_tasks();
// Removes a task whose holder is terminal (or has a completion time); a running one stays.
void cleanup_background_task(const std::string& task_id);

// The final text of a state: the last assistant message's content as plain text, else the last
// message's; "No response generated" when there is none or it is empty.
std::string final_result_text(const Json& state);
// The error-fallback text when the state's last assistant message carries the model-error marker.
std::optional<std::string> error_fallback_text(const Json& state);

}  // namespace kestrum::subagents
