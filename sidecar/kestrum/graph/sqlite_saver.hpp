#pragma once
// The checkpoint saver over one SQLite file (the sidecar's "kestrum.db"). Its two tables,
// "checkpoints" and "checkpoint_writes", sit beside the application tables but belong to this
// saver: it creates them when it opens, and the application schema never names them.
#include <string>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::graph {

// A connection to the graph's SQLite file, as the saver and the store open it: write-ahead log,
// and a long busy wait, since runs of several threads write to one file.
linvo::base::Result<linvo::base::SqliteConnection> open_graph_connection(const std::string& path);

class SqliteSaver final : public Checkpointer {
 public:
  // Opens (creating) the file and its tables. Each call opens its own connection, so the saver
  // may be used from any one thread at a time.
  static linvo::base::Result<SqliteSaver> open(const std::string& path);

  const std::string& path() const { return path_; }

  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& config) override;
  linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& config,
                                                         const CheckpointListOptions& options = {}) override;
  linvo::base::Result<Json> put(const Json& config, const Json& checkpoint, const Json& metadata,
                                const Json& new_versions) override;
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                       const std::string& task_id) override;
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override;

 private:
  explicit SqliteSaver(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kestrum::graph
