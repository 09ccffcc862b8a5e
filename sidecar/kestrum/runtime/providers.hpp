#pragma once
// Opens the graph runtime's two persistence services, the checkpointer and the key-value store,
// from the start-up configuration. Both always take one backend: a legacy `checkpointer`
// section decides alone; otherwise the `database` section (memory, or SQLite in its
// kestrum.db, next to the application tables). PostgreSQL is not part of this build: choosing
// it fails at start with a text that says so, after the same value checks as with it.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/kv_store.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::runtime {

struct CheckpointerSettings {
  std::string type;  // "memory", "sqlite" or "postgres"
  std::optional<std::string> connection_string;
};

struct ProviderSettings {
  std::optional<CheckpointerSettings> checkpointer;  // the legacy section
  std::optional<DatabaseSettings> database;
  std::string base_dir;  // relative SQLite paths are taken against it
};

linvo::base::Result<std::shared_ptr<graph::Checkpointer>> make_checkpointer(const ProviderSettings& s);
// A store in the file of `database` (the runtime database, when the `database` section chose it)
// borrows that database's connections.
linvo::base::Result<std::shared_ptr<graph::Store>> make_store(const ProviderSettings& s,
                                                              std::shared_ptr<Database> database = nullptr);

// ":memory:" and "file:..." unchanged; any other text is a path made absolute against base_dir.
std::string resolve_sqlite_conn_str(const std::string& text, const std::string& base_dir);
// Creates the parent folders of a file path (nothing for ":memory:" and "file:" texts).
linvo::base::Result<void> ensure_sqlite_parent_dir(const std::string& conn_str);

}  // namespace kestrum::runtime
