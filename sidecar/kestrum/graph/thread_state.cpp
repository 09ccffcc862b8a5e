#include "sidecar/kestrum/graph/thread_state.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kestrum::graph {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// get<std::string>() throws on other types, so a null status or a numeric id is read as empty text
// instead.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A value without an id yields null, so two such values compare as the same sandbox.
Json sandbox_id(const Json& state) {
  if (state.is_object() && state.contains("sandbox_id")) return state["sandbox_id"];
  return Json();
}

std::string quoted_id(const Json& id) { return id.is_string() ? "'" + id.get<std::string>() + "'" : "None"; }

}  // namespace

// Unknown and empty statuses count as not terminal, so merge_delegations lets them be overwritten
// but does not let them replace a finished entry.
bool is_terminal_delegation_status(const std::string& s) {
  return s == "completed" || s == "failed" || s == "cancelled" || s == "timed_out" || s == "polling_timed_out";
}

// The null checks come first so that ids are compared just between two real values. With equal ids
// the held value is returned whole, and other fields of the written one are not taken over.
Result<Json> merge_sandbox(const Json& current, const Json& written) {
  if (written.is_null()) return current;
  if (current.is_null()) return written;
  if (sandbox_id(current) == sandbox_id(written)) return current;
  return Error("Conflicting sandbox state updates: " + quoted_id(sandbox_id(current)) + " != " +
               quoted_id(sandbox_id(written)));
}

Json merge_artifacts(const Json& current, const Json& written) {
  // A first write is stored as it comes, without the pass that drops repeats below.
  if (current.is_null()) return written.is_array() ? written : Json::array();
  if (written.is_null()) return current;
  Json out = Json::array();
  std::set<std::string> seen;
  // Walking the held list first lets old entries keep their places: [y, z] with [x, y] written
  // gives [y, z, x].
  for (const Json* list : {&current, &written})
    if (list->is_array())
      for (const auto& p : *list) {
        // The serialized text is the key, which lets entries of any JSON type be compared; the
        // string "1" and the number 1 stay distinct because of the quotes.
        const std::string key = p.dump();
        if (seen.insert(key).second) out.push_back(p);
      }
  return out;
}

Json merge_viewed_images(const Json& current, const Json& written) {
  if (current.is_null()) return written.is_object() ? written : Json::object();
  if (written.is_null()) return current;
  // Has to come before the key-by-key merge, where an empty map would change nothing instead of
  // clearing.
  if (written.is_object() && written.empty()) return Json::object();
  Json out = current.is_object() ? current : Json::object();
  if (written.is_object())
    for (auto& [k, v] : written.items()) out[k] = v;
  return out;
}

Json merge_todos(const Json& current, const Json& written) { return written.is_null() ? current : written; }
Json merge_goal(const Json& current, const Json& written) { return written.is_null() ? current : written; }

Json merge_promoted(const Json& current, const Json& written) {
  if (written.is_null() || (written.is_object() && written.empty())) return current;
  auto names_of = [](const Json& v) {
    std::vector<Json> names;
    if (v.is_object() && v.contains("names") && v["names"].is_array())
      for (const auto& n : v["names"]) names.push_back(n);
    return names;
  };
  // The written value has to be an object at this point, because value() throws on other JSON
  // types.
  const Json hash = written.value("catalog_hash", Json());
  std::vector<Json> names;
  // Held names carry over only under the same hash: h1 with [a, b] plus h1 with [b, c] gives [a,
  // b, c], while h2 with [d] leaves just [d]. Two missing hashes are both null and count as equal.
  if (!current.is_null() && current.is_object() && current.value("catalog_hash", Json()) == hash)
    names = names_of(current);
  for (auto& n : names_of(written)) names.push_back(n);
  Json out_names = Json::array();
  std::set<std::string> seen;
  for (const auto& n : names)
    if (seen.insert(n.dump()).second) out_names.push_back(n);
  return Json{{"catalog_hash", hash}, {"names", out_names}};
}

Json merge_delegations(const Json& current, const Json& written) {
  if (written.is_null() || (written.is_array() && written.empty()))
    return current.is_array() ? current : Json::array();
  // held has the latest entry for each id and order has the ids as first seen, so an update
  // changes an entry without moving it. Entries without a text id share the empty key.
  std::map<std::string, Json> held;
  std::vector<std::string> order;
  for (const Json* list : {&current, &written}) {
    if (!list->is_array()) continue;
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      const std::string id = text_or_empty(entry.value("id", Json()));
      auto it = held.find(id);
      if (it == held.end()) {
        held[id] = entry;
        order.push_back(id);
        continue;
      }
      const Json& old = it->second;
      // A late in_progress cannot reopen a completed delegation, but one terminal status may still
      // replace another.
      if (is_terminal_delegation_status(text_or_empty(old.value("status", Json()))) &&
          !is_terminal_delegation_status(text_or_empty(entry.value("status", Json()))))
        continue;
      Json next = entry;
      // The first created_at wins over a later one. The old run_id is copied back just when the
      // new entry has none, and this happens only if the old entry had a created_at.
      if (!text_or_empty(old.value("created_at", Json())).empty()) {
        next["created_at"] = old["created_at"];
        if (text_or_empty(next.value("run_id", Json())).empty() && old.contains("run_id")) next["run_id"] = old["run_id"];
      }
      // old refers to this same map entry, so the move must wait until its fields have been read.
      it->second = std::move(next);
    }
  }
  Json out = Json::array();
  // Drops from the front, where the ids seen earliest stand: 51 ids skip one. Comparing first
  // keeps the unsigned subtraction from wrapping.
  const std::size_t skip = order.size() > DELEGATION_LEDGER_MAX_ENTRIES ? order.size() - DELEGATION_LEDGER_MAX_ENTRIES : 0;
  for (std::size_t i = skip; i < order.size(); ++i) out.push_back(held[order[i]]);
  return out;
}

