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
  b[6] = static_cast<char>(0x60 | (low >> 8));
  b[7] = static_cast<char>(low & 0xFF);
  thread_local NodeBytes node_bytes;
  node_bytes.take(b.data() + 8, 8);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = linvo::base::to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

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

Json marker_checkpoint(const Json& checkpoint) {
  Json copy = checkpoint;
  copy["id"] = uuid6();
  copy["ts"] = checkpoint_timestamp();
  return copy;
}

Json checkpoint_config(const std::string& thread_id, const std::string& ns,
                       const std::optional<std::string>& checkpoint_id) {
  Json c = {{"thread_id", thread_id}, {"checkpoint_ns", ns}};
  if (checkpoint_id) c["checkpoint_id"] = *checkpoint_id;
  return Json{{"configurable", c}};
}

Result<std::shared_ptr<const CheckpointTuple>> Checkpointer::latest_tuple(const Json& config) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_ASSIGN_OR_RETURN(auto latest, get_tuple(checkpoint_config(t.thread_id, t.ns)));
  if (!latest) return std::shared_ptr<const CheckpointTuple>();
  return std::shared_ptr<const CheckpointTuple>(std::make_shared<CheckpointTuple>(std::move(*latest)));
}

Result<std::shared_ptr<const CheckpointTuple>> Checkpointer::latest_tuple_leaving_out(const Json& config,
                                                                                    const std::string&) {
  return latest_tuple(config);
}

bool Checkpointer::stores_values_text() const { return false; }

Result<std::optional<std::vector<StoredCheckpoint>>> Checkpointer::list_stored(const Json& config,
                                                                               const CheckpointListOptions& options) {
  (void)config;
  (void)options;
  return std::optional<std::vector<StoredCheckpoint>>();
}

void Checkpointer::offer_put_values(const Json&, Json&&) {}

std::unique_ptr<PutHandOver> Checkpointer::hand_over_puts(const std::string&, std::function<void()>) { return nullptr; }

const Json* stored_channel_value(const Json& checkpoint, std::string_view key) {
  if (!checkpoint.is_object()) return nullptr;
  const auto values = checkpoint.find("channel_values");
  if (values == checkpoint.end() || !values->is_object()) return nullptr;
  const auto v = values->find(key);
  return v == values->end() ? nullptr : &*v;
}

std::string stored_value_text(const Json& value) { return linvo::base::dump_replacing_invalid(value); }

namespace {

// A reader of texts that answers where a value's text ends when it is written exactly as the
// compact writer writes that value again, and npos at the first byte where it is not (or where it
// is not JSON at all). It follows the writer: strings keep every byte of well-formed UTF-8 as it
// is and escape only '"', '\\' and the control characters (\b \t \n \f \r, the others \u00xx);
// members come in the order of their keys, each key once; integers are written without a sign
// on zero; other numbers are compared with the writer's own text of them.
class StoredTextReader {
 public:
  explicit StoredTextReader(std::string_view s) : s_(s) {}

  std::size_t value_end(std::size_t i, int depth = 0) const {
    if (i >= s_.size()) return npos;
    switch (s_[i]) {
      case '"':
        return string_end(i, nullptr);
      case '{':
        return object_end(i, depth, nullptr);
      case '[':
        return array_end(i, depth);
      case 't':
        return literal_end(i, "true");
      case 'f':
        return literal_end(i, "false");
      case 'n':
        return literal_end(i, "null");
      default:
        return number_end(i);
    }
  }

  // The object at `i`; its members appended to `members` where that is not null, and the members
  // of its member `nested`, where that is an object, to `nested_members` where that is not null.
  std::size_t object_end(std::size_t i, int depth, std::vector<StoredMember>* members, std::string_view nested = {},
                         std::vector<StoredMember>* nested_members = nullptr) const {
    if (i >= s_.size() || s_[i] != '{' || depth >= kMaxDepth) return npos;
    ++i;
    if (i < s_.size() && s_[i] == '}') return i + 1;
    std::string_view previous;
    for (bool first = true;; first = false) {
      if (i >= s_.size() || s_[i] != '"') return npos;
      bool escaped = false;
      const std::size_t key_end = string_end(i, &escaped);
      if (key_end == npos || escaped) return npos;
      const std::string_view key = s_.substr(i + 1, key_end - i - 2);
      // The writer's objects are ordered by their keys' bytes, as std::string compares them.
      if (!first && !(previous < key)) return npos;
      previous = key;
      if (key_end >= s_.size() || s_[key_end] != ':') return npos;
      const bool inner = nested_members && key == nested && key_end + 1 < s_.size() && s_[key_end + 1] == '{';
      const std::size_t end =
          inner ? object_end(key_end + 1, depth + 1, nested_members) : value_end(key_end + 1, depth + 1);
      if (end == npos || end >= s_.size()) return npos;
      if (members) members->push_back({key, s_.substr(key_end + 1, end - key_end - 1)});
      if (s_[end] == '}') return end + 1;
      if (s_[end] != ',') return npos;
      i = end + 1;
    }
  }

