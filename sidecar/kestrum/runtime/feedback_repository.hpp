#pragma once
// Ratings of runs (+1 or -1, with an optional comment), one per author and run, in the feedback
// table. Rows come back as {"feedback_id", "run_id", "thread_id", "user_id", "message_id",
// "rating", "comment", "created_at"}.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

class FeedbackRepository {
 public:
  using Json = nlohmann::json;
  template <class T>
  using Result = linvo::base::Result<T>;

  explicit FeedbackRepository(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

  // Fails with "VALUE_ERROR:rating must be +1 or -1, got N" before touching the database, and
  // with the unique violation when the author already rated the run.
  Result<Json> create(const std::string& run_id, const std::string& thread_id, int rating,
                      const UserArg& user = AUTO, std::optional<std::string> message_id = {},
                      std::optional<std::string> comment = {});
  Result<std::optional<Json>> get(const std::string& feedback_id, const UserArg& user = AUTO);
  Result<std::vector<Json>> list_by_run(const std::string& thread_id, const std::string& run_id,
                                        int limit = 100, const UserArg& user = AUTO);
  Result<std::vector<Json>> list_by_thread(const std::string& thread_id, int limit = 100,
                                           const UserArg& user = AUTO);
  Result<bool> remove(const std::string& feedback_id, const UserArg& user = AUTO);
  // Replaces the author's rating of the run (new rating, comment and time), or creates it.
  Result<Json> upsert(const std::string& run_id, const std::string& thread_id, int rating,
                      const UserArg& user = AUTO, std::optional<std::string> comment = {});
  Result<bool> delete_by_run(const std::string& thread_id, const std::string& run_id,
                             const UserArg& user = AUTO);
  Result<std::map<std::string, Json>> list_by_run_ids(const std::string& thread_id,
                                                      const std::set<std::string>& run_ids,
                                                      const UserArg& user = AUTO);
  // {"run_id", "total", "positive", "negative"} over all authors.
  Result<Json> aggregate_by_run(const std::string& thread_id, const std::string& run_id);

 private:
  std::shared_ptr<const Database> db_;
};

}  // namespace kestrum::runtime
