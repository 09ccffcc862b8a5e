#pragma once
// The data half of our agent-graph runtime: checkpoints, pending writes and the saver contract.
//
// A checkpoint is a JSON object {"v", "id", "ts", "channel_values", "channel_versions",
// "versions_seen"}; its id is a version-6 UUID, so ids of one thread sort in creation order.
// Channel values are stored inline with the checkpoint: a copy of a checkpoint restores its values
// whatever versions it names.
//
// Configurations are the graph runtime's run-configuration objects reduced to what a saver
// reads: {"configurable": {"thread_id", "checkpoint_ns", "checkpoint_id"}}.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::graph {

struct CheckpointTarget;
using Json = nlohmann::json;

// A fresh version-6 UUID (time-ordered, random node), lowercase 8-4-4-4-12.
std::string uuid6();

// The current UTC time as ISO 8601 with microseconds and "+00:00".
std::string checkpoint_timestamp();

// An empty checkpoint with a fresh id and the current time.
Json empty_checkpoint();

// A copy of `checkpoint` with a fresh id and the current time (made in that order).
Json marker_checkpoint(const Json& checkpoint);

struct PendingWrite {
  std::string task_id;
  std::string channel;
  Json value;
};

struct CheckpointTuple {
  Json config;         // names thread_id, checkpoint_ns and checkpoint_id
  Json checkpoint;
  Json metadata;       // object
  Json parent_config;  // null when the checkpoint has no parent
  std::vector<PendingWrite> pending_writes;
};

// Builds {"configurable": {"thread_id", "checkpoint_ns"[, "checkpoint_id"]}}.
Json checkpoint_config(const std::string& thread_id, const std::string& ns = "",
                       const std::optional<std::string>& checkpoint_id = std::nullopt);

// A listed checkpoint as a saver that stores text keeps it: the texts of its checkpoint, its
// metadata and its pending writes' values, unparsed. Texts this saver wrote are its form of them
// (stored_value_text); a file written by another may hold other texts of the same values.
struct StoredCheckpoint {
  struct Write {
    std::string task_id, channel, value;
  };
  std::string id;
  std::optional<std::string> parent_id;
  std::string checkpoint, metadata;
  std::vector<Write> writes;  // in the order list gives them
};

// A slice of a listing, newest first: only checkpoints older than `before` (an id), at most
// `limit` of them. The default is the whole listing.
struct CheckpointListOptions {
  std::optional<std::string> before;
  std::optional<std::size_t> limit;
};

// A put that a saver took in line and stores after the call returned (see hand_over_puts): pending
// until it is stored or has failed, then settled for good.
class PutFence {
 public:
  enum class State { pending, stored, failed };
  State state() const { return state_.load(std::memory_order_acquire); }
  // The saver's, once.
  void settle(bool stored) { state_.store(stored ? State::stored : State::failed, std::memory_order_release); }

 private:
  std::atomic<State> state_{State::pending};
};

// A thread's puts handed over to the saver while this is held (see hand_over_puts).
class PutHandOver {
 public:
  // Waits until every put handed over is stored or has failed.
  virtual ~PutHandOver() = default;
  // The fence of the thread's newest put handed over (null before the first): whatever a caller
  // shows of the steps put so far waits until it is stored, and is never shown when it failed.
  // Puts are stored in their order, so it stands for all of them.
  virtual std::shared_ptr<const PutFence> fence() const = 0;
  // Blocks until every put handed over so far is stored or has failed; the first failure.
  virtual linvo::base::Result<void> wait_stored() = 0;
};

