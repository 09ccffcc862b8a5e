#pragma once
// The run store over the `runs` table of the sidecar database. Each call opens its own short
// connection and transaction; writes that read first run BEGIN IMMEDIATE. At most one pending or
// running run per thread is enforced across processes by the partial unique index
// uq_runs_thread_active.
#include <memory>

#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/run_store.hpp"

namespace kestrum::runtime {

class RunRepository final : public RunStore {
 public:
  explicit RunRepository(std::shared_ptr<const Database> db) : db_(std::move(db)) {}
  bool takes_calls_from_any_thread() const override { return true; }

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
  std::shared_ptr<const Database> db_;
};

// Model names are trimmed and cut to 128 characters before they are stored.
std::optional<std::string> normalize_model_name(const std::optional<std::string>& name);

}  // namespace kestrum::runtime
