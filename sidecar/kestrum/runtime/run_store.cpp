/*
 * Keeps runs as JSON objects in memory, and holds the conflict texts and the token totals that the
 * SQL store uses too. rows_ maps a run id to its object and by_thread_ maps a thread to its run
 * ids in the order they were added. Thread queries join the two in thread_rows, so put,
 * create_run_atomic and delete_run have to keep both maps in step. The methods take no lock, so a
 * call that changes the store must not overlap with another call.
 */
#include "sidecar/kestrum/runtime/run_store.hpp"

#include <algorithm>

#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

std::string active_run_conflict_text(const std::string& thread_id) {
  return "CONFLICT:Thread " + thread_id + " already has an active run";
}
std::string foreign_active_run_conflict_text(const std::string& thread_id) {
  return "CONFLICT:Thread " + thread_id + " already has an active run owned by another worker";
}

namespace {

// The memory store's default is no owner filter; AUTO reaches it only from callers written for
// the SQL store and means the same there in single-user use.
std::optional<std::string> filter_of(const UserArg& user) {
  // Only an explicit string filters, and that includes an empty one; any other form of the
  // argument means no filter.
  if (auto* s = std::get_if<std::string>(&user)) return *s;
  return std::nullopt;
}

// A row without a user_id is read as null, and null matches no user text, so such rows show up
// only in unfiltered calls.
bool user_matches(const Json& row, const std::optional<std::string>& user) {
  if (!user) return true;
  return row.value("user_id", Json(nullptr)) == Json(*user);
}

// A missing or unknown status counts as not active.
bool is_active(std::optional<RunStatus> s) { return s && is_active_status(*s); }


// Copies usage into a row. zero_missing decides what an absent count does: a completion passes
// true and sets it to 0, progress passes false and keeps the old figure. Absent texts and a null
// per-model table leave the row alone in both cases.
void apply_usage(Json& row, const RunUsage& u, bool zero_missing) {
  auto put_int = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) row[key] = *v;
    else if (zero_missing) row[key] = 0;
  };
  put_int("total_input_tokens", u.total_input_tokens);
  put_int("total_output_tokens", u.total_output_tokens);
  put_int("total_tokens", u.total_tokens);
  put_int("llm_call_count", u.llm_call_count);
  put_int("lead_agent_tokens", u.lead_agent_tokens);
  put_int("subagent_tokens", u.subagent_tokens);
  put_int("middleware_tokens", u.middleware_tokens);
  if (!u.token_usage_by_model.is_null()) row["token_usage_by_model"] = u.token_usage_by_model;
  put_int("message_count", u.message_count);
  if (u.last_ai_message) row["last_ai_message"] = *u.last_ai_message;
  if (u.first_human_message) row["first_human_message"] = *u.first_human_message;
}

// A key that is missing, null or not an integer counts as 0, so rows that never had usage written
// can be summed like the rest.
std::int64_t int_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Gives nullopt when the status is missing, is not a string or names no known status, so callers
// can compare the result directly without a separate check.
std::optional<RunStatus> stored_run_status(const Json& row) {
  auto it = row.find("status");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return run_status_from_text(it->get_ref<const std::string&>());
}

