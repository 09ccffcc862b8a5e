/*
 * Rebuilds a conversation so that the calls of an assistant message are followed at once by their
 * results, in the order the calls are gathered. Work runs through repaired: pass_one first gives
 * malformed ids a synthetic value on both sides, then results are queued by id, gather lists the
 * calls, and a list of pieces is assembled and compared with the input. The id pass has to come
 * first, because the queues and the orphan count look only at ids. The two public entry points
 * share repaired and differ only in what they do when it reports no change.
 */
#include "sidecar/kestrum/agents/middlewares/dangling_tool_calls.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace {

// Text of nothing but whitespace counts as missing, so an id of two spaces is treated like an
// absent one.
bool valid_text(const Json& v) {
  return v.is_string() && v.get<std::string>().find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::string safe_name(const Json& name) { return valid_text(name) ? trim(name.get<std::string>()) : "unknown_tool"; }

// The member in place, or null: these run over every message of the conversation at every
// model call, where copies of each message's parts cost more than the checks.
const Json& none() {
  static const Json kNone;
  return kNone;
}
// The reference points into m, so m must outlive it. A missing key and a non-object m give the
// shared null, which lets lookups be chained without checks in between.
const Json& field(const Json& m, const char* key) {
  if (!m.is_object()) return none();
  const auto it = m.find(key);
  return it == m.end() ? none() : *it;
}

Json declared_name(const Json& entry) {
  const Json n = field(entry, "name");
  if (valid_text(n)) return n;
  const Json f = field(entry, "function");
  if (f.is_object() && f.contains("name")) return f["name"];
  return n;
}

// A blank or missing name on either side acts as a wildcard: only two usable names that differ
// rule a pair out.
bool names_can_pair(const Json& a, const Json& b) {
  if (valid_text(a) && valid_text(b)) return trim(a.get<std::string>()) == trim(b.get<std::string>());
  return true;
}

// JSON has no NaN or infinity and dump would write them as null, silently changing an argument, so
// they are searched for at any depth.
bool has_non_finite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& c : v)
      if (has_non_finite(c)) return true;
  return false;
}

bool json_object_text(const Json& v) {
  if (!v.is_string()) return false;
  Json p = Json::parse(v.get<std::string>(), nullptr, false);
  return !p.is_discarded() && p.is_object();
}

std::string safe_args_text(const Json& v) {
  if (v.is_object()) {
    if (has_non_finite(v)) return "{}";
    // dump throws on strings that are not valid UTF-8; such arguments fall back to an empty object
    // instead of failing the model call.
    try {
      return v.dump();
    } catch (...) {
      return "{}";
    }
  }
  // Text that already holds an object is returned byte for byte, so arguments in good order do not
  // count as a change in safe_form.
  if (json_object_text(v)) return v.get<std::string>();
  return "{}";
}

// m.value("type", "") == type without the copy (a type that is no text still throws there).
bool has_type(const Json& m, const char* type) {
  if (!m.is_object()) return false;
  auto it = m.find("type");
  if (it == m.end()) return false;
  if (!it->is_string()) return m.value("type", std::string()) == type;
  return it->get_ref<const std::string&>() == type;
}
bool is_ai(const Json& m) { return has_type(m, "ai"); }
bool is_tool(const Json& m) { return has_type(m, "tool"); }

const Json& list_of(const Json& m, const char* key) {
  static const Json kNoList = Json::array();
  const Json& v = field(m, key);
  return v.is_array() ? v : kNoList;
}
const Json& raw_calls(const Json& m) {
  const Json& calls = field(field(m, "additional_kwargs"), "tool_calls");
  return calls.is_array() ? calls : none();
}

// Raw provider calls stand for the message's calls only when it has neither structured nor
// invalid calls: a provider that reports one unparseable call in both lists would otherwise get
// two results for one id.
bool raw_is_source(const Json& m) {
  return list_of(m, "tool_calls").empty() && list_of(m, "invalid_tool_calls").empty() && raw_calls(m).is_array();
}

// An open claim is a call that was given a synthetic id and still waits for a result with the same
// malformed id.
struct Claim {
  Json former;  // the former id value (null when absent)
  std::string synthetic;
  Json name;
};