// The saver contract the run worker and the post-run writes rely on. Calls block; the callers
// run them where blocking is allowed.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  // The newest checkpoint of the configuration's thread and namespace, or the one it names.
  virtual linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& config) = 0;
  // The newest checkpoint of the configuration's thread and namespace (a checkpoint_id there is
  // not read), or null when the thread has none, for a caller that only reads it: callers that
  // read the same stored checkpoint, byte for byte, may be handed one tuple parsed once. The
  // tuple is never changed; a caller that needs to change it copies it. By default: get_tuple.
  virtual linvo::base::Result<std::shared_ptr<const CheckpointTuple>> latest_tuple(const Json& config);
  // latest_tuple for a caller that reads the other channels or the metadata of a long state: the
  // value of `channel` in the checkpoint's "channel_values" may be left out. Such a tuple serves
  // reads and put_marker_over_latest, never a put of its checkpoint. By default: latest_tuple.
  virtual linvo::base::Result<std::shared_ptr<const CheckpointTuple>> latest_tuple_leaving_out(
      const Json& config, const std::string& channel);
  // The checkpoints of the thread and namespace, newest first, within `options`.
  virtual linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& config,
                                                                 const CheckpointListOptions& options = {}) = 0;
  // list's checkpoints as stored, for a caller that passes a checkpoint's text on instead of
  // parsing it and writing it again; null where the saver keeps no texts, and list is the road.
  // By default: null.
  virtual linvo::base::Result<std::optional<std::vector<StoredCheckpoint>>> list_stored(
      const Json& config, const CheckpointListOptions& options = {});
  // Stores a checkpoint; the configuration's checkpoint_id (when present) becomes its parent.
  // Returns the configuration that names the stored checkpoint.
  virtual linvo::base::Result<Json> put(const Json& config, const Json& checkpoint,
                                        const Json& metadata, const Json& new_versions) = 0;
  // The same store, for a caller that writes checkpoints of unchanged channel values at most steps
  // of a pass. `values_text` is empty or the text of the checkpoint's "channel_values" in this
  // saver's form: the text it wrote for them at an earlier call, or one a caller assembled from
  // `stored_value_text` pieces where `stores_values_text()`. A saver that stores text writes it in
  // place of the values and leaves there the text it wrote. The caller empties it whenever the
  // values change. `metadata_text`, where not empty, is the text of `metadata` in this saver's
  // form, which such a saver writes in place of the metadata's. By default: `put`.
  virtual linvo::base::Result<Json> put_keeping_values_text(const Json& config, const Json& checkpoint,
                                                            const Json& metadata, const Json& new_versions,
                                                            std::string& values_text,
                                                            const std::string& metadata_text);
  // Whether put_keeping_values_text writes a given text: the text of a value, in that case, is
  // `stored_value_text` of it, and a mapping's or a list's text is its members' or items' texts
  // between the compact separators. By default: no.
  virtual bool stores_values_text() const;
  // After a put of the checkpoint `config` names, its writer hands over the checkpoint's channel
  // values as it put them, unchanged since (the last state of a pass, which would otherwise be
  // dropped): a saver that stores text may read that checkpoint, or a marker over it, back from
  // them instead of parsing its text. By default they are dropped.
  virtual void offer_put_values(const Json& config, Json&& values);
  // Stores pending writes of one task against the checkpoint the configuration names.
  virtual linvo::base::Result<void> put_writes(const Json& config,
                                               const std::vector<PendingWrite>& writes,
                                               const std::string& task_id) = 0;
  // Stores `checkpoint` under `config`, whose checkpoint_id is its parent, then `writes` against
  // it (grouped by task, each task's in their order), only while that parent is still the newest
  // checkpoint of the thread and namespace. Returns the stored checkpoint's configuration, or null
  // when another checkpoint came first and nothing was stored. A saver written from several
  // threads makes the check and the writes one step no other write comes between; by default they
  // are calls one after another, one step only where every writer of the thread is on one thread.
  virtual linvo::base::Result<Json> put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                                    const std::vector<PendingWrite>& writes);
  // put_over_latest of a marker over `latest`, the checkpoint `config` names (as latest_tuple or
  // get_tuple returned it): its checkpoint with a fresh id and time, `metadata`, and its pending
  // writes. By default: `marker_checkpoint` of it through put_over_latest.
  virtual linvo::base::Result<Json> put_marker_over_latest(const Json& config, const CheckpointTuple& latest,
                                                           const Json& metadata);
  // Removes every checkpoint and pending write of the thread.
  virtual linvo::base::Result<void> delete_thread(const std::string& thread_id) = 0;
  // While the returned handle is held, `put` and `put_keeping_values_text` of the thread return as
  // soon as their checkpoint is in line, with the configuration that names it; the saver stores the
  // puts in their order (a thread's run of puts in one transaction, with what else is in line)
  // while the caller goes on. `on_settled` is called, from any thread, each time some of them were
  // stored or failed, until shortly after the handle is gone. Every other call of the thread
  // waits for them first; once one failed, the thread's later puts and writes fail with its error
  // and store nothing. Null where every put is stored before it returns (the default).
  virtual std::unique_ptr<PutHandOver> hand_over_puts(const std::string& thread_id, std::function<void()> on_settled);
  // The version after `current` (integers count up; anything else starts at 1).
  virtual Json get_next_version(const Json& current) const;
};