// Builds a fresh object with four fixed keys, so extra fields such as body fall away and
// merge_skill_context can read path as a string without checking. Input that is no object gives
// blank fields and a loaded_at of 0.
Json normalize_skill_entry(const Json& entry) {
  Json e = entry.is_object() ? entry : Json::object();
  Json out = Json::object();
  const Json name = e.value("name", Json());
  out["name"] = name.is_string() ? name.get<std::string>() : (name.is_null() ? std::string() : name.dump());
  const Json path = e.value("path", Json());
  out["path"] = path.is_string() ? path.get<std::string>() : (path.is_null() ? std::string() : path.dump());
  const Json desc = e.value("description", Json());
  std::string d;
  if (desc.is_string()) {
    // Whitespace is collapsed before the cut, so the limit applies to the cleaned text.
    d = linvo::base::collapse_whitespace(desc.get<std::string>());
    d = std::string(linvo::base::utf8_first_chars(d, SKILL_DESCRIPTION_MAX_CHARS));
  }
  out["description"] = d;
  const Json at = e.value("loaded_at", Json());
  out["loaded_at"] = at.is_number_integer() ? at.get<std::int64_t>() : 0;
  return out;
}

Json merge_skill_context(const Json& current, const Json& written) {
  std::vector<Json> normalized;
  if (current.is_array())
    for (const auto& e : current) normalized.push_back(normalize_skill_entry(e));
  // With nothing written, the held entries come back normalized, but repeats are not folded and
  // the size limit is not applied.
  if (written.is_null() || (written.is_array() && written.empty())) return Json(normalized);
  std::vector<std::string> order;
  std::map<std::string, Json> by_path;
  for (auto& e : normalized) {
    const std::string p = e["path"].get<std::string>();
    // Must be tested before by_path is assigned. A path repeated in the held list keeps its first
    // place but takes its last value.
    if (!by_path.count(p)) order.push_back(p);
    by_path[p] = e;
  }
  if (written.is_array())
    for (const auto& raw : written) {
      Json e = normalize_skill_entry(raw);
      const std::string p = e["path"].get<std::string>();
      // Unlike a delegation, a rewritten skill moves to the end, so the limit below drops the
      // skills that were written longest ago.
      order.erase(std::remove(order.begin(), order.end(), p), order.end());
      order.push_back(p);
      by_path[p] = std::move(e);
    }
  Json out = Json::array();
  const std::size_t skip = order.size() > SKILL_CONTEXT_MAX_ENTRIES ? order.size() - SKILL_CONTEXT_MAX_ENTRIES : 0;
  for (std::size_t i = skip; i < order.size(); ++i) out.push_back(by_path[order[i]]);
  return out;
}

const StateSchema& thread_state_schema() {
  // Built on the first call and shared from then on; C++ runs the initialization of a local static
  // once, even with concurrent callers.
  static const StateSchema schema = [] {
    StateSchema s;
    // thread_data, title, uploaded_files and summary_text get no reducer below, so they are plain
    // channels that take one write per step.
    s.channels = {"messages",       "sandbox",  "thread_data", "title",
                  "artifacts",      "todos",         "goal",     "uploaded_files", "viewed_images",
                  "promoted",       "delegations",   "skill_context", "summary_text"};
    // Wraps merges that return bare Json into the Result-returning shape of a Reducer.
    // merge_sandbox is assigned directly since it already returns a Result.
    auto plain = [](Json (*f)(const Json&, const Json&)) -> Reducer {
      return [f](const Json& c, const Json& w) -> Result<Json> { return f(c, w); };
    };
    s.reducers["messages"] = add_messages;
    // messages is the one channel registered with an in-place form besides its reducer. Both must
    // lead to the same state and the same error, so a change to one needs the matching change to
    // the other.
    s.in_place["messages"] = add_messages_in_place();
    s.reducers["sandbox"] = merge_sandbox;
    s.reducers["artifacts"] = plain(merge_artifacts);
    s.reducers["todos"] = plain(merge_todos);
    s.reducers["goal"] = plain(merge_goal);
    s.reducers["viewed_images"] = plain(merge_viewed_images);
    s.reducers["promoted"] = plain(merge_promoted);
    s.reducers["delegations"] = plain(merge_delegations);
    s.reducers["skill_context"] = plain(merge_skill_context);
    return s;
  }();
  return schema;
}

}  // namespace kestrum::graph