// Absent ids are held as null on both sides, so a call without an id matches a result without one,
// while an empty string matches only an empty string.
bool same_former(const Json& a, const Json& b) { return a == b; }

// Gives the list with stable synthetic ids for malformed call ids, or nullopt when none is
// malformed. Entries from i on are still as given while entry i is looked at, so they are read
// from `messages`; the copy is made at the first change.
std::optional<Json> pass_one(const Json& messages) {
  std::optional<Json> out;
  auto writable = [&](std::size_t i) -> Json& {
    if (!out) out = messages;
    return (*out)[i];
  };
  std::vector<Claim> open;
  bool positional = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (is_ai(m)) {
      std::vector<Claim> claims;
      auto fix = [&](Json list, const char* source) -> std::optional<Json> {
        bool touched = false;
        for (std::size_t k = 0; k < list.size(); ++k) {
          Json& e = list[k];
          if (!e.is_object() || valid_text(field(e, "id"))) continue;
          // The id is built from position alone: the first structured call of message 3 gets the
          // prefix plus 3_call_0. The source word keeps entries with the same index in different
          // lists apart, and the same history yields the same ids at each request.
          const std::string syn = std::string(SYNTHETIC_TOOL_CALL_PREFIX) + std::to_string(i) + "_" + source + "_" +
                                  std::to_string(k);
          // The claim has to be recorded before the id is overwritten on the next line, since
          // results are matched by the former value.
          claims.push_back({e.contains("id") ? e["id"] : Json(), syn, declared_name(e)});
          e["id"] = syn;
          touched = true;
        }
        if (!touched) return std::nullopt;
        return list;
      };
      std::optional<Json> copy;  // of m, once one of its lists is fixed
      auto edited = [&]() -> Json& {
        if (!copy) copy = m;
        return *copy;
      };
      if (auto l = fix(list_of(m, "tool_calls"), "call")) edited()["tool_calls"] = *l;
      if (auto l = fix(list_of(m, "invalid_tool_calls"), "invalid")) edited()["invalid_tool_calls"] = *l;
      if (raw_is_source(m))
        if (auto l = fix(raw_calls(m), "raw")) edited()["additional_kwargs"]["tool_calls"] = *l;
      if (copy) writable(i) = std::move(*copy);
      // Claims of an earlier assistant message end here; a malformed result can pair only with the
      // nearest assistant message before it.
      open = claims;
      // Counts the malformed results up to the next assistant message. With as many results as
      // claims, order may settle ties: two calls and two results, all without ids, pair first to
      // first. With two such calls and one result it is unclear which call was answered, so no tie
      // is settled.
      std::size_t malformed = 0;
      for (std::size_t j = i + 1; j < messages.size() && !is_ai(messages[j]); ++j)
        if (is_tool(messages[j]) && !valid_text(field(messages[j], "tool_call_id"))) ++malformed;
      positional = malformed == open.size();
    } else if (is_tool(m) && !valid_text(field(m, "tool_call_id"))) {
      const Json former = m.contains("tool_call_id") ? m["tool_call_id"] : Json();
      std::vector<std::size_t> cands;
      for (std::size_t k = 0; k < open.size(); ++k)
        if (same_former(open[k].former, former) && names_can_pair(open[k].name, field(m, "name"))) cands.push_back(k);
      // An unmatched or ambiguous result keeps its malformed id and is later dropped as an orphan,
      // and the claims left open end up with placeholders.
      if (cands.empty() || (cands.size() > 1 && !positional)) continue;
      writable(i)["tool_call_id"] = open[cands[0]].synthetic;
      // A claim is used up once, so the next result with the same former id moves on to the next
      // call.
      open.erase(open.begin() + static_cast<long>(cands[0]));
    }
  }
  return out;
}

struct Gathered {
  std::string id;
  std::string name;
  bool invalid = false;
  bool invalid_name = false;
  Json error;
};