// checkpoint["channel_values"][key] where both are there, read in place (the values are a thread's
// whole state: `value()` would copy them); null otherwise.
const Json* stored_channel_value(const Json& checkpoint, std::string_view key);

// The text a saver that stores text writes for a value: its compact dump, ill-formed UTF-8 in its
// strings replaced by U+FFFD. A compact dump of a mapping is its keys' and values' dumps between
// "{", ":", "," and "}", of a list its items' dumps between "[", "," and "]".
std::string stored_value_text(const Json& value);

// A member of an object's text: its key's text between the quotes, and its value's text.
struct StoredMember {
  std::string_view key, value;
};

// The members of the object `text` holds, in their order, where `text` is exactly
// stored_value_text of its parse (so that a parse written again gives the same bytes): no space
// outside strings, members in the order of their keys and each key once, only the escapes the
// writer makes, well-formed UTF-8, numbers as the writer writes them. Null otherwise, which says
// nothing of whether the text parses. Keys that hold an escape are not compared here: an object
// with one is answered null too.
std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text);
// The same, and where the member `nested` holds an object, its members in `nested_members`, read
// in the same pass (empty otherwise).
std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text, std::string_view nested,
                                                              std::vector<StoredMember>& nested_members);
// Whether `text`, of any value, is stored_value_text of its parse, as above.
bool is_stored_value_text(std::string_view text);

// Pending writes grouped by task, tasks in the order of their first write, each task's writes in
// their order.
std::vector<std::pair<std::string, std::vector<PendingWrite>>> writes_by_task(const std::vector<PendingWrite>& writes);

// Keeps every checkpoint in memory; for tests and the "memory" database backend.
class MemorySaver final : public Checkpointer {
 public:
  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& config) override;
  linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& config,
                                                         const CheckpointListOptions& options = {}) override;
  linvo::base::Result<Json> put(const Json& config, const Json& checkpoint, const Json& metadata,
                                const Json& new_versions) override;
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                       const std::string& task_id) override;
  linvo::base::Result<Json> put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                            const std::vector<PendingWrite>& writes) override;
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override;

 private:
  struct Stored {
    std::string thread_id, ns, id;
    std::optional<std::string> parent_id;
    Json checkpoint, metadata;
    std::vector<PendingWrite> writes;
  };
  static linvo::base::Result<void> check_checkpoint_id(const Json& checkpoint);
  // Under the savers' lock: stores the checkpoint (replacing one of its id) and returns its
  // configuration and its row.
  std::pair<Json, Stored*> store_locked(const CheckpointTarget& t, const Json& checkpoint, const Json& metadata);
  std::vector<Stored> rows_;  // in insertion order
};

}  // namespace kestrum::graph
