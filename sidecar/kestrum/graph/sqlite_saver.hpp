#pragma once
// The checkpoint saver over one SQLite file (the sidecar's "kestrum.db"). Its two tables,
// "checkpoints" and "checkpoint_writes", sit beside the application tables but belong to this
// saver: it creates them when it opens, and the application schema never names them.
#include <memory>
#include <string>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::graph {

// A connection to the graph's SQLite file, as the saver and the store open it: write-ahead log,
// and a long busy wait, since runs of several threads write to one file.
linvo::base::Result<linvo::base::SqliteConnection> open_graph_connection(const std::string& path);

class SqliteSaver final : public Checkpointer {
 public:
  // Opens (creating) the file and its tables. Each thread that uses the saver gets a connection
  // of its own, opened at its first call and kept for the later ones (a checkpoint is written at
  // every step of a run); it is closed when the thread ends, or at its next call after the saver
  // is gone or after one of its calls failed.
  static linvo::base::Result<SqliteSaver> open(const std::string& path);

  SqliteSaver(const SqliteSaver&) = default;
  SqliteSaver(SqliteSaver&&) = default;
  SqliteSaver& operator=(const SqliteSaver&) = default;
  SqliteSaver& operator=(SqliteSaver&&) = default;
  // The last copy to go closes this thread's connection at once (other threads' at their next call).
  ~SqliteSaver() override;

  const std::string& path() const { return path_; }

  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& config) override;
  linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& config,
                                                         const CheckpointListOptions& options = {}) override;
  linvo::base::Result<Json> put(const Json& config, const Json& checkpoint, const Json& metadata,
                                const Json& new_versions) override;
  linvo::base::Result<Json> put_keeping_values_text(const Json& config, const Json& checkpoint, const Json& metadata,
                                                    const Json& new_versions, std::string& values_text) override;
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                       const std::string& task_id) override;
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override;

 private:
  explicit SqliteSaver(std::string path) : path_(std::move(path)), identity_(std::make_shared<char>()) {}
  // This thread's connection to the file.
  linvo::base::Result<linvo::base::SqliteConnection*> connection();
  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple_on(linvo::base::SqliteConnection& conn,
                                                                  const Json& config);
  linvo::base::Result<std::vector<CheckpointTuple>> list_on(linvo::base::SqliteConnection& conn, const Json& config,
                                                            const CheckpointListOptions& options);
  // `values_text`: as put_keeping_values_text's, or null to write the values' text anew.
  linvo::base::Result<Json> put_on(linvo::base::SqliteConnection& conn, const Json& config, const Json& checkpoint,
                                   const Json& metadata, std::string* values_text);
  linvo::base::Result<void> put_writes_on(linvo::base::SqliteConnection& conn, const Json& config,
                                          const std::vector<PendingWrite>& writes, const std::string& task_id);
  linvo::base::Result<void> delete_thread_on(linvo::base::SqliteConnection& conn, const std::string& thread_id);
  // After a failed call: the thread's connection is opened anew at its next call.
  void drop_connection();
  template <class T>
  linvo::base::Result<T> kept(linvo::base::Result<T> r) {
    if (!r) drop_connection();
    return r;
  }

  std::string path_;
  // Names this saver in each thread's connections; they outlive it until they notice.
  std::shared_ptr<char> identity_;
};

}  // namespace kestrum::graph