// Sums the rows it is given without looking at their status; choosing which runs count is up to
// the caller. A row whose usage is {"a": {"total_tokens": 5}, "b": {"total_tokens": 3}} adds 5
// tokens to a and 3 to b, and one run to each, so the runs over all models can exceed total_runs.
Json aggregate_token_rows(const std::vector<Json>& rows) {
  std::int64_t total = 0, in = 0, out = 0, lead = 0, sub = 0, mw = 0;
  Json by_model = Json::object();
  for (const auto& r : rows) {
    total += int_of(r, "total_tokens");
    in += int_of(r, "total_input_tokens");
    out += int_of(r, "total_output_tokens");
    lead += int_of(r, "lead_agent_tokens");
    sub += int_of(r, "subagent_tokens");
    mw += int_of(r, "middleware_tokens");
    const Json usage = r.value("token_usage_by_model", Json::object());
    auto add = [&](const std::string& model, std::int64_t tokens) {
      Json& b = by_model[model];
      // Indexing an unknown model creates a null entry, which needs its zeros before the sums
      // below can read it.
      if (b.is_null()) b = {{"tokens", 0}, {"runs", 0}};
      b["tokens"] = b["tokens"].get<std::int64_t>() + tokens;
      b["runs"] = b["runs"].get<std::int64_t>() + 1;
    };
    if (usage.is_object() && !usage.empty()) {
      for (auto& [model, bucket] : usage.items())
        add(model, bucket.is_object() ? int_of(bucket, "total_tokens") : 0);
    } else {
      // Without a per-model table the row's whole total goes to its model_name, or to "unknown"
      // when that is missing or empty.
      const Json m = r.value("model_name", Json(nullptr));
      add(m.is_string() && !m.get<std::string>().empty() ? m.get<std::string>() : "unknown",
          int_of(r, "total_tokens"));
    }
  }
  // The overall totals come from the row's own counts and by_model from the per-model tables, so
  // the two need not add up to the same figure.
  return Json{{"total_tokens", total},
              {"total_input_tokens", in},
              {"total_output_tokens", out},
              {"total_runs", static_cast<std::int64_t>(rows.size())},
              {"by_model", by_model},
              {"by_caller", {{"lead_agent", lead}, {"subagent", sub}, {"middleware", mw}}}};
}

// Returns pointers into rows_, in the order the runs were added. They stay valid while other rows
// are inserted, but not once their own row is erased. An id without a row is skipped.
std::vector<Json*> MemoryRunStore::thread_rows(const std::string& thread_id) {
  std::vector<Json*> out;
  auto it = by_thread_.find(thread_id);
  if (it == by_thread_.end()) return out;
  for (const auto& id : it->second) {
    auto r = rows_.find(id);
    if (r != rows_.end()) out.push_back(&r->second);
  }
  return out;
}

// Builds the whole object anew, so a second put for the same id replaces everything in it,
// including counts and message texts that the new object doesn't carry.
Result<void> MemoryRunStore::put(const RunPut& p) {
  const std::string now = now_iso();
  Json row = {{"run_id", p.run_id},
              {"thread_id", p.thread_id},
              {"assistant_id", text_or_null(p.assistant_id)},
              {"user_id", text_or_null(filter_of(p.user_id))},
              {"model_name", text_or_null(p.model_name)},
              {"status", to_text(p.status)},
              {"multitask_strategy", p.multitask_strategy},
              {"metadata", p.metadata.is_null() ? Json::object() : p.metadata},
              {"kwargs", p.kwargs.is_null() ? Json::object() : p.kwargs},
              {"error", text_or_null(p.error)},
              {"stop_reason", text_or_null(p.stop_reason)},
              {"created_at", p.created_at ? *p.created_at : now},
              {"updated_at", now},
              {"owner_worker_id", text_or_null(p.owner_worker_id)},
              {"lease_expires_at", text_or_null(p.lease_expires_at)}};
  // Must run before the row is stored: afterwards the id would be found every time and never be
  // listed under its thread. The test also keeps a repeated put from listing the id twice.
  if (!rows_.count(p.run_id)) by_thread_[p.thread_id].push_back(p.run_id);
  rows_[p.run_id] = std::move(row);
  return {};
}

Result<std::optional<Json>> MemoryRunStore::get(const std::string& run_id, const UserArg& user) {
  auto it = rows_.find(run_id);
  // Another user's run gives the same empty result as a missing one.
  if (it == rows_.end() || !user_matches(it->second, filter_of(user))) return std::optional<Json>{};
  return std::optional<Json>{it->second};
}

Result<std::vector<Json>> MemoryRunStore::list_by_thread(const std::string& thread_id,
                                                         const UserArg& user, int limit) {
  std::vector<Json> out;
  for (Json* r : thread_rows(thread_id))
    if (user_matches(*r, filter_of(user))) out.push_back(*r);
  // Newest first. The times are compared as text, which gives the right order as long as they
  // share one format. The stable sort keeps runs of the same time in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a.value("created_at", "") > b.value("created_at", "");
  });
  // A negative limit counts as 0 and gives an empty list. The cut comes after the sort, so it is
  // the oldest runs that drop out.
  if (static_cast<int>(out.size()) > std::max(limit, 0)) out.resize(std::max(limit, 0));
  return out;
}

