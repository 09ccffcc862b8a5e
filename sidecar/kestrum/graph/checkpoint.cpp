/*
 * Builds checkpoints with their ids and times, reads stored checkpoint texts without a full parse,
 * gives savers their default behaviour and keeps checkpoints in memory. Time-ordered ids hold it
 * together: in the memory saver, the newest checkpoint of a thread and namespace is the one whose
 * id compares greatest as a string. A configuration carries control from call to call: the
 * checkpoint id it names becomes the parent of what the memory saver puts, and the configuration
 * that put returns names the new row. Pending writes hang on a stored row, so a put has to come
 * before put_writes.
 */
#include "sidecar/kestrum/graph/checkpoint.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_writing_scan.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/graph/checkpoint_target.hpp"

namespace kestrum::graph {

using linvo::base::Result;

namespace {

// The random node bytes of checkpoint ids, drawn from the generator in blocks: every graph step
// makes an id, and one generator call per id was a visible part of a step. Per thread, so that no
// lock is taken; drawn anew in a forked child, which must not repeat its parent's bytes.
class NodeBytes {
 public:
  // Refills when the block has fewer than n bytes left, so at 8 bytes per id one block serves 64
  // ids. The empty first block forces a fill on first use. A request must not exceed kBlock,
  // because a single refill is all that precedes the copy.
  void take(char* out, std::size_t n) {
    if (pid_ != ::getpid() || at_ + n > block_.size()) {
      block_ = linvo::base::random_bytes(kBlock);
      at_ = 0;
      pid_ = ::getpid();
    }
    std::memcpy(out, block_.data() + at_, n);
    at_ += n;
  }

 private:
  static constexpr std::size_t kBlock = 512;
  std::string block_;
  std::size_t at_ = 0;
  pid_t pid_ = 0;
};

}  // namespace

// Packs a 60-bit time with its most significant bits first, so ids compare as strings in the order
// of their times. The lock covers only the tick counter; the random bytes come from a per-thread
// source and need none.
std::string uuid6() {
  // 100-ns intervals since the Gregorian epoch (1582-10-15), as version 1 and 6 UUIDs count.
  constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  static std::mutex mu;
  static std::uint64_t last = 0;
  std::uint64_t ticks;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    ticks = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
            kGregorianOffset;
    // Ids of one process stay strictly increasing, so the newest checkpoint sorts last even
    // when two are written within one clock tick.
    if (ticks <= last) ticks = last + 1;
    last = ticks;
  }
  std::string b(16, '\0');
  const std::uint64_t high = ticks >> 12;  // the 48 most significant of the 60 bits
  for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((high >> (40 - 8 * i)) & 0xFF);
  const std::uint16_t low = static_cast<std::uint16_t>(ticks & 0x0FFF);
  // The version digit 6 sits above the lowest 12 time bits: for low = 0xABC, byte 6 becomes 0x6A
  // and byte 7 becomes 0xBC. The digit is the same in every id, so it does not disturb the sort
  // order.
  b[6] = static_cast<char>(0x60 | (low >> 8));
  b[7] = static_cast<char>(low & 0xFF);
  thread_local NodeBytes node_bytes;
  node_bytes.take(b.data() + 8, 8);
  // Sets the top two bits to the UUID variant 10 and leaves 62 of the 64 random bits.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = linvo::base::to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Splits one clock reading into seconds and microseconds, so both parts belong to the same
// instant. A reading of 1500000 microseconds gives "1970-01-01T00:00:01.500000+00:00"; the fixed
// offset is right because gmtime_r yields UTC.
std::string checkpoint_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(us.count() / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us.count() % 1000000));
  return buf;
}

Json empty_checkpoint() {
  return Json{{"v", 1},
              {"id", uuid6()},
              {"ts", checkpoint_timestamp()},
              {"channel_values", Json::object()},
              {"channel_versions", Json::object()},
              {"versions_seen", Json::object()}};
}

// Keeps the channel values and versions but takes a fresh id, which sorts after every id this
// process made before. Stored, the copy therefore takes over as the newest checkpoint without
// changing the state.
Json marker_checkpoint(const Json& checkpoint) {
  Json copy = checkpoint;
  copy["id"] = uuid6();
  copy["ts"] = checkpoint_timestamp();
  return copy;
}

Json checkpoint_config(const std::string& thread_id, const std::string& ns,
                       const std::optional<std::string>& checkpoint_id) {
  Json c = {{"thread_id", thread_id}, {"checkpoint_ns", ns}};
  // The key is left out, not set to null, when there is no id: a configuration without it asks for
  // the latest checkpoint, one with it for exactly that checkpoint.
  if (checkpoint_id) c["checkpoint_id"] = *checkpoint_id;
  return Json{{"configurable", c}};
}

