#pragma once
// Thread metadata: owner, assistant, display name, status and a free metadata object per thread,
// kept in the threads_meta table. Searches filter metadata members through `json_match`, whose
// keys are whitelisted and whose values are always bound, so outside input never changes the SQL.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/kv_store.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;

class ThreadMetaStore {
 public:
  virtual ~ThreadMetaStore() = default;
  // True when calls may come from any thread (each takes a connection of its own thread); else
  // every call is made on the runtime loop.
  virtual bool takes_calls_from_any_thread() const { return false; }
  virtual linvo::base::Result<Json> create(const std::string& thread_id,
                                           std::optional<std::string> assistant_id = {},
                                           const UserArg& user = AUTO,
                                           std::optional<std::string> display_name = {},
                                           const Json& metadata = nullptr) = 0;
  virtual linvo::base::Result<std::optional<Json>> get(const std::string& thread_id,
                                                       const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<std::vector<Json>> search(const Json& metadata = nullptr,
                                                        std::optional<std::string> status = {},
                                                        int limit = 100, int offset = 0,
                                                        const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<void> update_display_name(const std::string& thread_id,
                                                        const std::string& display_name,
                                                        const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<void> update_status(const std::string& thread_id,
                                                  const std::string& status,
                                                  const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<void> update_owner(const std::string& thread_id,
                                                 const std::string& owner_user_id,
                                                 const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<void> update_metadata(const std::string& thread_id, const Json& metadata,
                                                    const UserArg& user = AUTO) = 0;
  virtual linvo::base::Result<bool> check_access(const std::string& thread_id,
                                                 const std::string& user_id,
                                                 bool require_existing = false) = 0;
  virtual linvo::base::Result<void> remove(const std::string& thread_id, const UserArg& user = AUTO) = 0;
};

class ThreadMetaRepository final : public ThreadMetaStore {
 public:
  explicit ThreadMetaRepository(std::shared_ptr<const Database> db) : db_(std::move(db)) {}
  bool takes_calls_from_any_thread() const override { return true; }
  linvo::base::Result<Json> create(const std::string& thread_id,
                                   std::optional<std::string> assistant_id = {},
                                   const UserArg& user = AUTO,
                                   std::optional<std::string> display_name = {},
                                   const Json& metadata = nullptr) override;
  linvo::base::Result<std::optional<Json>> get(const std::string& thread_id,
                                               const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> search(const Json& metadata = nullptr,
                                                std::optional<std::string> status = {}, int limit = 100,
                                                int offset = 0, const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_display_name(const std::string& thread_id,
                                                const std::string& display_name,
                                                const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_status(const std::string& thread_id, const std::string& status,
                                          const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_owner(const std::string& thread_id, const std::string& owner_user_id,
                                         const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_metadata(const std::string& thread_id, const Json& metadata,
                                            const UserArg& user = AUTO) override;
  linvo::base::Result<bool> check_access(const std::string& thread_id, const std::string& user_id,
                                         bool require_existing = false) override;
  linvo::base::Result<void> remove(const std::string& thread_id, const UserArg& user = AUTO) override;

 private:
  linvo::base::Result<void> update_field(const char* method, const char* column,
                                         const std::string& thread_id, const std::string& value,
                                         const UserArg& user);
  std::shared_ptr<const Database> db_;
};

// The records in the graph runtime's key-value store, under the namespace ("threads",): a
// process without a database. Each record also holds "values" ({} at creation).
class MemoryThreadMetaStore final : public ThreadMetaStore {
 public:
  explicit MemoryThreadMetaStore(std::shared_ptr<graph::Store> store) : store_(std::move(store)) {}
  linvo::base::Result<Json> create(const std::string& thread_id, std::optional<std::string> assistant_id = {},
                                   const UserArg& user = AUTO, std::optional<std::string> display_name = {},
                                   const Json& metadata = nullptr) override;
  linvo::base::Result<std::optional<Json>> get(const std::string& thread_id, const UserArg& user = AUTO) override;
  linvo::base::Result<std::vector<Json>> search(const Json& metadata = nullptr,
                                                std::optional<std::string> status = {}, int limit = 100,
                                                int offset = 0, const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_display_name(const std::string& thread_id, const std::string& display_name,
                                                const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_status(const std::string& thread_id, const std::string& status,
                                          const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_owner(const std::string& thread_id, const std::string& owner_user_id,
                                         const UserArg& user = AUTO) override;
  linvo::base::Result<void> update_metadata(const std::string& thread_id, const Json& metadata,
                                            const UserArg& user = AUTO) override;
  linvo::base::Result<bool> check_access(const std::string& thread_id, const std::string& user_id,
                                         bool require_existing = false) override;
  linvo::base::Result<void> remove(const std::string& thread_id, const UserArg& user = AUTO) override;

 private:
  // The stored record when it exists and passes the owner test.
  linvo::base::Result<std::optional<Json>> load(const char* method, const std::string& thread_id,
                                                const UserArg& user);
  linvo::base::Result<void> set_member(const char* method, const std::string& thread_id, const char* member,
                                       const Json& value, const UserArg& user);
  std::shared_ptr<graph::Store> store_;
};

// The SQL repository with a database, else the memory store over `store`; an error with neither.
linvo::base::Result<std::shared_ptr<ThreadMetaStore>> make_thread_store(std::shared_ptr<const Database> db,
                                                                        std::shared_ptr<graph::Store> store = nullptr);

// A metadata filter condition: the SQL text (the key is validated before it is written into it)
// and the values to bind, in order.
struct JsonMatch {
  std::string sql;
  std::vector<Json> params;
};
bool validate_metadata_filter_key(const std::string& key);
bool validate_metadata_filter_value(const Json& value);
// Errors: "VALUE_ERROR:JsonMatch key must match '^[A-Za-z0-9_-]+$'; got: '...'",
// "TYPE_ERROR:JsonMatch int value out of signed 64-bit range ...", "TYPE_ERROR:JsonMatch value
// must be ...". Only the "sqlite" dialect compiles here; others fail as unsupported.
linvo::base::Result<JsonMatch> json_match(const std::string& column, const std::string& key,
                                          const Json& value, const std::string& dialect = "sqlite");

}  // namespace kestrum::runtime