Result<std::set<std::string>> MemoryRunStore::list_successful_regenerate_sources(
    const std::string& thread_id, const UserArg& user) {
  std::set<std::string> out;
  for (Json* r : thread_rows(thread_id)) {
    // An unreadable status gives nullopt, which differs from success, so such a row is skipped as
    // well.
    if (stored_run_status(*r) != RunStatus::success || !user_matches(*r, filter_of(user))) continue;
    const Json md = r->value("metadata", Json::object());
    // The type is checked before the text is read, because get<std::string> throws on a number or
    // null.
    if (md.is_object() && md.contains("regenerate_from_run_id") &&
        md["regenerate_from_run_id"].is_string() &&
        !md["regenerate_from_run_id"].get<std::string>().empty())
      out.insert(md["regenerate_from_run_id"].get<std::string>());
  }
  return out;
}

Result<std::map<std::string, Json>> MemoryRunStore::get_many_by_thread(
    const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user) {
  std::map<std::string, Json> out;
  // Walks the thread's rows instead of the requested ids, so an id from another thread never gets
  // into the result.
  for (Json* r : thread_rows(thread_id)) {
    const std::string id = (*r)["run_id"].get<std::string>();
    if (run_ids.count(id) && user_matches(*r, filter_of(user))) out[id] = *r;
  }
  return out;
}

Result<std::optional<bool>> MemoryRunStore::update_status(const std::string& run_id,
                                                          RunStatus status,
                                                          const std::optional<std::string>& error,
                                                          const std::optional<std::string>& stop_reason) {
  auto it = rows_.find(run_id);
  if (it == rows_.end()) return std::optional<bool>{false};
  const auto cur = stored_run_status(it->second);
  // Interrupted is not an active status, but it may still be changed here; success, error and
  // timeout are final for this method, as is a status that can't be read.
  if (!is_active(cur) && cur != RunStatus::interrupted) return std::optional<bool>{false};
  it->second["status"] = to_text(status);
  if (error) it->second["error"] = *error;
  if (stop_reason) it->second["stop_reason"] = *stop_reason;
  it->second["updated_at"] = now_iso();
  return std::optional<bool>{true};
}

Result<void> MemoryRunStore::delete_run(const std::string& run_id) {
  auto it = rows_.find(run_id);
  if (it == rows_.end()) return {};
  // Copied before the erase, which destroys the row that holds it; the thread id is still needed
  // to find the list below.
  const std::string thread = it->second["thread_id"].get<std::string>();
  rows_.erase(it);
  auto& ids = by_thread_[thread];
  std::erase(ids, run_id);
  // Drops the list with its last run, so by_thread_ doesn't collect empty entries for threads that
  // have no runs left.
  if (ids.empty()) by_thread_.erase(thread);
  return {};
}

// An unknown run is no error, and an absent name is stored as null.
Result<void> MemoryRunStore::update_model_name(const std::string& run_id,
                                               const std::optional<std::string>& model_name) {
  auto it = rows_.find(run_id);
  if (it == rows_.end()) return {};
  it->second["model_name"] = text_or_null(model_name);
  it->second["updated_at"] = now_iso();
  return {};
}

Result<std::optional<bool>> MemoryRunStore::update_run_completion(const std::string& run_id,
                                                                  const RunCompletion& c) {
  auto it = rows_.find(run_id);
  if (it == rows_.end()) return std::optional<bool>{false};
  it->second["status"] = to_text(c.status);
  // Passing true sets absent counts to 0, so a completion replaces all earlier progress figures.
  // The current status isn't tested, so a finished run can be completed again.
  apply_usage(it->second, c.usage, true);
  if (c.error) it->second["error"] = *c.error;
  it->second["updated_at"] = now_iso();
  return std::optional<bool>{true};
}

