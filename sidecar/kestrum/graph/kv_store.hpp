#pragma once
// The long-term key-value store that every thread shares: JSON values under (namespace, key),
// the namespace a path of labels such as ("threads",). Search filters by equality on members of
// the value and returns items in (namespace, key) order. Two providers: process memory, and
// one SQLite file (the sidecar's "kestrum.db", in a table of the store's own, "store").
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace linvo::base {
class SqliteConnection;
}

namespace kestrum::graph {

using Namespace = std::vector<std::string>;

struct StoreItem {
  Namespace ns;
  std::string key;
  nlohmann::json value;
  std::string created_at, updated_at;  // ISO 8601 UTC
};

class Store {
 public:
  virtual ~Store() = default;
  // Creates or replaces; a replaced item keeps its created_at.
  virtual linvo::base::Result<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value) = 0;
  virtual linvo::base::Result<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) = 0;
  virtual linvo::base::Result<void> remove(const Namespace& ns, const std::string& key) = 0;
  // Items whose namespace starts with `prefix` and whose value holds every member of `filter`
  // (an object; null or empty matches all) with an equal value (store_filter_matches).
  virtual linvo::base::Result<std::vector<StoreItem>> search(const Namespace& prefix,
                                                             const nlohmann::json& filter = nullptr,
                                                             int limit = 10, int offset = 0) = 0;
};

class InMemoryStore final : public Store {
 public:
  linvo::base::Result<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value) override;
  linvo::base::Result<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) override;
  linvo::base::Result<void> remove(const Namespace& ns, const std::string& key) override;
  linvo::base::Result<std::vector<StoreItem>> search(const Namespace& prefix, const nlohmann::json& filter = nullptr,
                                                     int limit = 10, int offset = 0) override;

 private:
  std::mutex mu_;
  std::map<std::pair<Namespace, std::string>, StoreItem> items_;
};

class SqliteStore final : public Store {
 public:
  // Lends a connection to the store's file for one call; letting it go gives it back.
  using Connections = std::function<linvo::base::Result<std::shared_ptr<linvo::base::SqliteConnection>>()>;

  // Opens (creating) the file and the store's table; each call opens a connection of its own.
  static linvo::base::Result<SqliteStore> open(const std::string& path);
  // The same in a file whose owner lends its connections (the runtime database, which keeps
  // them per thread for the next call): each call borrows one instead of opening the file.
  static linvo::base::Result<SqliteStore> open(const std::string& path, Connections connections);
  const std::string& path() const { return path_; }

  linvo::base::Result<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value) override;
  linvo::base::Result<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) override;
  linvo::base::Result<void> remove(const Namespace& ns, const std::string& key) override;
  linvo::base::Result<std::vector<StoreItem>> search(const Namespace& prefix, const nlohmann::json& filter = nullptr,
                                                     int limit = 10, int offset = 0) override;

 private:
  SqliteStore(std::string path, Connections connections)
      : path_(std::move(path)), connections_(std::move(connections)) {}
  linvo::base::Result<std::shared_ptr<linvo::base::SqliteConnection>> connection() const;

  std::string path_;
  Connections connections_;  // none: a connection of the store's own per call
};

// True when `value` holds every member of `filter` with an equal value; a non-empty object in
// the filter asks only for its own members.
bool store_filter_matches(const nlohmann::json& value, const nlohmann::json& filter);

}  // namespace kestrum::graph
