#include "desktop/src/agent/timeline/snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace linvo::app::agent::timeline {
namespace {

using nlohmann::json;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Parsed {
  json value;
  std::size_t array_at = kNone;  // just after the '[' of "messages"
  std::vector<std::size_t> ends;
  bool repeated_messages = false;  // "messages" came twice: offsets are not trusted
};

base::JsonStatus parse_snapshot(std::string_view text, Parsed& out) {
  base::JsonTextReader r(text);
  if (r.skip_ws() != '{') {
    LINVO_JSON_TRY(r.read_value(out.value));
    return r.end();
  }
  out.value = json::object();
  LINVO_JSON_TRY(r.read_members("a map", [&](const std::string& key) -> base::JsonStatus {
    if (key != "messages" || r.skip_ws() != '[') {
      json v;
      LINVO_JSON_TRY(r.read_value(v));
      out.value[key] = std::move(v);
      return {};
    }
    if (out.array_at != kNone) out.repeated_messages = true;
    json list = json::array();
    std::vector<std::size_t> ends;
    const std::size_t at = r.index() + 1;  // the reader is at the '['
    LINVO_JSON_TRY(r.read_elements("a sequence", [&]() -> base::JsonStatus {
      json e;
      LINVO_JSON_TRY(r.read_value(e));
      list.push_back(std::move(e));
      ends.push_back(r.index());
      return {};
    }));
    out.array_at = at;
    out.ends = std::move(ends);
    out.value[key] = std::move(list);
    return {};
  }));
  return r.end();
}

// Compared block by block with memcmp, which is much faster than a byte loop on long texts.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 4096;
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One read as the memo keeps it: the value read and the reader's state after it.
struct MemoEntry {
  KnownSnapshot snapshot;
  std::size_t array_at = kNone;
  std::vector<std::size_t> ends;
};

// Reads from one snapshot to the next, by the two ids. Bounded by what its entries hold (their
// parsed text, as a tree some times that size, their offsets and keys): past the bound it starts
// again empty, so a long session holds at most that much.
class SnapshotMemo {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  std::shared_ptr<const MemoEntry> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void put(std::string key, std::shared_ptr<const MemoEntry> entry, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (bytes > max_bytes_) return;
    if (bytes_ + bytes > max_bytes_) {
      entries_.clear();
      bytes_ = 0;
    }
    if (entries_.emplace(std::move(key), std::move(entry)).second) bytes_ += bytes;
  }
  void clear(std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    entries_.clear();
    bytes_ = 0;
    max_bytes_ = max_bytes;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const MemoEntry>> entries_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_ = kMaxBytes;
};

SnapshotMemo& snapshot_memo() {
  static SnapshotMemo memo;
  return memo;
}

}  // namespace

base::Result<json> SnapshotReader::read(std::string text) {
  // A reader fed by read_known may not hold the previous text; it then reads this one whole.
  if (!prev_loaded_) prev_array_ = kNone;
  Parsed parsed;
  bool done = false;
  if (prev_array_ != kNone) {
    const std::size_t same = common_prefix(prev_, text);
    if (prev_array_ <= same) {
      // The messages that end inside the shared bytes are the previous snapshot's, unchanged.
      const std::size_t k = static_cast<std::size_t>(
          std::upper_bound(prev_ends_.begin(), prev_ends_.end(), same) - prev_ends_.begin());
      std::size_t rest = k > 0 ? prev_ends_[k - 1] : prev_array_;
      if (k > 0) {
        while (rest < text.size() && is_ws(text[rest])) ++rest;
        if (rest < text.size() && text[rest] == ',') ++rest;
      }
      partial_.assign(text, 0, prev_array_);
      partial_.append(text, rest);
      parsed_bytes_ = partial_.size();
      if (parse_snapshot(partial_, parsed).ok() && !parsed.repeated_messages && parsed.array_at == prev_array_) {
        std::vector<std::size_t> ends(prev_ends_.begin(), prev_ends_.begin() + static_cast<std::ptrdiff_t>(k));
        for (std::size_t e : parsed.ends) ends.push_back(e - prev_array_ + rest);
        prev_ends_ = std::move(ends);
        done = true;
      } else {
        parsed = Parsed{};
      }
    }
  }
  if (!done) {
    parsed_bytes_ = text.size();
    // A snapshot that shares nothing (or an unreadable one) is read whole; its own error text
    // is the reader's, with the position in the stored text.
    if (auto st = parse_snapshot(text, parsed); !st.ok()) {
      prev_array_ = kNone;
      prev_.clear();
      prev_ends_.clear();
      auto whole = base::parse_json(text);
      return base::Error{whole.ok() ? st.text() : whole.error()};
    }
    prev_ends_ = parsed.repeated_messages ? std::vector<std::size_t>{} : parsed.ends;
  }
  prev_array_ = parsed.repeated_messages ? kNone : parsed.array_at;
  prev_ = std::move(text);
  prev_loaded_ = true;
  prev_id_.clear();
  prev_ref_.clear();
  return std::move(parsed.value);
}

base::Result<std::shared_ptr<const KnownSnapshot>> SnapshotReader::read_known(const std::string& id,
                                                                              const std::string& ref, const Load& load) {
  // Without a usable previous snapshot a read depends on the text alone; with one, on both texts.
  // A previous snapshot read without an id cannot name the read.
  const bool alone = prev_array_ == kNone;
  const bool nameable = !id.empty() && (alone || !prev_id_.empty());
  std::string key;
  if (nameable) {
    key = alone ? std::string() : prev_id_;
    key += '\n';
    key += id;
    if (auto hit = snapshot_memo().find(key)) {
      prev_array_ = hit->array_at;
      prev_ends_ = hit->ends;
      prev_.clear();
      prev_loaded_ = false;
      prev_id_ = id;
      prev_ref_ = ref;
      return std::shared_ptr<const KnownSnapshot>(hit, &hit->snapshot);
    }
  }
  if (!alone && !prev_loaded_) {
    LINVO_ASSIGN_OR_RETURN(prev_, load(prev_ref_));
    prev_loaded_ = true;
  }
  LINVO_ASSIGN_OR_RETURN(auto text, load(ref));
  LINVO_ASSIGN_OR_RETURN(auto value, read(std::move(text)));
  prev_id_ = id;
  prev_ref_ = ref;
  KnownSnapshot known{std::move(value), {}};
  std::size_t text_bytes = 0;
  if (known.value.is_object()) {
    if (auto it = known.value.find("messages"); it != known.value.end() && it->is_array()) {
      known.message_texts.reserve(it->size());
      for (const auto& m : *it) {
        known.message_texts.push_back(base::to_json_text(m));
        text_bytes += known.message_texts.back().size() + sizeof(std::string);
      }
    }
  }
  if (!nameable) return std::make_shared<const KnownSnapshot>(std::move(known));
  // A parsed tree takes several times its text: nodes, their strings and the maps' links.
  constexpr std::size_t kTreePerTextByte = 4;
  const std::size_t held = parsed_bytes_ * kTreePerTextByte + text_bytes + prev_ends_.size() * sizeof(std::size_t) +
                           2 * key.size() + sizeof(MemoEntry);
  auto entry = std::make_shared<const MemoEntry>(MemoEntry{std::move(known), prev_array_, prev_ends_});
  snapshot_memo().put(std::move(key), entry, held);
  return std::shared_ptr<const KnownSnapshot>(entry, &entry->snapshot);
}

void SnapshotReader::shed() {
  // Once not loaded the text is empty, but its string may still hold the capacity of one.
  if (!prev_loaded_ || !prev_ref_.empty()) {
    std::string().swap(prev_);
    prev_loaded_ = false;
  }
  std::string().swap(partial_);
}

std::size_t string_heap_bytes(const std::string& s) {
  constexpr std::size_t kAllocation = 16;
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 + kAllocation : 0;
}

std::size_t SnapshotReader::held_bytes() const {
  return string_heap_bytes(prev_) + string_heap_bytes(partial_) + string_heap_bytes(prev_id_) +
         string_heap_bytes(prev_ref_) + prev_ends_.capacity() * sizeof(std::size_t);
}

void TEST_snapshot_memo_clear(std::size_t max_bytes) { snapshot_memo().clear(max_bytes == 0 ? SnapshotMemo::kMaxBytes : max_bytes); }

std::size_t TEST_snapshot_memo_size() { return snapshot_memo().size(); }

}  // namespace linvo::app::agent::timeline