// The order of this list, structured calls or raw ones and then invalid ones, becomes the order of
// the results behind the message. It runs after pass_one, so mapping entries have a usable id by
// then.
std::vector<Gathered> gather(const Json& m) {
  std::vector<Gathered> out;
  auto id_of = [](const Json& e) { return e.contains("id") && e["id"].is_string() ? e["id"].get<std::string>() : ""; };
  for (const auto& c : list_of(m, "tool_calls")) {
    if (!c.is_object()) {
      mw_log(LogLevel::debug, "DanglingToolCallMiddleware: skipping a tool call that is not a mapping");
      continue;
    }
    out.push_back({id_of(c), safe_name(field(c, "name")), false, !valid_text(field(c, "name")), Json()});
  }
  if (raw_is_source(m))
    for (const auto& c : raw_calls(m)) {
      if (!c.is_object()) continue;
      Json n = field(c, "name");
      if (!valid_text(n) && field(c, "function").is_object()) n = field(c["function"], "name");
      out.push_back({id_of(c), safe_name(n), false, !valid_text(n), Json()});
    }
  for (const auto& c : list_of(m, "invalid_tool_calls")) {
    if (!c.is_object()) continue;
    out.push_back({id_of(c), safe_name(field(c, "name")), true, !valid_text(field(c, "name")), field(c, "error")});
  }
  return out;
}

std::string placeholder_text(const Gathered& g) {
  // A bad name is reported ahead of bad arguments, since a retry under the same name would fail
  // again whatever the arguments.
  if (g.invalid_name)
    return "[Tool call could not be executed because its name was missing or empty. Use one of the available tool "
           "names when retrying.]";
  if (g.invalid) {
    std::string err;
    if (g.error.is_string() && !g.error.get<std::string>().empty())
      err = std::string(linvo::base::utf8_first_chars(g.error.get<std::string>(), 500));
    if (g.name == "write_file") {
      std::string t =
          "[write_file failed before execution: the tool-call arguments were not valid JSON, so no file was written. "
          "This usually happens when a very large Markdown file is sent in one call and its `content` holds unescaped "
          "quotes, inline JSON, backslashes or code fences. Do not retry the same large write_file payload. Give the "
          "content directly as normal assistant text in your next response, and split any later file write into "
          "smaller sections.";
      if (!err.empty()) t += " Parser error: " + err;
      return t + "]";
    }
    if (!err.empty()) return "[Tool call could not be executed because its arguments were invalid: " + err + "]";
    return "[Tool call could not be executed because its arguments were invalid.]";
  }
  return "[Tool call was interrupted and did not return a result.]";
}

// The message with safe names and argument texts, or nullopt when it has them already. Each
// call entry is made safe from its own fields alone, so the copy is made at the first change.
std::optional<Json> safe_form(const Json& m) {
  if (!is_ai(m)) return std::nullopt;
  std::optional<Json> out;
  auto edited = [&]() -> Json& {
    if (!out) out = m;
    return *out;
  };
  if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
    const Json& calls = m["tool_calls"];
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const Json& c = calls[k];
      if (c.is_object() && field(c, "name") != Json(safe_name(field(c, "name"))))
        edited()["tool_calls"][k]["name"] = safe_name(field(c, "name"));
    }
  }
  if (m.contains("invalid_tool_calls") && m["invalid_tool_calls"].is_array()) {
    const Json& calls = m["invalid_tool_calls"];
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const Json& c = calls[k];
      if (!c.is_object()) continue;
      // Arguments end as text here: an object is dumped to a string, and unparseable text such as
      // {bad becomes {}.
      Json n = safe_name(field(c, "name")), a = safe_args_text(field(c, "args"));
      if (field(c, "name") != n || field(c, "args") != a) {
        Json& e = edited()["invalid_tool_calls"][k];
        e["name"] = n;
        e["args"] = a;
      }
    }
  }
  if (raw_calls(m).is_array()) {
    const Json& calls = m["additional_kwargs"]["tool_calls"];
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const Json& c = calls[k];
      if (!c.is_object()) continue;
      if (field(c, "function").is_object()) {
        Json f = c["function"];
        f["name"] = safe_name(declared_name(c).is_null() ? field(f, "name") : field(f, "name"));
        f["arguments"] = safe_args_text(field(c["function"], "arguments"));
        if (f != c["function"]) edited()["additional_kwargs"]["tool_calls"][k]["function"] = f;
      } else if (field(c, "name") != Json(safe_name(field(c, "name")))) {
        edited()["additional_kwargs"]["tool_calls"][k]["name"] = safe_name(field(c, "name"));
      }
    }
  }
  return out;
}