Result<std::shared_ptr<const CheckpointTuple>> Checkpointer::latest_tuple(const Json& config) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  // The configuration is rebuilt without a checkpoint id, so the newest checkpoint is fetched even
  // when the caller's configuration names an older one.
  LINVO_ASSIGN_OR_RETURN(auto latest, get_tuple(checkpoint_config(t.thread_id, t.ns)));
  // A thread without checkpoints is a success holding a null pointer, so callers have to test the
  // pointer as well as the result.
  if (!latest) return std::shared_ptr<const CheckpointTuple>();
  return std::shared_ptr<const CheckpointTuple>(std::make_shared<CheckpointTuple>(std::move(*latest)));
}

Result<std::shared_ptr<const CheckpointTuple>> Checkpointer::latest_tuple_leaving_out(const Json& config,
                                                                                    const std::string&) {
  // The default leaves nothing out: the second argument is ignored and the caller gets the whole
  // tuple.
  return latest_tuple(config);
}

bool Checkpointer::stores_values_text() const { return false; }

Result<std::optional<std::vector<StoredCheckpoint>>> Checkpointer::list_stored(const Json& config,
                                                                               const CheckpointListOptions& options) {
  (void)config;
  (void)options;
  // An empty optional, not an empty list, so a caller can tell a saver that does not offer this
  // listing from a thread that has no checkpoints.
  return std::optional<std::vector<StoredCheckpoint>>();
}

// The default does not move from the offered value, so it stays intact with the caller.
void Checkpointer::offer_put_values(const Json&, Json&&) {}

std::unique_ptr<PutHandOver> Checkpointer::hand_over_puts(const std::string&, std::function<void()>) { return nullptr; }

// The pointer leads into the given checkpoint and lasts only as long as that stands unchanged. A
// missing channel gives a null pointer, while a channel stored as null gives a valid pointer to a
// JSON null.
const Json* stored_channel_value(const Json& checkpoint, std::string_view key) {
  if (!checkpoint.is_object()) return nullptr;
  const auto values = checkpoint.find("channel_values");
  if (values == checkpoint.end() || !values->is_object()) return nullptr;
  const auto v = values->find(key);
  return v == values->end() ? nullptr : &*v;
}

// The scans below accept text in the form written here, so a change of the writer has to be
// matched in kStoredWriting.
std::string stored_value_text(const Json& value) { return linvo::base::dump_replacing_invalid(value); }

namespace {

// The compact writer's text: what stored_value_text writes. Keys with an escape are not compared
// (a text with one takes the parse); nesting is followed deeper than any state holds.
constexpr linvo::base::JsonWriting kStoredWriting{
    .numbers = linvo::base::JsonWriting::Numbers::dump, .escaped_keys = false, .max_nesting = 512};

void take_members(const std::vector<linvo::base::JsonWrittenMember>& written, std::vector<StoredMember>& out) {
  out.clear();
  out.reserve(written.size());
  for (const auto& m : written) out.push_back({m.key, m.value});
}

}  // namespace

// Returns nothing when the text is not an object in the stored form, which is distinct from an
// empty list of members. The first character must be the brace: even a leading space is refused,
// and the caller then has to parse.
std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text) {
  if (!text.starts_with('{')) return std::nullopt;
  std::vector<linvo::base::JsonWrittenMember> written;
  linvo::base::JsonWritingScan scan;
  scan.members = &written;
  if (!linvo::base::json_writing_scan(text, kStoredWriting, scan) || !scan.object) return std::nullopt;
  std::vector<StoredMember> members;
  take_members(written, members);
  return members;
}

std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text, std::string_view nested,
                                                              std::vector<StoredMember>& nested_members) {
  // Cleared before the first return, so a refused text never leaves members of an earlier call
  // behind.
  nested_members.clear();
  if (!text.starts_with('{')) return std::nullopt;
  std::vector<linvo::base::JsonWrittenMember> written, written_nested;
  linvo::base::JsonWritingScan scan;
  scan.members = &written;
  scan.nested = nested;
  scan.nested_members = &written_nested;
  const bool own = linvo::base::json_writing_scan(text, kStoredWriting, scan) && scan.object;
  // The nested members are handed out before the outer result is judged, so they may be filled
  // even when the function returns nothing. Only the returned optional tells whether the outer
  // object was read.
  take_members(written_nested, nested_members);
  if (!own) return std::nullopt;
  std::vector<StoredMember> members;
  take_members(written, members);
  return members;
}

