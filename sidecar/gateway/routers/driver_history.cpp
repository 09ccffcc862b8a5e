// The sidecar's checkpoint history for the desktop's recovery reconciler. Interrupts are read
// from the pending "__interrupt__" writes as well as from tasks: listed checkpoints carry no
// tasks, and a reconciler that looked only at tasks would never see a pending approval.
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/hash.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kHistoryPageMax = 100;

Json interrupt_row(const Json& interrupt) {
  Json id = interrupt.is_object() && interrupt.contains("id") && interrupt["id"].is_string() ? interrupt["id"] : Json("");
  Json value = interrupt.is_object() && interrupt.contains("value") ? interrupt["value"] : interrupt;
  return Json{{"id", id}, {"value", runtime::serialize_lc_object(value)}};
}

}  // namespace

Json serialize_driver_checkpoint(const Json& record) {
  Json interrupts = Json::array();
  std::set<std::string> seen;
  // Adds the interrupt to the checkpoint's list unless its id was seen; true when it was added.
  auto add = [&](const Json& interrupt) -> std::optional<Json> {
    Json row = interrupt_row(interrupt);
    const std::string id = row["id"].get<std::string>();
    if (!id.empty()) {
      if (seen.count(id)) return std::nullopt;
      seen.insert(id);
    }
    interrupts.push_back(row);
    return row;
  };
  Json tasks = Json::array();
  if (record.contains("tasks") && record["tasks"].is_array()) {
    for (const auto& task : record["tasks"]) {
      Json kept = Json::array();
      if (task.contains("interrupts") && task["interrupts"].is_array())
        for (const auto& i : task["interrupts"])
          if (auto row = add(i)) kept.push_back(*row);
      auto text = [&](const char* k) {
        return task.contains(k) && task[k].is_string() ? task[k].get<std::string>() : std::string();
      };
      tasks.push_back(Json{{"id", text("id")}, {"interrupts", kept}, {"name", text("name")}});
    }
  }
  if (record.contains("pending_writes") && record["pending_writes"].is_array()) {
    for (const auto& w : record["pending_writes"]) {
      if (!w.is_array() || w.size() != 3) continue;
      if (w[1] != "__interrupt__") continue;
      if (w[2].is_array()) {
        for (const auto& i : w[2]) add(i);
      } else {
        add(w[2]);
      }
    }
  }
  Json values = Json::object();
  if (record.contains("values") && record["values"].is_object())
    values = record["values"];
  else if (record.contains("checkpoint") && record["checkpoint"].is_object() &&
           record["checkpoint"].contains("channel_values"))
    values = record["checkpoint"]["channel_values"];
  Json checkpoint_id = nullptr;
  if (record.contains("config") && record["config"].is_object()) {
    const Json& c = record["config"];
    if (c.contains("configurable") && c["configurable"].is_object() && c["configurable"].contains("checkpoint_id"))
      checkpoint_id = c["configurable"]["checkpoint_id"];
  }
  return Json{{"checkpoint_id", checkpoint_id},
              {"interrupts", interrupts},
              {"tasks", tasks},
              {"values", runtime::serialize_channel_values_for_api(values)}};
}

Json listed_checkpoint_record(const graph::CheckpointTuple& t) {
  Json writes = Json::array();
  for (const auto& w : t.pending_writes) writes.push_back(Json::array({w.task_id, w.channel, w.value}));
  return Json{{"config", t.config}, {"checkpoint", t.checkpoint}, {"pending_writes", writes}};
}

std::string checkpoint_history_text(const std::vector<graph::CheckpointTuple>& listed) {
  Json rows = Json::array();
  for (const auto& t : listed) rows.push_back(serialize_driver_checkpoint(listed_checkpoint_record(t)));
  return linvo::base::dump_replacing_invalid(rows);
}

namespace {

Json parsed_or_throw(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("CHECKPOINT_CORRUPT: ") + e.what());
  }
}

// The stored checkpoint's "channel_values" text, where it is the text the row's "values" would be
// written as: the writer's own text of them (a parse written again is the same bytes), with no
// runtime channel for the conversion to drop and no "data:" URL for it to strip from a hidden
// message. Null where the conversion must run.
std::optional<std::string_view> values_passed_through(std::string_view checkpoint) {
  std::vector<graph::StoredMember> channels;
  const auto members = graph::stored_object_members(checkpoint, "channel_values", channels);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    if (m.key != "channel_values") continue;
    if (!m.value.starts_with('{')) return std::nullopt;
    for (const auto& c : channels)
      if (c.key.starts_with("__pregel_")) return std::nullopt;
    // A data URL that a hidden message's image block carries is a string that begins with "data:";
    // in the writer's text it stands as that, unescaped. (memmem, not find: find stops at every
    // quote of the text, and a conversation's text is mostly short strings.)
    constexpr std::string_view kDataUrl = "\"data:";
    if (::memmem(m.value.data(), m.value.size(), kDataUrl.data(), kDataUrl.size())) return std::nullopt;
    return m.value;
  }
  return std::nullopt;
}

