#pragma once
// The checkpoint saver over one SQLite file (the sidecar's "kestrum.db"). Its two tables,
// "checkpoints" and "checkpoint_writes", sit beside the application tables but belong to this
// saver: it creates them when it opens, and the application schema never names them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/write_turn.hpp"

namespace kestrum::graph {

// A connection to the graph's SQLite file, as the saver and the store open it: write-ahead log,
// and a long busy wait, since runs of several threads write to one file; its log is copied back
// into the file in the background (log_checkpoints.hpp).
linvo::base::Result<linvo::base::SqliteConnection> open_graph_connection(const std::string& path);

// The turns this process's writers of one database file take before they write: one waiting for
// another is woken as soon as the other is done, where SQLite's own busy wait would sleep and look
// again (up to 100 ms at a time). Writers of other processes still meet SQLite's lock.
class FileWriteTurns {
 public:
  // The turns of the file at `path`, one object per path while anyone holds it.
  static std::shared_ptr<FileWriteTurns> of(const std::string& path);
  // Held until the write is committed or rolled back; not reentrant.
  HeldWriteTurn take() { return HeldWriteTurn(mu_); }

 private:
  std::mutex mu_;
};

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

  // Writes (puts, pending writes, deletions) are committed in groups: the caller whose write is
  // first in line waits for the file's write turn and then commits in one transaction every write
  // that queued meanwhile, from any thread, on its own connection, in the order they queued. Each
  // caller returns once the transaction that holds its write is committed. When one write of a
  // group fails, the group is rolled back and each of its writes is made again alone, so that
  // only the failing write's caller is told of a failure; a group that cannot begin tells all.

  const std::string& path() const { return path_; }

  // Test seams: the writes waiting in line (the one being committed among them), and the write
  // transactions committed so far.
  std::size_t TEST_queued_writes() const;
  std::uint64_t TEST_commits() const;
  // Runs `hook` in the committing caller after it takes a group from the line and before it
  // commits it; set while no write is under way.
  void TEST_set_before_commit(std::function<void()> hook);
  // The latest checkpoints parsed so far by get_tuple and latest_tuple (the others were served
  // from a kept tuple), and the threads whose parsed latest checkpoint is kept.
  std::uint64_t TEST_latest_parses() const;
  std::size_t TEST_kept_latest() const;
  // Of those, the ones parsed without a channel's value.
  std::uint64_t TEST_lighter_parses() const;
  // The latest checkpoints read back from a writer's handed-over values instead of a parse.
  std::uint64_t TEST_reads_back() const;
  // The markers written from a stored text so far (the others from a copy of the checkpoint).
  std::uint64_t TEST_markers_from_text() const;

  // Reads of a thread's latest checkpoint: every read reads the stored row and its pending writes;
  // when they are byte for byte the ones a kept tuple was parsed from, that tuple serves it (shared
  // by latest_tuple, copied by get_tuple) instead of a parse. latest_tuple keeps what it parses,
  // for a few threads at a time, until this saver's next write of the thread.

  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& config) override;
  linvo::base::Result<std::shared_ptr<const CheckpointTuple>> latest_tuple(const Json& config) override;
  // Parses the stored text without the channel's value where the text is plainly formed (else the
  // whole text), and keeps it as latest_tuple does; a kept whole tuple serves it too.
  linvo::base::Result<std::shared_ptr<const CheckpointTuple>> latest_tuple_leaving_out(
      const Json& config, const std::string& channel) override;
  linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& config,
                                                         const CheckpointListOptions& options = {}) override;
  // The rows list parses, their texts as the file holds them.
  linvo::base::Result<std::optional<std::vector<StoredCheckpoint>>> list_stored(
      const Json& config, const CheckpointListOptions& options = {}) override;
  linvo::base::Result<Json> put(const Json& config, const Json& checkpoint, const Json& metadata,
                                const Json& new_versions) override;
  linvo::base::Result<Json> put_keeping_values_text(const Json& config, const Json& checkpoint, const Json& metadata,
                                                    const Json& new_versions, std::string& values_text,
                                                    const std::string& metadata_text) override;
  bool stores_values_text() const override;
  // Kept for a marker over that put (a run's duration marker): the marker's checkpoint is then
  // kept as its stored text reads back, for the next read of the thread.
  void offer_put_values(const Json& config, Json&& values) override;
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                       const std::string& task_id) override;
  linvo::base::Result<Json> put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                            const std::vector<PendingWrite>& writes) override;
  // A marker over a tuple that latest_tuple kept, parsed from this saver's own put, is written from
  // the stored text (the same bytes as the marker's dump); any other as put_over_latest writes it.
  linvo::base::Result<Json> put_marker_over_latest(const Json& config, const CheckpointTuple& latest,
                                                   const Json& metadata) override;
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override;
  // The handed-over puts are stored by a committer thread of the saver's own, which takes every
  // put in line at once: each thread's puts there become one job of the commit line (so one
  // group's transaction, with the writes of other callers), and a thread whose job failed has its
  // later puts fail unstored.
  std::unique_ptr<PutHandOver> hand_over_puts(const std::string& thread_id, std::function<void()> on_settled) override;

 private:
  struct CommitQueue;
  struct LatestTuples;
  struct HandOvers;
  explicit SqliteSaver(std::string path);
  // Waits for the configuration's thread's handed-over puts; the failure that stopped them.
  linvo::base::Result<void> after_handed_over(const Json& config);
  // This thread's connection to the file.
  linvo::base::Result<linvo::base::SqliteConnection*> connection();
  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple_on(linvo::base::SqliteConnection& conn,
                                                                  const Json& config);
  linvo::base::Result<std::vector<CheckpointTuple>> list_on(linvo::base::SqliteConnection& conn, const Json& config,
                                                            const CheckpointListOptions& options);
  linvo::base::Result<std::vector<StoredCheckpoint>> list_stored_on(linvo::base::SqliteConnection& conn,
                                                                   const Json& config,
                                                                   const CheckpointListOptions& options);
  // `values_text`, `metadata_text`: as put_keeping_values_text's, or null to write the texts anew.
  linvo::base::Result<Json> put_on(linvo::base::SqliteConnection& conn, const Json& config, const Json& checkpoint,
                                   const Json& metadata, std::string* values_text, const std::string* metadata_text);
  linvo::base::Result<void> put_writes_on(linvo::base::SqliteConnection& conn, const Json& config,
                                          const std::vector<PendingWrite>& writes, const std::string& task_id);
  // put_over_latest of `checkpoint`, or where it is null of a marker over `marker_of`.
  linvo::base::Result<Json> put_over_latest_on(linvo::base::SqliteConnection& conn, const Json& config,
                                               const Json* checkpoint, const CheckpointTuple* marker_of,
                                               const Json& metadata, const std::vector<PendingWrite>& writes);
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
  std::shared_ptr<CommitQueue> queue_;
  std::shared_ptr<LatestTuples> latest_;
  std::shared_ptr<HandOvers> hand_overs_;
};

}  // namespace kestrum::graph