// Asks the scan for no members and makes no test for a brace, so the text need not be an object.
bool is_stored_value_text(std::string_view text) {
  linvo::base::JsonWritingScan scan;
  return linvo::base::json_writing_scan(text, kStoredWriting, scan);
}

Result<Json> Checkpointer::put_keeping_values_text(const Json& config, const Json& checkpoint, const Json& metadata,
                                                   const Json& new_versions, std::string& values_text,
                                                   const std::string& metadata_text) {
  (void)values_text;
  (void)metadata_text;
  // The default stores through the plain put and leaves values_text as the caller passed it.
  return put(config, checkpoint, metadata, new_versions);
}

// Groups keep the order in which their tasks first appear, and writes keep their order within a
// group: tasks A, B, A give A with the first and third write, then B with the second.
std::vector<std::pair<std::string, std::vector<PendingWrite>>> writes_by_task(const std::vector<PendingWrite>& writes) {
  std::vector<std::pair<std::string, std::vector<PendingWrite>>> groups;
  for (const auto& w : writes) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == w.task_id; });
    if (it == groups.end()) {
      groups.push_back({w.task_id, {}});
      // The iterator is taken anew because push_back may have moved the groups.
      it = groups.end() - 1;
    }
    it->second.push_back(w);
  }
  return groups;
}

// Stores only if the configuration names the thread's current latest checkpoint. Otherwise, and
// also when it names no checkpoint or the thread has none, the result is a successful JSON null
// and nothing is written; callers must tell that apart from an error.
Result<Json> Checkpointer::put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                           const std::vector<PendingWrite>& writes) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_ASSIGN_OR_RETURN(auto latest, get_tuple(checkpoint_config(t.thread_id, t.ns)));
  const Json latest_id = latest ? latest->config.value("configurable", Json::object()).value("checkpoint_id", Json())
                                : Json();
  if (!t.checkpoint_id || latest_id != Json(*t.checkpoint_id)) return Json(nullptr);
  LINVO_ASSIGN_OR_RETURN(Json written, put(config, checkpoint, metadata, Json::object()));
  // The writes go to the configuration that put returned, since the caller's still names the
  // previous checkpoint.
  for (const auto& [task, group] : writes_by_task(writes)) LINVO_TRY(put_writes(written, group, task));
  return written;
}

// The pending writes are carried along because a resumed run starts from the latest checkpoint: an
// interrupt left on the old one would no longer be found there. The configuration must name the
// checkpoint given as latest, or nothing is stored.
Result<Json> Checkpointer::put_marker_over_latest(const Json& config, const CheckpointTuple& latest,
                                                  const Json& metadata) {
  return put_over_latest(config, marker_checkpoint(latest.checkpoint), metadata, latest.pending_writes);
}

// Anything but an integer, such as the null of a channel without a version, starts at 1; an
// integer 4 gives 5.
Json Checkpointer::get_next_version(const Json& current) const {
  if (current.is_number_integer()) return current.get<std::int64_t>() + 1;
  return 1;
}

namespace {

// Runs on several graph loops read and write one saver; one lock serves every memory saver (they
// hold test and memory-backend data, never a hot path of their own).
std::mutex& memory_saver_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<std::optional<CheckpointTuple>> MemorySaver::get_tuple(const Json& config) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  // Points into rows_, so the tuple has to be copied out before the lock is released.
  const Stored* best = nullptr;
  for (const auto& s : rows_) {
    if (s.thread_id != t.thread_id || s.ns != t.ns) continue;
    if (t.checkpoint_id) {
      if (s.id == *t.checkpoint_id) best = &s;
    } else if (!best || s.id > best->id) {
      best = &s;
    }
  }
  if (!best) return std::optional<CheckpointTuple>{};
  CheckpointTuple out{checkpoint_config(best->thread_id, best->ns, best->id), best->checkpoint,
                      best->metadata,
                      best->parent_id ? checkpoint_config(best->thread_id, best->ns, *best->parent_id)
                                      : Json(nullptr),
                      best->writes};
  return std::optional<CheckpointTuple>{std::move(out)};
}