  static constexpr std::size_t npos = std::string_view::npos;

 private:
  static constexpr int kMaxDepth = 512;

  std::size_t array_end(std::size_t i, int depth) const {
    if (depth >= kMaxDepth) return npos;
    ++i;
    if (i < s_.size() && s_[i] == ']') return i + 1;
    while (true) {
      const std::size_t end = value_end(i, depth + 1);
      if (end == npos || end >= s_.size()) return npos;
      if (s_[end] == ']') return end + 1;
      if (s_[end] != ',') return npos;
      i = end + 1;
    }
  }

  std::size_t literal_end(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word ? i + word.size() : npos;
  }

  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
  static bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  // The string whose opening quote is at `i`; `escaped` is set when it holds an escape.
  std::size_t string_end(std::size_t i, bool* escaped) const {
    const std::size_t n = s_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    for (std::size_t j = i + 1; j < n;) {
      const unsigned char c = p[j];
      if (c == '"') return j + 1;
      if (c < 0x20) return npos;  // a raw control character: not JSON
      if (c < 0x80) {
        if (c != '\\') {
          ++j;
          continue;
        }
        if (escaped) *escaped = true;
        if (j + 1 >= n) return npos;
        const char e = static_cast<char>(p[j + 1]);
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          j += 2;
          continue;
        }
        // \u00xx, lower-case, for a control character that has no short escape.
        if (e != 'u' || j + 6 > n || p[j + 2] != '0' || p[j + 3] != '0' || (p[j + 4] != '0' && p[j + 4] != '1') ||
            !hex_lower(static_cast<char>(p[j + 5])))
          return npos;
        const int code = (p[j + 4] - '0') * 16 + (p[j + 5] <= '9' ? p[j + 5] - '0' : p[j + 5] - 'a' + 10);
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return npos;
        j += 6;
        continue;
      }
      // Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
      std::size_t len = 0;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return npos;
      }
      if (j + len > n || p[j + 1] < lo || p[j + 1] > hi) return npos;
      for (std::size_t k = 2; k < len; ++k)
        if (!continuation(p[j + k])) return npos;
      j += len;
    }
    return npos;
  }

  std::size_t number_end(std::size_t i) const {
    const std::size_t n = s_.size();
    std::size_t j = i;
    auto digit = [&](std::size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
    if (j < n && s_[j] == '-') ++j;
    if (!digit(j)) return npos;
    if (s_[j] == '0') {
      ++j;
    } else {
      while (digit(j)) ++j;
    }
    bool integer = true;
    if (j < n && s_[j] == '.') {
      integer = false;
      ++j;
      if (!digit(j)) return npos;
      while (digit(j)) ++j;
    }
    if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
      integer = false;
      ++j;
      if (j < n && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (!digit(j)) return npos;
      while (digit(j)) ++j;
    }
    const std::string_view token = s_.substr(i, j - i);
    const std::size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
    // An integer of up to 18 digits is read and written as itself, but for "-0", which is 0.
    if (integer && digits <= 18) return token == "-0" ? npos : j;
    // Longer integers may pass the integer types, and other numbers are written as the writer
    // rounds them: the writer's own text of the number decides.
    try {
      return Json::parse(token).dump() == token ? j : npos;
    } catch (const std::exception&) {
      return npos;
    }
  }

  std::string_view s_;
};

}  // namespace

std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text) {
  StoredTextReader r(text);
  std::vector<StoredMember> members;
  if (r.object_end(0, 0, &members) != text.size()) return std::nullopt;
  return members;
}

std::optional<std::vector<StoredMember>> stored_object_members(std::string_view text, std::string_view nested,
                                                              std::vector<StoredMember>& nested_members) {
  StoredTextReader r(text);
  std::vector<StoredMember> members;
  nested_members.clear();
  if (r.object_end(0, 0, &members, nested, &nested_members) != text.size()) return std::nullopt;
  return members;
}