Result<void> MemoryRunStore::update_run_progress(const std::string& run_id, const RunUsage& p) {
  auto it = rows_.find(run_id);
  // A progress report for a run that is missing or not running is ignored without an error, which
  // keeps late reports from changing final totals.
  if (it == rows_.end() || stored_run_status(it->second) != RunStatus::running) return {};
  apply_usage(it->second, p, false);
  it->second["updated_at"] = now_iso();
  return {};
}

namespace {
// Shared by list_pending and list_inflight, which differ only in include_running. `before` is
// inclusive, defaults to the current time and is compared with created_at as text.
std::vector<Json> rows_with_status(const std::unordered_map<std::string, Json>& rows,
                                   const std::optional<std::string>& before, bool include_running) {
  const std::string ref = before ? *before : now_iso();
  std::vector<Json> out;
  for (const auto& [id, r] : rows) {
    const auto s = stored_run_status(r);
    if (!(s == RunStatus::pending || (include_running && s == RunStatus::running))) continue;
    if (r.value("created_at", "") <= ref) out.push_back(r);
  }
  // An unordered map has no useful order of its own, so oldest first has to be made here.
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a.value("created_at", "") < b.value("created_at", "");
  });
  return out;
}
}  // namespace

Result<std::vector<Json>> MemoryRunStore::list_pending(const std::optional<std::string>& before) {
  return rows_with_status(rows_, before, false);
}

Result<std::vector<Json>> MemoryRunStore::list_inflight(const std::optional<std::string>& before) {
  return rows_with_status(rows_, before, true);
}

Result<Json> MemoryRunStore::aggregate_tokens_by_thread(const std::string& thread_id,
                                                        bool include_active) {
  std::vector<Json> counted;
  for (Json* r : thread_rows(thread_id)) {
    const auto s = stored_run_status(*r);
    // The same choice of statuses as in the SQL store: pending, timeout and interrupted runs don't
    // count.
    if (s == RunStatus::success || s == RunStatus::error || (include_active && s == RunStatus::running))
      counted.push_back(*r);
  }
  return aggregate_token_rows(counted);
}

Result<bool> MemoryRunStore::update_lease(const std::string& run_id,
                                          const std::string& owner_worker_id,
                                          const std::string& lease_expires_at) {
  auto it = rows_.find(run_id);
  if (it == rows_.end() || !is_active(stored_run_status(it->second))) return false;
  const Json owner = it->second.value("owner_worker_id", Json(nullptr));
  // A run without an owner is taken over by the caller along with the lease, while one owned by
  // another worker is refused.
  if (!owner.is_null() && owner != Json(owner_worker_id)) return false;
  it->second["owner_worker_id"] = owner_worker_id;
  it->second["lease_expires_at"] = lease_expires_at;
  it->second["updated_at"] = now_iso();
  return true;
}

namespace {
std::optional<std::string> lease_of(const Json& row) {
  const Json l = row.value("lease_expires_at", Json(nullptr));
  return l.is_string() ? std::optional<std::string>(l.get<std::string>()) : std::nullopt;
}
}  // namespace

Result<bool> MemoryRunStore::claim_for_takeover(const std::string& run_id, double grace_seconds,
                                                const std::string& error) {
  auto it = rows_.find(run_id);
  if (it == rows_.end() || !is_active(stored_run_status(it->second))) return false;
  // A run whose lease still holds is left alone. The status was tested before this, so a run that
  // was already claimed and set to error can't be claimed again.
  if (!is_lease_expired(lease_of(it->second), grace_seconds)) return false;
  it->second["status"] = to_text(RunStatus::error);
  it->second["error"] = error;
  it->second["updated_at"] = now_iso();
  return true;
}

