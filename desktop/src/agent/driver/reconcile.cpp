#include "desktop/src/agent/driver/reconcile.hpp"

#include <cctype>
#include <deque>
#include <set>
#include <unordered_map>
#include <variant>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/turns.hpp"

namespace linvo::app::agent::driver {

namespace {

constexpr std::size_t kEventsPage = 2000;
constexpr std::int64_t kBatchTtlMs = 90'000;

// The value at a path of object keys, or null when one step is missing or not an object.
const nlohmann::json* at_path(const nlohmann::json& v, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* cur = &v;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool nonempty_string(const nlohmann::json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

struct Route {
  std::string_view transport;
  std::string_view rejected;
};

// One GET of the pass: the identity failure is recorded on the cursor before it is returned.
base::Result<DriverReply> pass_get(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                   const std::string& path, std::chrono::seconds timeout, Route route,
                                   bool accept_404 = false) {
  auto req = build_request(d, "GET", path);
  req.timeout = timeout;
  bool identity_failed = false;
  auto reply = send_request(d, req, route.transport, &identity_failed);
  if (!reply) {
    if (identity_failed) {
      if (auto m = ledger_mark_recovery_required(store, ctx.run_attempt_id, "stream_protocol_error"); !m)
        warn("[kestrum] identity rejection could not be recorded for attempt " + ctx.run_attempt_id + ": " +
                    m.error());
    }
    return reply;
  }
  if (accept_404 && reply->status == 404) return reply;
  if (reply->status < 200 || reply->status > 299)
    return base::Error(error_body_detail(reply->body, route.rejected, reply->status));
  return reply;
}

base::Result<nlohmann::json> body_json(const DriverReply& r, std::string_view code) {
  auto v = base::parse_json(r.body);
  if (!v) return base::Error(code, v.error());
  return std::move(*v);
}

std::string run_path(const DriverContext& ctx) { return "/api/threads/" + ctx.thread_id + "/runs/" + ctx.driver_run_id; }

}  // namespace

bool run_status_is_terminal(std::string_view s) {
  return s == "success" || s == "error" || s == "timeout" || s == "interrupted";
}

// ---- permission interrupts ----

base::Result<std::optional<std::string>> checkpoint_anchor_run_id(const nlohmann::json& row) {
  const auto* messages = at_path(row, {"values", "messages"});
  if (!messages) return std::optional<std::string>();
  if (!messages->is_array()) return base::Error("DRIVER_CHECKPOINT_MESSAGES_INVALID");
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const auto* type = at_path(*it, {"type"});
    if (!type || !type->is_string() || *type != "human") continue;
    const auto* run = at_path(*it, {"additional_kwargs", "run_id"});
    if (nonempty_string(run)) return std::optional<std::string>(run->get<std::string>());
  }
  return std::optional<std::string>();
}

base::Result<std::vector<PermissionAction>> permission_requests_parse(const nlohmann::json& row,
                                                                            const nlohmann::json& value) {
  const auto* requests = at_path(value, {"action_requests"});
  if (!requests || !requests->is_array()) return base::Error("PERMISSION_ACTION_REQUESTS_MISSING");
  if (requests->empty()) return base::Error("PERMISSION_ACTION_REQUESTS_EMPTY");
  std::unordered_map<std::string, std::deque<nlohmann::json>> queues;
  for (const auto& r : *requests) {
    const auto* name = at_path(r, {"name"});
    if (!nonempty_string(name)) return base::Error("PERMISSION_ACTION_NAME_MISSING");
    queues[name->get<std::string>()].push_back(r);
  }
  const auto* messages = at_path(row, {"values", "messages"});
  if (!messages || !messages->is_array()) return base::Error("PERMISSION_CHECKPOINT_MESSAGES_MISSING");
  const nlohmann::json* calls = nullptr;
  for (auto it = messages->rbegin(); it != messages->rend() && !calls; ++it) {
    const auto* tc = at_path(*it, {"tool_calls"});
    if (tc && tc->is_array() && !tc->empty()) calls = tc;
  }
  if (!calls) return base::Error("PERMISSION_TOOL_CALLS_MISSING");
  std::vector<PermissionAction> items;
  items.reserve(requests->size());
  for (const auto& call : *calls) {
    const auto* name = at_path(call, {"name"});
    if (!name || !name->is_string()) continue;
    auto q = queues.find(name->get<std::string>());
    if (q == queues.end() || q->second.empty()) continue;
    nlohmann::json request = std::move(q->second.front());
    q->second.pop_front();
    const auto* id = at_path(call, {"id"});
    if (!nonempty_string(id)) return base::Error("PERMISSION_TOOL_CALL_ID_MISSING");
    items.push_back({items.size(), id->get<std::string>(), name->get<std::string>(), std::move(request)});
  }
  if (items.size() != requests->size()) return base::Error("PERMISSION_TOOL_CALL_BINDING_INCOMPLETE");
  return items;
}

base::Result<std::string> permission_interrupt_record(KestrumDriver& d, const RuntimeStore& store,
                                                      const DriverContext& ctx, const nlohmann::json& row,
                                                      std::string_view checkpoint_id,
                                                      const nlohmann::json& interrupt) {
  const auto* id = at_path(interrupt, {"id"});
  if (!nonempty_string(id)) return base::Error("DRIVER_INTERRUPT_ID_MISSING");
  const auto* value = at_path(interrupt, {"value"});
  if (!value) return base::Error("DRIVER_INTERRUPT_VALUE_MISSING");
  const std::string interrupt_id = id->get<std::string>();
  LINVO_ASSIGN_OR_RETURN(auto items, permission_requests_parse(row, *value));
  const std::string batch_id = permission_batch_id(ctx.run_attempt_id, interrupt_id);
  LINVO_TRY(ledger_bind_attempt_checkpoint(store, ctx.run_attempt_id, checkpoint_id, d.driver_version(),
                                           d.harness_digest()));
  DriverEvent ev{"checkpoint:" + std::string(checkpoint_id) + ":interrupt:" + interrupt_id,
                 "permission_batch_requested",
                 {nlohmann::json{{"interrupt_instance_id", interrupt_id}, {"value", *value}}},
                 agent_now_unix_ms()};
  LINVO_TRY(ledger_append_driver_event(store, ctx.execution_id, ctx.run_attempt_id, ctx.driver_run_id, ev,
                                       "CHECKPOINT"));
  PermissionBatchRequest req;
  req.batch_id = batch_id;
  req.execution_id = ctx.execution_id;
  req.run_attempt_id = ctx.run_attempt_id;
  req.interrupt_instance_id = interrupt_id;
  req.checkpoint_id = std::string(checkpoint_id);
  req.actions = std::move(items);
  req.expires_at = agent_now_unix_ms() + kBatchTtlMs;
  LINVO_TRY(ledger_request_permission_batch(store, req));
  return batch_id;
}

// ---- the pass ----

namespace {

base::Result<void> read_journal(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx) {
  std::optional<std::int64_t> highest;
  for (bool first = true;; first = false) {
    std::string path = run_path(ctx) + "/events?limit=" + std::to_string(kEventsPage);
    if (!first && highest) path += "&after_seq=" + std::to_string(*highest);
    LINVO_ASSIGN_OR_RETURN(auto reply, pass_get(d, store, ctx, path, std::chrono::seconds(60),
                                                {"DRIVER_RUN_EVENTS_TRANSPORT", "DRIVER_RUN_EVENTS_REJECTED"}));
    LINVO_ASSIGN_OR_RETURN(auto page, body_json(reply, "DRIVER_RUN_EVENTS_BODY"));
    if (!page.is_array()) return base::Error("DRIVER_RUN_EVENTS_BODY", "invalid type: expected a sequence");
    for (const auto& entry : page) {
      const auto* seq = at_path(entry, {"seq"});
      if (!seq || !(seq->is_number_integer()) ||
          (seq->is_number_unsigned() && seq->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return base::Error("DRIVER_RUN_EVENT_SEQ_MISSING");
      const std::int64_t n = seq->get<std::int64_t>();
      if (!highest || n > *highest) highest = n;
      const auto* caller = at_path(entry, {"metadata", "caller"});
      if (caller && caller->is_string() && caller->get_ref<const std::string&>().starts_with("middleware:")) continue;
      const auto* type = at_path(entry, {"event_type"});
      DriverEvent ev{"journal:" + std::to_string(n), type && type->is_string() ? type->get<std::string>() : "run_event",
                     {entry}, agent_now_unix_ms()};
      LINVO_TRY(ledger_append_driver_event(store, ctx.execution_id, ctx.run_attempt_id, ctx.driver_run_id, ev,
                                           "RUN_STATUS"));
    }
    if (page.size() < kEventsPage) return {};
  }
}

// The history is read newest first in slices of kHistoryPage checkpoints, and only as far as the
// walk needs: to the end of this run's checkpoints (run mode) or to the resume's starting one.
// Every checkpoint carries the whole conversation, so the whole history grows with the square of
// the turns and a long conversation's would pass any reply cap.
constexpr std::size_t kHistoryPage = 4;

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- the history's pages ----
//
// A page holds kHistoryPage checkpoints, each the whole conversation (some 125 KB each at the
// 100th turn), and a pass reads four to six of them. Parsed into trees, the pages took most of a
// pass's CPU, in building the trees and in freeing them, while the walk looks at a few members of
// each row: its id, its anchor (run mode) and its interrupt list. So a page is read once for those
// members alone, every other value checked by the parse's own rules without being kept (the same
// pieces of the reader a parse goes through, so the same texts are refused), and each row's text
// is kept: only a row with interrupts is parsed, when its batches are recorded.

constexpr std::string_view kHistoryBody = "DRIVER_CHECKPOINT_HISTORY_BODY";

bool is_resume_mode(const DriverContext& ctx) { return ctx.checkpoint_id.has_value() && ctx.resume_of.has_value(); }

// A row's "interrupts": missing or not an array, an empty array, or an array with entries.
enum class InterruptList { missing, empty, listed };

// A row the walk takes: what walk_history reads of it.
struct HistoryRow {
  std::string checkpoint_id;
  InterruptList interrupts = InterruptList::missing;
  std::string_view text;               // the page read: the row's text in its page
  std::optional<nlohmann::json> tree;  // the row parsed (the tree road, or once a batch needs it)
};

// What the walk found: whether a row marks the attempt, and the steps to take in order, each a
// row to process or the error at which the walk stops; and the page texts the rows point into (a
// deque, so that a page stays where it is as more are added).
struct HistoryWalk {
  bool exists = false;
  std::vector<std::variant<HistoryRow, base::Error>> steps;
  std::deque<std::string> pages;
};

// The row as a tree: on the page read's road it is parsed from its text (its page was checked
// whole, so this cannot fail but is not assumed).
base::Result<const nlohmann::json*> row_tree(HistoryRow& row) {
  if (!row.tree) {
    auto v = base::parse_json(row.text);
    if (!v) return base::Error(kHistoryBody, v.error());
    row.tree = std::move(*v);
  }
  return &*row.tree;
}

// ---- the tree road: a page parsed whole ----

InterruptList interrupt_list(const nlohmann::json* v) {
  if (!v || !v->is_array()) return InterruptList::missing;
  return v->empty() ? InterruptList::empty : InterruptList::listed;
}

const std::string* row_checkpoint_id(const nlohmann::json& row) {
  const auto* c = at_path(row, {"checkpoint_id"});
  return c && c->is_string() ? &c->get_ref<const std::string&>() : nullptr;
}

base::Result<std::optional<std::string>> row_anchor(const nlohmann::json& row) { return checkpoint_anchor_run_id(row); }

// `checkpoint_id` may point into `row`: it is copied before the row is moved.
HistoryRow take_row(nlohmann::json&& row, const std::string& checkpoint_id) {
  HistoryRow out;
  out.checkpoint_id = checkpoint_id;
  out.interrupts = interrupt_list(at_path(row, {"interrupts"}));
  out.tree = std::move(row);
  return out;
}

base::Result<nlohmann::json::array_t> read_page_tree(const DriverReply& reply) {
  LINVO_ASSIGN_OR_RETURN(auto rows, body_json(reply, kHistoryBody));
  if (!rows.is_array()) return base::Error(kHistoryBody, "invalid type: expected a sequence");
  return std::move(rows.get_ref<nlohmann::json::array_t&>());
}

// ---- the page read: the members the walk uses, every other value checked and dropped ----

using base::JsonStatus;
using base::JsonTextReader;

// What the walk reads of one row.
struct RowDigest {
  std::string_view text;
  std::optional<std::string> checkpoint_id;  // when "checkpoint_id" is a string
  // "values"."messages": absent (or a step on the way is not an object), not an array, or an
  // array, whose newest human message naming a run gave `anchor`.
  enum class Messages { absent, invalid, read } messages = Messages::absent;
  std::optional<std::string> anchor;
  InterruptList interrupts = InterruptList::missing;
};

// An object read through `member`; any other value is checked and dropped (at_path finds nothing
// past a step that is not an object). A key may repeat, and a parsed object keeps its last value:
// so every member handler overwrites whatever it took from an earlier member of the same key.
template <class Member>
JsonStatus read_object_or_skip(JsonTextReader& r, Member&& member) {
  if (r.skip_ws() != '{') return r.check_value();
  return r.read_members("a map", member);
}

// The value as a string when it is one; any other value is checked and dropped and gives none.
JsonStatus read_string_or_none(JsonTextReader& r, std::optional<std::string>& out) {
  out.reset();
  if (r.skip_ws() != '"') return r.check_value();
  std::string s;
  LINVO_JSON_TRY(r.read_string(s));
  out = std::move(s);
  return {};
}

// One message: `anchor` becomes its run id when it is a human message that names a non-empty one
// (read oldest first, the last to do so is the newest, as checkpoint_anchor_run_id finds it).
JsonStatus read_message_anchor(JsonTextReader& r, std::optional<std::string>& anchor) {
  std::optional<std::string> type, run_id;
  LINVO_JSON_TRY(read_object_or_skip(r, [&](const std::string& key) -> JsonStatus {
    if (key == "type") return read_string_or_none(r, type);
    if (key != "additional_kwargs") return r.check_value();
    run_id.reset();
    return read_object_or_skip(r, [&](const std::string& k) -> JsonStatus {
      return k == "run_id" ? read_string_or_none(r, run_id) : r.check_value();
    });
  }));
  if (type == "human" && run_id && !run_id->empty()) anchor = std::move(run_id);
  return {};
}

JsonStatus read_messages(JsonTextReader& r, RowDigest& row) {
  row.anchor.reset();
  if (r.skip_ws() != '[') {
    row.messages = RowDigest::Messages::invalid;
    return r.check_value();
  }
  row.messages = RowDigest::Messages::read;
  return r.read_elements("a sequence", [&] { return read_message_anchor(r, row.anchor); });
}

// Whether the value the reader is at is an array, and an empty one (it is not consumed).
InterruptList interrupt_list_at(JsonTextReader& r) {
  if (r.skip_ws() != '[') return InterruptList::missing;
  const std::string_view rest = r.source().substr(r.index() + 1);
  const std::size_t next = rest.find_first_not_of(" \t\n\r");
  return next != std::string_view::npos && rest[next] == ']' ? InterruptList::empty : InterruptList::listed;
}

JsonStatus read_row(JsonTextReader& r, bool want_anchor, RowDigest& row) {
  r.skip_ws();
  const std::size_t start = r.index();
  LINVO_JSON_TRY(read_object_or_skip(r, [&](const std::string& key) -> JsonStatus {
    if (key == "checkpoint_id") return read_string_or_none(r, row.checkpoint_id);
    if (key == "interrupts") {
      row.interrupts = interrupt_list_at(r);
      return r.check_value();
    }
    if (key != "values" || !want_anchor) return r.check_value();
    row.messages = RowDigest::Messages::absent;
    row.anchor.reset();
    return read_object_or_skip(r, [&](const std::string& k) -> JsonStatus {
      return k == "messages" ? read_messages(r, row) : r.check_value();
    });
  }));
  row.text = r.source().substr(start, r.index() - start);
  return {};
}

// The rows of one page; the page's text moves into the walk, which the rows' texts point into.
// `want_anchor`: run mode, where the walk takes its rows by their anchors.
base::Result<std::vector<RowDigest>> read_page_rows(DriverReply&& reply, HistoryWalk& walk, bool want_anchor) {
  const std::string_view body = walk.pages.emplace_back(std::move(reply.body));
  JsonTextReader r(body);
  std::vector<RowDigest> rows;
  JsonStatus read;
  if (r.skip_ws() == '[') {
    read = r.read_elements("a sequence", [&] {
      RowDigest row;
      LINVO_JSON_TRY(read_row(r, want_anchor, row));
      rows.push_back(std::move(row));
      return JsonStatus();
    });
    if (read.ok()) read = r.end();
    if (read.ok()) return rows;
  }
  // A page refused, or not an array: the parse's own check names what is wrong, so that the text
  // is the one a parse gives whatever the reading above met first.
  if (auto checked = base::check_json(body); !checked.ok()) return base::Error(kHistoryBody, checked.text());
  if (read.ok()) return base::Error(kHistoryBody, "invalid type: expected a sequence");
  return base::Error(kHistoryBody, read.text());  // not reached: both reads refuse the same texts
}

const std::string* row_checkpoint_id(const RowDigest& row) {
  return row.checkpoint_id ? &*row.checkpoint_id : nullptr;
}

base::Result<std::optional<std::string>> row_anchor(const RowDigest& row) {
  if (row.messages == RowDigest::Messages::invalid) return base::Error("DRIVER_CHECKPOINT_MESSAGES_INVALID");
  return row.anchor;
}

HistoryRow take_row(RowDigest&& row, const std::string& checkpoint_id) {
  HistoryRow out;
  out.checkpoint_id = checkpoint_id;
  out.interrupts = row.interrupts;
  out.text = row.text;
  return out;
}

// ---- the walk ----

// `read_page(DriverReply&&, HistoryWalk&)` gives a page's rows; row_checkpoint_id, row_anchor and
// take_row read them.
template <class ReadPage>
base::Result<HistoryWalk> scan_history(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                       ReadPage&& read_page) {
  const bool resume_mode = is_resume_mode(ctx);
  const std::string base_path = "/linvo/driver/threads/" + ctx.thread_id + "/checkpoint-history?limit=" +
                                std::to_string(kHistoryPage);
  HistoryWalk walk;
  bool begun = false;    // run mode: this run's rows have begun
  bool stopped = false;  // the walk's end is reached
  std::optional<std::string> before;
  while (!stopped) {
    const std::string path = before ? base_path + "&before=" + query_escape(*before) : base_path;
    LINVO_ASSIGN_OR_RETURN(auto reply, pass_get(d, store, ctx, path, std::chrono::seconds(30),
                                                {"DRIVER_CHECKPOINT_HISTORY_TRANSPORT",
                                                 "DRIVER_CHECKPOINT_HISTORY_REJECTED"}));
    const std::size_t pages_before = walk.pages.size();
    LINVO_ASSIGN_OR_RETURN(auto rows, read_page(std::move(reply), walk));
    bool took = false;  // a step points into this page's text
    // Once the walk has met an error it takes no further step; the scan goes on only to learn
    // whether the attempt's row exists.
    auto failed = [&] { return !walk.steps.empty() && std::holds_alternative<base::Error>(walk.steps.back()); };
    // The next slice starts below this one's last row, taken before the rows are moved into steps.
    const std::string* last = rows.empty() ? nullptr : row_checkpoint_id(rows.back());
    std::optional<std::string> next_before;
    if (last && !last->empty()) next_before = *last;
    for (auto& row : rows) {
      const std::string* c = row_checkpoint_id(row);
      const bool id_ok = c && !c->empty();
      if (resume_mode) {
        if (c && *c == *ctx.checkpoint_id) {
          walk.exists = true;
          stopped = true;
          break;
        }
        if (failed()) continue;
        if (!id_ok) walk.steps.emplace_back(base::Error("DRIVER_CHECKPOINT_ID_MISSING"));
        else {
          walk.steps.emplace_back(take_row(std::move(row), *c));
          took = true;
        }
        continue;
      }
      auto anchor = row_anchor(row);
      const bool mine = anchor && *anchor && **anchor == ctx.driver_run_id;
      if (mine) walk.exists = true;
      if (failed()) {
        if (walk.exists) stopped = true;
        if (stopped) break;
        continue;
      }
      if (!id_ok) {
        walk.steps.emplace_back(base::Error("DRIVER_CHECKPOINT_ID_MISSING"));
      } else if (!anchor) {
        walk.steps.emplace_back(std::move(anchor).take_error());
      } else if (mine) {
        begun = true;
        walk.steps.emplace_back(take_row(std::move(row), *c));
        took = true;
      } else if (begun) {
        stopped = true;
        break;
      }
      if (failed() && walk.exists) {
        stopped = true;
        break;
      }
    }
    // A page no step points into is let go: a walk that reads far back (a run whose rows it does
    // not find) would otherwise hold every page of the history.
    if (!took && walk.pages.size() > pages_before) walk.pages.pop_back();
    if (stopped || rows.size() < kHistoryPage) break;
    if (!next_before) break;  // no cursor to read on from: the history ends here for the walk
    before = std::move(next_before);
  }
  return walk;
}

// The page read, or the road before it that parsed every page whole (kept for tests and benches
// to compare with).
enum class HistoryRoad { page_read, tree };

base::Result<HistoryWalk> scan_history(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                       HistoryRoad road) {
  if (road == HistoryRoad::tree)
    return scan_history(d, store, ctx, [](DriverReply&& reply, HistoryWalk&) { return read_page_tree(reply); });
  const bool want_anchor = !is_resume_mode(ctx);
  return scan_history(d, store, ctx, [want_anchor](DriverReply&& reply, HistoryWalk& walk) {
    return read_page_rows(std::move(reply), walk, want_anchor);
  });
}

// The distinct batches of this pass's interrupts; none when the history holds no row of the
// attempt and the run has ended (it then converges with zero batches).
base::Result<std::set<std::string>> walk_history(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                                 const std::string& status, HistoryRoad road) {
  LINVO_ASSIGN_OR_RETURN(auto walk, scan_history(d, store, ctx, road));
  std::set<std::string> batches;
  if (!walk.exists) {
    if (run_status_is_terminal(status)) {
      warn("[kestrum] checkpoint anchor missing for terminal run " + ctx.driver_run_id + " (status=" + status +
                  "); converging attempt " + ctx.run_attempt_id + " with zero permission batches");
      return batches;
    }
    return base::Error(is_resume_mode(ctx) ? "DRIVER_RESUME_CHECKPOINT_MISSING_FROM_HISTORY"
                                           : "DRIVER_RUN_CHECKPOINT_MISSING_FROM_HISTORY");
  }
  // After a run that paused for approval the sidecar writes one more checkpoint (the run's
  // durations) and carries the pending interrupt onto it, so the same interrupt is listed under
  // two checkpoints. It is one pause: it is recorded once, at the newest checkpoint that holds it
  // (the thread's latest, where the resume starts; the walk reads newest first), and an attempt is
  // bound to one checkpoint.
  std::set<std::string> interrupts_seen;
  for (auto& step : walk.steps) {
    if (auto* e = std::get_if<base::Error>(&step)) return std::move(*e);
    auto& row = std::get<HistoryRow>(step);
    if (row.interrupts == InterruptList::missing) return base::Error("DRIVER_CHECKPOINT_INTERRUPTS_MISSING");
    if (row.interrupts == InterruptList::empty) continue;
    LINVO_ASSIGN_OR_RETURN(const nlohmann::json* tree, row_tree(row));
    const auto* interrupts = at_path(*tree, {"interrupts"});
    if (!interrupts || !interrupts->is_array()) return base::Error("DRIVER_CHECKPOINT_INTERRUPTS_MISSING");
    for (const auto& interrupt : *interrupts) {
      const auto* interrupt_id = at_path(interrupt, {"id"});
      if (nonempty_string(interrupt_id) && !interrupts_seen.insert(interrupt_id->get<std::string>()).second) continue;
      LINVO_ASSIGN_OR_RETURN(auto batch,
                             permission_interrupt_record(d, store, ctx, *tree, row.checkpoint_id, interrupt));
      batches.insert(std::move(batch));
    }
  }
  return batches;
}

base::Result<std::optional<ReconcileOutcome>> reconcile_run(KestrumDriver& d, const RuntimeStore& store,
                                                            const DriverContext& ctx, HistoryRoad road) {
  LINVO_ASSIGN_OR_RETURN(auto reply, pass_get(d, store, ctx, run_path(ctx), std::chrono::seconds(30),
                                              {"DRIVER_RUN_STATUS_TRANSPORT", "DRIVER_RUN_STATUS_REJECTED"}, true));
  if (reply.status == 404) return std::optional<ReconcileOutcome>();
  LINVO_ASSIGN_OR_RETURN(auto record, body_json(reply, "DRIVER_RUN_STATUS_BODY"));
  const auto* st = at_path(record, {"status"});
  if (!st || !st->is_string()) return base::Error("DRIVER_RUN_STATUS_MISSING");
  const std::string status = st->get<std::string>();
  LINVO_TRY(ledger_mark_recovery_required(store, ctx.run_attempt_id, status));
  LINVO_TRY(read_journal(d, store, ctx));
  LINVO_ASSIGN_OR_RETURN(auto batches, walk_history(d, store, ctx, status, road));
  LINVO_TRY(ledger_complete_event_recovery(store, ctx.run_attempt_id, status));
  LINVO_ASSIGN_OR_RETURN(auto stored_batches, ledger_count_attempt_batches(store, ctx.run_attempt_id));
  if (stored_batches == 0) LINVO_TRY(record_terminal_status(store, ctx, status));
  return std::optional<ReconcileOutcome>(ReconcileOutcome{status, batches.size()});
}

}  // namespace

base::Result<std::optional<ReconcileOutcome>> reconcile_run(KestrumDriver& d, const RuntimeStore& store,
                                                                   const DriverContext& ctx) {
  return reconcile_run(d, store, ctx, HistoryRoad::page_read);
}

base::Result<std::optional<ReconcileOutcome>> TEST_reconcile_run_tree(KestrumDriver& d, const RuntimeStore& store,
                                                                      const DriverContext& ctx) {
  return reconcile_run(d, store, ctx, HistoryRoad::tree);
}

base::Result<TEST_HistoryWalk> TEST_scan_history(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                                 bool tree) {
  LINVO_ASSIGN_OR_RETURN(auto walk, scan_history(d, store, ctx, tree ? HistoryRoad::tree : HistoryRoad::page_read));
  TEST_HistoryWalk out;
  out.exists = walk.exists;
  for (auto& step : walk.steps) {
    TEST_HistoryStep s;
    if (auto* e = std::get_if<base::Error>(&step)) {
      s.error = e->text();
    } else {
      auto& row = std::get<HistoryRow>(step);
      s.checkpoint_id = row.checkpoint_id;
      s.interrupts = row.interrupts == InterruptList::missing ? "missing"
                     : row.interrupts == InterruptList::empty ? "empty"
                                                              : "listed";
      LINVO_ASSIGN_OR_RETURN(const nlohmann::json* t, row_tree(row));
      s.row = *t;
    }
    out.steps.push_back(std::move(s));
  }
  return out;
}

base::Result<void> record_terminal_status(const RuntimeStore& store, const DriverContext& ctx,
                                                 std::string_view status) {
  if (!run_status_is_terminal(status)) return {};
  DriverEvent ev{"run-status:" + std::string(status), "run_terminal", {nlohmann::json{{"status", status}}},
                 agent_now_unix_ms()};
  LINVO_TRY(ledger_append_driver_event(store, ctx.execution_id, ctx.run_attempt_id, ctx.driver_run_id, ev,
                                       "RUN_STATUS"));
  if (status == "interrupted") {
    auto c = ledger_cancel_execution(store, ctx.execution_id, CloudCancelOutcomes{});
    if (c) return {};
    if (!c.code().ends_with("_CONFLICT")) return std::move(c).take_error();
    warn("[kestrum] interrupted run " + ctx.driver_run_id + " already converged elsewhere: " + c.error());
    return {};
  }
  const bool succeeded = status == "success";
  auto f = ledger_finish_run(store, ctx.run_attempt_id, succeeded);
  if (f || !f.is("RUN_ATTEMPT_FINISH_CONFLICT")) return f;
  // A pass repeated over an attempt that already ended the same way has nothing left to do.
  auto state = ledger_attempt_recovery_state(store, ctx.run_attempt_id);
  if (state && state->state == (succeeded ? AttemptState::Completed : AttemptState::Failed)) return {};
  return f;
}

}  // namespace linvo::app::agent::driver
