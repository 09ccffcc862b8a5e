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
  virtual linvo::base::Result<Json> put(const Json& event) = 0;
  virtual linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) = 0;
  virtual linvo::base::Result<std::vector<Json>> list_messages(
      const std::string& thread_id, int limit = 50, std::optional<std::int64_t> before_seq = {},
      std::optional<std::int64_t> after_seq = {}, const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<std::vector<Json>> list_events(
      const std::string& thread_id, const std::string& run_id,
      const std::vector<std::string>& event_types = {}, std::optional<std::string> task_id = {},
      int limit = 500, std::optional<std::int64_t> after_seq = {}, const UserArg& user = AUTO) = 0;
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
  std::mutex& thread_lock(const std::string& thread_id);
  std::shared_ptr<const Database> db_;
  std::size_t max_trace_;
  std::mutex locks_guard_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// The `run_events` settings.
struct RunEventsSettings {
  std::string backend = "db";
  std::size_t max_trace_content = 10240;
  bool track_token_usage = true;
};

}  // namespace kestrum::runtime