bool is_stored_value_text(std::string_view text) { return StoredTextReader(text).value_end(0) == text.size(); }

Result<Json> Checkpointer::put_keeping_values_text(const Json& config, const Json& checkpoint, const Json& metadata,
                                                   const Json& new_versions, std::string& values_text,
                                                   const std::string& metadata_text) {
  (void)values_text;
  (void)metadata_text;
  return put(config, checkpoint, metadata, new_versions);
}

std::vector<std::pair<std::string, std::vector<PendingWrite>>> writes_by_task(const std::vector<PendingWrite>& writes) {
  std::vector<std::pair<std::string, std::vector<PendingWrite>>> groups;
  for (const auto& w : writes) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == w.task_id; });
    if (it == groups.end()) {
      groups.push_back({w.task_id, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(w);
  }
  return groups;
}

Result<Json> Checkpointer::put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                           const std::vector<PendingWrite>& writes) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_ASSIGN_OR_RETURN(auto latest, get_tuple(checkpoint_config(t.thread_id, t.ns)));
  const Json latest_id = latest ? latest->config.value("configurable", Json::object()).value("checkpoint_id", Json())
                                : Json();
  if (!t.checkpoint_id || latest_id != Json(*t.checkpoint_id)) return Json(nullptr);
  LINVO_ASSIGN_OR_RETURN(Json written, put(config, checkpoint, metadata, Json::object()));
  for (const auto& [task, group] : writes_by_task(writes)) LINVO_TRY(put_writes(written, group, task));
  return written;
}

Result<Json> Checkpointer::put_marker_over_latest(const Json& config, const CheckpointTuple& latest,
                                                  const Json& metadata) {
  return put_over_latest(config, marker_checkpoint(latest.checkpoint), metadata, latest.pending_writes);
}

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

Result<std::vector<CheckpointTuple>> MemorySaver::list(const Json& config, const CheckpointListOptions& options) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  std::vector<const Stored*> hits;
  for (const auto& s : rows_)
    if (s.thread_id == t.thread_id && s.ns == t.ns && (!options.before || s.id < *options.before)) hits.push_back(&s);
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
  LINVO_TRY(check_checkpoint_id(checkpoint));
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  return store_locked(t, checkpoint, metadata).first;
}

Result<void> MemorySaver::check_checkpoint_id(const Json& checkpoint) {
  if (!checkpoint.is_object() || !checkpoint.contains("id") || !checkpoint["id"].is_string())
    return linvo::base::make_error("CHECKPOINT_INVALID", "checkpoint has no id");
  return {};
}

std::pair<Json, MemorySaver::Stored*> MemorySaver::store_locked(const CheckpointTarget& t, const Json& checkpoint,
                                                                const Json& metadata) {
  Stored s{t.thread_id, t.ns, checkpoint["id"].get<std::string>(), t.checkpoint_id, checkpoint,
           metadata.is_object() ? metadata : Json::object(), {}};
  std::erase_if(rows_, [&](const Stored& r) {
    return r.thread_id == s.thread_id && r.ns == s.ns && r.id == s.id;
  });
  rows_.push_back(std::move(s));
  return {checkpoint_config(t.thread_id, t.ns, rows_.back().id), &rows_.back()};
}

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
  return linvo::base::make_error("CHECKPOINT_NOT_FOUND", *t.checkpoint_id);
}

// Runs of several graph loops write one memory saver: the check and the inserts are made under one
// hold of its lock, so that no checkpoint stored meanwhile is buried under this one.
Result<Json> MemorySaver::put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                          const std::vector<PendingWrite>& writes) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_TRY(check_checkpoint_id(checkpoint));
  const auto tasks = writes_by_task(writes);
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  const Stored* latest = nullptr;
  for (const auto& s : rows_)
    if (s.thread_id == t.thread_id && s.ns == t.ns && (!latest || s.id > latest->id)) latest = &s;
  if (!latest || !t.checkpoint_id || latest->id != *t.checkpoint_id) return Json(nullptr);
  auto [written, row] = store_locked(t, checkpoint, metadata);
  for (const auto& [task, group] : tasks)
    for (const auto& w : group) row->writes.push_back({task, w.channel, w.value});
  return written;
}

Result<void> MemorySaver::delete_thread(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(memory_saver_mutex());
  std::erase_if(rows_, [&](const Stored& r) { return r.thread_id == thread_id; });
  return {};
}

}  // namespace kestrum::graph