// Uses only the thread and namespace of the configuration; a checkpoint id in it does not narrow
// the list. The `before` bound is exclusive: of ids a, b and c, before c with a limit of 1 gives
// b.
Result<std::vector<CheckpointTuple>> MemorySaver::list(const Json& config, const CheckpointListOptions& options) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  std::vector<const Stored*> hits;
  for (const auto& s : rows_)
    if (s.thread_id == t.thread_id && s.ns == t.ns && (!options.before || s.id < *options.before)) hits.push_back(&s);
  // Sorting comes before the limit, so that the cut drops the oldest checkpoints and not those
  // stored last.
  std::sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->id > b->id; });
  if (options.limit && hits.size() > *options.limit) hits.resize(*options.limit);
  std::vector<CheckpointTuple> out;
  for (auto* s : hits)
    out.push_back({checkpoint_config(s->thread_id, s->ns, s->id), s->checkpoint, s->metadata,
                   s->parent_id ? checkpoint_config(s->thread_id, s->ns, *s->parent_id) : Json(nullptr),
                   s->writes});
  return out;
}

Result<Json> MemorySaver::put(const Json& config, const Json& checkpoint, const Json& metadata,
                              const Json& new_versions) {
  (void)new_versions;  // values are stored inline, so versions need no separate blobs
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  // Must precede store_locked, which reads the id as a string without testing it.
  LINVO_TRY(check_checkpoint_id(checkpoint));
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  return store_locked(t, checkpoint, metadata).first;
}

Result<void> MemorySaver::check_checkpoint_id(const Json& checkpoint) {
  if (!checkpoint.is_object() || !checkpoint.contains("id") || !checkpoint["id"].is_string())
    return linvo::base::make_error("CHECKPOINT_INVALID", "checkpoint has no id");
  return {};
}

// The caller must hold the saver's lock and have checked the id. The checkpoint id in the target
// becomes the new row's parent. The returned row pointer holds only until rows_ is next changed.
std::pair<Json, MemorySaver::Stored*> MemorySaver::store_locked(const CheckpointTarget& t, const Json& checkpoint,
                                                                const Json& metadata) {
  Stored s{t.thread_id, t.ns, checkpoint["id"].get<std::string>(), t.checkpoint_id, checkpoint,
           metadata.is_object() ? metadata : Json::object(), {}};
  // Storing an id again replaces its row, and the pending writes of the old row go with it.
  std::erase_if(rows_, [&](const Stored& r) {
    return r.thread_id == s.thread_id && r.ns == s.ns && r.id == s.id;
  });
  rows_.push_back(std::move(s));
  // The id is read from the stored row because s has been moved from.
  return {checkpoint_config(t.thread_id, t.ns, rows_.back().id), &rows_.back()};
}

// Appends to the writes already on the checkpoint, so the same write put twice is there twice. The
// task_id argument is what gets stored, not the one each write carries.
Result<void> MemorySaver::put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                     const std::string& task_id) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  if (!t.checkpoint_id)
    return linvo::base::make_error("CHECKPOINT_CONFIG", "checkpoint_id is required for writes");
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  for (auto& s : rows_) {
    if (s.thread_id == t.thread_id && s.ns == t.ns && s.id == *t.checkpoint_id) {
      for (const auto& w : writes) s.writes.push_back({task_id, w.channel, w.value});
      return {};
    }
  }
  // Writes are refused, not kept aside, when their checkpoint is not stored.
  return linvo::base::make_error("CHECKPOINT_NOT_FOUND", *t.checkpoint_id);
}

// Runs of several graph loops write one memory saver: the check and the inserts are made under one
// hold of its lock, so that no checkpoint stored meanwhile is buried under this one.
Result<Json> MemorySaver::put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                          const std::vector<PendingWrite>& writes) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_TRY(check_checkpoint_id(checkpoint));
  // Grouped before the lock is taken, as this needs nothing from the saver and would only lengthen
  // the hold.
  const auto tasks = writes_by_task(writes);
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  const Stored* latest = nullptr;
  for (const auto& s : rows_)
    if (s.thread_id == t.thread_id && s.ns == t.ns && (!latest || s.id > latest->id)) latest = &s;
  // The parent test and the search for the latest row share one hold of the lock, so the row found
  // is still the latest when the new one goes in.
  if (!latest || !t.checkpoint_id || latest->id != *t.checkpoint_id) return Json(nullptr);
  // Calls store_locked because put would take the lock a second time. The row pointer stays good
  // through the loop, which adds to the row's writes but not to rows_.
  auto [written, row] = store_locked(t, checkpoint, metadata);
  for (const auto& [task, group] : tasks)
    for (const auto& w : group) row->writes.push_back({task, w.channel, w.value});
  return written;
}

// Removes the thread's rows in every namespace together with their pending writes; an unknown
// thread is a success too.
Result<void> MemorySaver::delete_thread(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  std::erase_if(rows_, [&](const Stored& r) { return r.thread_id == thread_id; });
  return {};
}

}  // namespace kestrum::graph