// The repaired list, or nullopt when the history passes as it is; the counts go to `r`. The list
// is assembled first as pieces, each an entry where it stands or a new message, so that a valid
// history (every entry kept in its own place) is never copied.
std::optional<Json> repaired(const Json& messages, DanglingRepair& r) {
  if (!messages.is_array()) return std::nullopt;
  const std::optional<Json> renamed = pass_one(messages);
  const Json& list = renamed ? *renamed : messages;
  // Results are queued by id from the whole list, wherever they stand. A queue rather than one
  // slot lets two calls that share an id take their results in turn; when it runs dry, the second
  // call gets a placeholder.
  std::map<std::string, std::deque<std::size_t>> queued;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (is_tool(list[i])) {
      const Json id = field(list[i], "tool_call_id");
      queued[id.is_string() ? id.get<std::string>() : ""].push_back(i);
    }
  std::set<std::string> ids;
  std::vector<std::vector<Gathered>> per(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (is_ai(list[i])) {
      per[i] = gather(list[i]);
      for (const auto& g : per[i])
        if (!g.id.empty()) ids.insert(g.id);
    }
  struct Piece {
    const Json* kept = nullptr;  // an entry of `list` as it is, else `made`
    Json made;
  };
  std::vector<Piece> pieces;
  pieces.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& m = list[i];
    if (is_tool(m)) {
      const Json id = field(m, "tool_call_id");
      // Tool messages are never kept where they stand; one whose id a call has is put behind that
      // call below. Only ids that no call has count as orphans.
      if (!id.is_string() || !ids.count(id.get<std::string>())) ++r.orphans;
      continue;
    }
    if (auto safe = safe_form(m)) pieces.push_back({nullptr, std::move(*safe)});
    else pieces.push_back({&m, Json()});
    if (!is_ai(m)) continue;
    for (const auto& g : per[i]) {
      if (g.id.empty()) continue;
      auto& q = queued[g.id];
      if (!q.empty()) {
        const Json& res = list[q.front()];
        q.pop_front();
        // When neither call nor result has a usable name, the result takes unknown_tool too, so
        // that both sides agree after safe_form has renamed the call.
        if (g.invalid_name && !valid_text(field(res, "name"))) {
          Json named = res;
          named["name"] = g.name;
          pieces.push_back({nullptr, std::move(named)});
        } else {
          pieces.push_back({&res, Json()});
        }
      } else {
        pieces.push_back({nullptr, graph::tool_message(placeholder_text(g), g.id, g.name, "error")});
        ++r.placeholders;
      }
    }
  }
  // Nothing changed only if each piece is still the very element of messages at the same index,
  // which is tested by address. Equal lengths alone prove little: dropping one orphan and adding
  // one placeholder leaves the count as it was.
  bool in_place = !renamed && pieces.size() == messages.size();
  for (std::size_t k = 0; in_place && k < pieces.size(); ++k) in_place = pieces[k].kept == &messages[k];
  std::optional<Json> out;
  if (!in_place) {
    Json built = Json::array();
    for (auto& p : pieces) built.push_back(p.kept ? *p.kept : std::move(p.made));
    if (renamed || built != messages) out = std::move(built);
  }
  if (r.orphans || r.placeholders)
    mw_log(LogLevel::warning, "DanglingToolCallMiddleware: " + std::to_string(r.orphans) + " orphan(s) dropped, " +
                                  std::to_string(r.placeholders) + " placeholder(s) injected");
  return out;
}

}  // namespace

DanglingRepair repair_tool_pairing(const Json& messages) {
  DanglingRepair r;
  auto out = repaired(messages, r);
  r.changed = out.has_value();
  r.messages = out ? std::move(*out) : messages;
  return r;
}

graph::Task<graph::ModelResponse> DanglingToolCallMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                             graph::ModelHandler next) {
  DanglingRepair counts;
  // A valid history goes on as the request's own list, uncopied.
  if (auto out = repaired(request.messages, counts)) request.messages = std::move(*out);
  co_return co_await next(std::move(request));
}

}  // namespace kestrum::agents::middlewares