// What values_passed_through found of one checkpoint's text, as a place in that text, so that it
// can be remembered apart from the text.
struct ValuesCheck {
  bool passes = false;
  std::size_t at = 0, length = 0;
};

ValuesCheck check_values(std::string_view checkpoint) {
  const auto values = values_passed_through(checkpoint);
  if (!values) return {};
  return {true, static_cast<std::size_t>(values->data() - checkpoint.data()), values->size()};
}

// What the check found for the checkpoints the route has served, by checkpoint id. The reconciler
// reads its pages several times a turn, back to the run's first checkpoint, and a checkpoint's
// text is the whole conversation: checked at every read, the same texts were checked again and
// again. A row's text can change under its id (the saver writes INSERT OR REPLACE, and another
// writer of the file may rewrite a row), so an answer is used only for a text of the same length
// and hash, and a text that differs replaces it. Entries hold no text; the least recently used go
// first once their bytes pass the bound, so that an id whose row is gone is let go as newer rows
// are read.
class ValuesCheckMemo {
 public:
  static constexpr std::size_t kBoundBytes = 256 * 1024;

  std::optional<ValuesCheck> find(const std::string& id, std::size_t size, std::uint64_t hash) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->size != size || it->second->hash != hash) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    ++hits_;
    return it->second->check;
  }

  void keep(const std::string& id, std::size_t size, std::uint64_t hash, ValuesCheck check) {
    std::lock_guard<std::mutex> lock(mu_);
    ++checks_;
    if (const auto it = by_id_.find(id); it != by_id_.end()) drop(it->second);
    entries_.push_front(Entry{id, size, hash, check});
    by_id_.emplace(entries_.front().id, entries_.begin());
    bytes_ += entry_bytes(entries_.front());
    while (bytes_ > kBoundBytes && !entries_.empty()) drop(std::prev(entries_.end()));
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    by_id_.clear();
    entries_.clear();
    bytes_ = 0;
    checks_ = hits_ = 0;
  }

  HistoryCheckMemoCounts counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return {entries_.size(), bytes_, kBoundBytes, checks_, hits_};
  }

 private:
  struct Entry {
    std::string id;
    std::size_t size;
    std::uint64_t hash;
    ValuesCheck check;
  };
  using Entries = std::list<Entry>;

  // The entry's list node, its index node (a view of the id, the position, the cached hash and
  // the link) and the id's own bytes where they are not held in the string itself.
  static std::size_t entry_bytes(const Entry& e) {
    constexpr std::size_t kNodes = sizeof(Entry) + 2 * sizeof(void*) + sizeof(std::string_view) +
                                   sizeof(Entries::iterator) + 2 * sizeof(void*) + sizeof(void*);
    return kNodes + (e.id.capacity() > std::string().capacity() ? e.id.capacity() + 1 : 0);
  }

  void drop(Entries::iterator it) {
    bytes_ -= entry_bytes(*it);
    by_id_.erase(it->id);
    entries_.erase(it);
  }

  std::mutex mu_;
  Entries entries_;  // the most recently used first
  std::unordered_map<std::string_view, Entries::iterator> by_id_;  // views of the entries' ids
  std::size_t bytes_ = 0;
  std::uint64_t checks_ = 0, hits_ = 0;
};

ValuesCheckMemo& values_check_memo() {
  static ValuesCheckMemo memo;
  return memo;
}

// The check of `checkpoint`, from the memo where this text of it was checked before.
ValuesCheck remembered_check(const std::string& id, std::string_view checkpoint) {
  ValuesCheckMemo& memo = values_check_memo();
  const std::uint64_t hash = linvo::base::fast_text_hash(checkpoint);
  if (auto found = memo.find(id, checkpoint.size(), hash)) return *found;
  const ValuesCheck check = check_values(checkpoint);
  memo.keep(id, checkpoint.size(), hash, check);
  return check;
}

// The row's record, without its checkpoint: its configuration and its pending writes, of which
// only the interrupt writes are read; the others' texts must still parse, as for a listing.
Json stored_record(const graph::StoredCheckpoint& s) {
  Json writes = Json::array();
  for (const auto& w : s.writes) {
    Json value;
    if (w.channel == "__interrupt__") value = parsed_or_throw(w.value);
    else if (!graph::is_stored_value_text(w.value)) (void)parsed_or_throw(w.value);
    writes.push_back(Json::array({w.task_id, w.channel, std::move(value)}));
  }
  if (!graph::is_stored_value_text(s.metadata)) (void)parsed_or_throw(s.metadata);
  return {{"config", graph::checkpoint_config("", "", s.id)}, {"pending_writes", std::move(writes)}};
}

}  // namespace

