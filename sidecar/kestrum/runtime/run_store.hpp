#pragma once
// The run persistence contract the run manager depends on, and its in-memory implementation.
// Rows travel as JSON objects with the keys run_id, thread_id, assistant_id, user_id, model_name,
// status, multitask_strategy, metadata, kwargs, error, stop_reason, created_at, updated_at,
// owner_worker_id, lease_expires_at and, after completion or progress writes, the counters.
//
// Errors: "CONFLICT:Thread {id} already has an active run[ owned by another worker]" from
// create_run_atomic; SQL stores also pass SQLite's failures ("SQLITE_BUSY:...",
// "SQLITE_CONSTRAINT_UNIQUE:...").
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/run_status.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;
using linvo::base::Result;

// The status a stored run row holds; nullopt when its "status" names none.
std::optional<RunStatus> stored_run_status(const Json& row);

struct RunPut {
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> assistant_id;
  UserArg user_id = AUTO;  // the SQL store resolves AUTO; the memory store stores text only
  std::optional<std::string> model_name;
  RunStatus status = RunStatus::pending;
  std::string multitask_strategy = "reject";
  Json metadata;  // null: {}
  Json kwargs;    // null: {}
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
  std::optional<std::string> created_at;
  std::optional<std::string> follow_up_to_run_id;
  std::optional<std::string> owner_worker_id;
  std::optional<std::string> lease_expires_at;
};

// The counters and texts of a completion write (`status` always written) or, each optional, of
// a progress snapshot.
struct RunUsage {
  std::optional<std::int64_t> total_input_tokens, total_output_tokens, total_tokens,
      llm_call_count, lead_agent_tokens, subagent_tokens, middleware_tokens;
  Json token_usage_by_model;  // null when not given
  std::optional<std::int64_t> message_count;
  std::optional<std::string> last_ai_message, first_human_message;
};

struct RunCompletion {
  RunStatus status = RunStatus::success;
  RunUsage usage;  // absent counters count 0
  std::optional<std::string> error;
};

struct CreateRunRequest {
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> owner_worker_id;
  std::optional<std::string> lease_expires_at;
  std::string multitask_strategy = "reject";
  std::optional<std::string> assistant_id;
  std::optional<std::string> user_id;  // absent or empty: the current user
  std::optional<std::string> model_name;
  Json metadata;
  Json kwargs;
  std::optional<std::string> created_at;
  double grace_seconds = 10;
};

struct CreateRunResult {
  Json row;
  std::vector<Json> claimed;
};

class RunStore {
 public:
  virtual ~RunStore() = default;
  // True when calls may come from any thread (each takes a connection of its own thread); else
  // every call is made on the runtime loop.
  virtual bool takes_calls_from_any_thread() const { return false; }
  virtual Result<void> put(const RunPut& row) = 0;
  virtual Result<std::optional<Json>> get(const std::string& run_id, const UserArg& user = AUTO) = 0;
  virtual Result<std::vector<Json>> list_by_thread(const std::string& thread_id,
                                                   const UserArg& user = AUTO, int limit = 100) = 0;
  virtual Result<std::set<std::string>> list_successful_regenerate_sources(
      const std::string& thread_id, const UserArg& user = AUTO) = 0;
  virtual Result<std::map<std::string, Json>> get_many_by_thread(
      const std::string& thread_id, const std::set<std::string>& run_ids,
      const UserArg& user = AUTO) = 0;
  // true, false (provably no row changed) or nullopt (unknown).
  virtual Result<std::optional<bool>> update_status(const std::string& run_id,
                                                    RunStatus status,
                                                    const std::optional<std::string>& error = {},
                                                    const std::optional<std::string>& stop_reason = {}) = 0;
  virtual Result<void> delete_run(const std::string& run_id) = 0;
  virtual Result<void> update_model_name(const std::string& run_id,
                                         const std::optional<std::string>& model_name) = 0;
  virtual Result<std::optional<bool>> update_run_completion(const std::string& run_id,
                                                            const RunCompletion& completion) = 0;
  virtual Result<void> update_run_progress(const std::string& run_id, const RunUsage& progress) = 0;
  virtual Result<std::vector<Json>> list_pending(const std::optional<std::string>& before = {}) = 0;
  virtual Result<std::vector<Json>> list_inflight(const std::optional<std::string>& before = {}) = 0;
  virtual Result<Json> aggregate_tokens_by_thread(const std::string& thread_id,
                                                  bool include_active = false) = 0;
  virtual Result<bool> update_lease(const std::string& run_id, const std::string& owner_worker_id,
                                    const std::string& lease_expires_at) = 0;
  virtual Result<bool> claim_for_takeover(const std::string& run_id, double grace_seconds,
                                          const std::string& error) = 0;
  virtual Result<std::vector<Json>> list_inflight_with_expired_lease(
      const std::optional<std::string>& before = {}, double grace_seconds = 10) = 0;
  virtual Result<CreateRunResult> create_run_atomic(const CreateRunRequest& request) = 0;
};

// The error texts that callers branch on.
std::string active_run_conflict_text(const std::string& thread_id);
std::string foreign_active_run_conflict_text(const std::string& thread_id);

// Rows in process memory; every call completes without suspending.
class MemoryRunStore : public RunStore {
 public:
  Result<void> put(const RunPut& row) override;
  Result<std::optional<Json>> get(const std::string& run_id, const UserArg& user = AUTO) override;
  Result<std::vector<Json>> list_by_thread(const std::string& thread_id, const UserArg& user = AUTO,
                                           int limit = 100) override;
  Result<std::set<std::string>> list_successful_regenerate_sources(
      const std::string& thread_id, const UserArg& user = AUTO) override;
  Result<std::map<std::string, Json>> get_many_by_thread(const std::string& thread_id,
                                                         const std::set<std::string>& run_ids,
                                                         const UserArg& user = AUTO) override;
  Result<std::optional<bool>> update_status(const std::string& run_id, RunStatus status,
                                            const std::optional<std::string>& error = {},
                                            const std::optional<std::string>& stop_reason = {}) override;
  Result<void> delete_run(const std::string& run_id) override;
  Result<void> update_model_name(const std::string& run_id,
                                 const std::optional<std::string>& model_name) override;
  Result<std::optional<bool>> update_run_completion(const std::string& run_id,
                                                    const RunCompletion& completion) override;
  Result<void> update_run_progress(const std::string& run_id, const RunUsage& progress) override;
  Result<std::vector<Json>> list_pending(const std::optional<std::string>& before = {}) override;
  Result<std::vector<Json>> list_inflight(const std::optional<std::string>& before = {}) override;
  Result<Json> aggregate_tokens_by_thread(const std::string& thread_id,
                                          bool include_active = false) override;
  Result<bool> update_lease(const std::string& run_id, const std::string& owner_worker_id,
                            const std::string& lease_expires_at) override;
  Result<bool> claim_for_takeover(const std::string& run_id, double grace_seconds,
                                  const std::string& error) override;
  Result<std::vector<Json>> list_inflight_with_expired_lease(
      const std::optional<std::string>& before = {}, double grace_seconds = 10) override;
  Result<CreateRunResult> create_run_atomic(const CreateRunRequest& request) override;

 private:
  std::vector<Json*> thread_rows(const std::string& thread_id);
  std::unordered_map<std::string, Json> rows_;
  std::unordered_map<std::string, std::vector<std::string>> by_thread_;
};

// Sums of a thread's finished runs, shared by both stores.
Json aggregate_token_rows(const std::vector<Json>& rows);

}  // namespace kestrum::runtime