Result<std::vector<Json>> MemoryRunStore::list_inflight_with_expired_lease(
    const std::optional<std::string>& before, double grace_seconds) {
  const TimePoint now = utc_now();
  const auto ref = before ? parse_iso(*before) : std::optional<TimePoint>(now);
  // A lease that ended after this moment is still respected: a grace of 10 becomes 10,000,000
  // microseconds, so one that ran out 5 seconds ago is not listed.
  const TimePoint cutoff =
      now - std::chrono::microseconds{static_cast<long long>(grace_seconds * 1e6)};
  std::vector<Json> out;
  for (const auto& [id, r] : rows_) {
    if (!is_active(stored_run_status(r))) continue;
    const auto created = parse_iso(r.value("created_at", ""));
    // Here times are compared as points in time and not as text, so a row whose created_at can't
    // be parsed is left out.
    if (!created || (ref && *created > *ref)) continue;
    const auto lease = lease_of(r);
    const auto lt = lease ? parse_iso(*lease) : std::nullopt;
    // A missing lease, or one that can't be parsed, counts as expired.
    if (!lt || *lt < cutoff) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a.value("created_at", "") < b.value("created_at", "");
  });
  return out;
}

// "reject" refuses the request when the thread has an active run. "interrupt" and "rollback" are
// handled alike: active runs are marked interrupted and returned in `claimed`, unless another
// worker holds one under a live lease.
Result<CreateRunResult> MemoryRunStore::create_run_atomic(const CreateRunRequest& q) {
  const TimePoint now_t = utc_now();
  const std::string now = format_iso(now_t);
  const TimePoint cutoff =
      now_t - std::chrono::microseconds{static_cast<long long>(q.grace_seconds * 1e6)};
  CreateRunResult result;
  std::vector<Json*> active;
  for (Json* r : thread_rows(q.thread_id))
    if (is_active(stored_run_status(*r))) active.push_back(r);
  if (q.multitask_strategy == "reject") {
    if (!active.empty()) return linvo::base::Error{active_run_conflict_text(q.thread_id)};
  } else if (q.multitask_strategy == "interrupt" || q.multitask_strategy == "rollback") {
    // A pass of checks only, completed before the next loop changes anything. There is no
    // transaction to undo a half-done takeover, so a refusal has to come first.
    for (Json* r : active) {
      const auto lease = lease_of(*r);
      const auto lt = lease ? parse_iso(*lease) : std::nullopt;
      const Json owner = r->value("owner_worker_id", Json(nullptr));
      // All three must hold to refuse: a lease, one that is not past the cutoff, and a different
      // owner. A worker can therefore replace its own live run.
      if (lt && *lt >= cutoff && owner != text_or_null(q.owner_worker_id))
        return linvo::base::Error{foreign_active_run_conflict_text(q.thread_id)};
    }
    for (Json* r : active) {
      (*r)["status"] = to_text(RunStatus::interrupted);
      (*r)["error"] = "Cancelled by newer run";
      (*r)["owner_worker_id"] = text_or_null(q.owner_worker_id);
      (*r)["updated_at"] = now;
      // Copied after the changes, so the caller sees the run as interrupted and with its new
      // owner.
      result.claimed.push_back(*r);
    }
  }
  Json row = {{"run_id", q.run_id},
              {"thread_id", q.thread_id},
              {"assistant_id", text_or_null(q.assistant_id)},
              {"user_id", q.user_id && !q.user_id->empty() ? Json(*q.user_id) : Json(nullptr)},
              {"model_name", text_or_null(q.model_name)},
              {"status", to_text(RunStatus::pending)},
              {"multitask_strategy", q.multitask_strategy},
              {"metadata", q.metadata.is_null() ? Json::object() : q.metadata},
              {"kwargs", q.kwargs.is_null() ? Json::object() : q.kwargs},
              {"error", nullptr},
              {"stop_reason", nullptr},
              {"created_at", q.created_at ? *q.created_at : now},
              {"updated_at", now},
              {"owner_worker_id", text_or_null(q.owner_worker_id)},
              {"lease_expires_at", text_or_null(q.lease_expires_at)}};
  // Tested before the row is stored, for the same reason as in put.
  if (!rows_.count(q.run_id)) by_thread_[q.thread_id].push_back(q.run_id);
  // Stored as a copy, because the same object is then moved into the result.
  rows_[q.run_id] = row;
  result.row = std::move(row);
  return result;
}

}  // namespace kestrum::runtime