std::string checkpoint_history_text(const std::vector<graph::StoredCheckpoint>& stored) {
  // Each row as its own text up to its values, and the stored text of its values where they pass
  // through: the reply is then written once into one buffer of its whole size, where appending
  // checkpoints of 100 KB and more grew it again and again.
  struct Row {
    std::string text;         // the whole row, or where `values` is not empty, the row up to them
    std::string_view values;  // in the stored checkpoint's text
  };
  std::vector<Row> rows;
  rows.reserve(stored.size());
  std::size_t total = 2 + (stored.empty() ? 0 : stored.size() - 1);
  for (const auto& s : stored) {
    Json record = stored_record(s);
    Row& row = rows.emplace_back();
    if (const ValuesCheck check = remembered_check(s.id, s.checkpoint); check.passes) {
      Json head = serialize_driver_checkpoint(record);
      head.erase("values");
      // "values" is the row's last key: its text goes before the closing brace.
      row.text = linvo::base::dump_replacing_invalid(head);
      row.text.pop_back();
      row.text += ",\"values\":";
      row.values = std::string_view(s.checkpoint).substr(check.at, check.length);
      total += row.text.size() + row.values.size() + 1;
      continue;
    }
    record["checkpoint"] = parsed_or_throw(s.checkpoint);
    row.text = linvo::base::dump_replacing_invalid(serialize_driver_checkpoint(record));
    total += row.text.size();
  }
  std::string out;
  out.reserve(total);
  out += '[';
  for (const auto& row : rows) {
    if (out.size() > 1) out += ',';
    out += row.text;
    if (row.values.empty()) continue;
    out += row.values;
    out += '}';
  }
  out += ']';
  return out;
}

std::string TEST_checkpoint_history_text_checking_every_text(const std::vector<graph::StoredCheckpoint>& stored) {
  std::string out = "[";
  for (const auto& s : stored) {
    Json record = stored_record(s);
    if (out.size() > 1) out += ',';
    if (const auto values = values_passed_through(s.checkpoint)) {
      Json row = serialize_driver_checkpoint(record);
      row.erase("values");
      // "values" is the row's last key: its text goes before the closing brace.
      std::string text = linvo::base::dump_replacing_invalid(row);
      text.pop_back();
      out += text;
      out += ",\"values\":";
      out += *values;
      out += '}';
      continue;
    }
    record["checkpoint"] = parsed_or_throw(s.checkpoint);
    out += linvo::base::dump_replacing_invalid(serialize_driver_checkpoint(record));
  }
  out += ']';
  return out;
}

HistoryCheckMemoCounts TEST_history_check_memo() { return values_check_memo().counts(); }
void TEST_forget_history_checks() { values_check_memo().clear(); }

namespace {

asio::awaitable<http::Response> checkpoint_history(http::Request& req, const services::RuntimeAccess& rt) {
  auto cp = rt.checkpointer();
  if (!cp) co_return http::detail_response(503, cp.detail());
  auto ex = rt.executor();
  if (!ex) co_return http::detail_response(503, "Checkpointer not available");
  // Without a query the whole history, as the checkpointer lists it. The reconciler reads it
  // in slices ("limit", and "before" the oldest id it has): each checkpoint carries the whole
  // conversation, so the whole history grows with the square of the turns.
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  graph::CheckpointListOptions slice;
  if (auto limit = q.integer("limit", {.min = 1, .max = kHistoryPageMax})) slice.limit = static_cast<std::size_t>(*limit);
  slice.before = q.text("before");
  if (!issues.empty()) co_return http::validation_response(issues);
  const std::string thread_id = req.path_params.at("thread_id");
  graph::Checkpointer* checkpointer = *cp;
  const Json config = graph::checkpoint_config(thread_id, "");
  // Each row carries the checkpoint's whole state: where the saver keeps its text, that text is
  // passed on instead of being parsed and written again.
  auto stored = co_await on_loop(*ex, [&] { return checkpointer->list_stored(config, slice); });
  if (!stored) throw std::runtime_error(stored.error());  // the framework's generic 500
  if (*stored) co_return http::json_response(200, checkpoint_history_text(**stored));
  auto listed = co_await on_loop(*ex, [&] { return checkpointer->list(config, slice); });
  if (!listed) throw std::runtime_error(listed.error());
  co_return http::json_response(200, checkpoint_history_text(*listed));
}

}  // namespace

http::Handler checkpoint_history_handler(services::RuntimeAccess rt) { return bind_route(rt, checkpoint_history); }

}  // namespace kestrum::gateway::routers
