/*
 * Keeps one metadata record per thread in either of two interchangeable stores: rows of a SQL
 * table, or JSON records in a key-value store. make_thread_store picks between them. Apart from
 * check_access, the store calls first resolve the user argument to an optional owner; when there
 * is one, reads and changes reach only records whose user_id equals it, and when there is none,
 * ownership isn't tested. A missing thread and one owned by somebody else look the same to the
 * caller: get returns empty, and updates and removals succeed without changing anything. The SQL
 * search turns metadata entries into conditions through json_match and binds their values in the
 * order the conditions are appended.
 */
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"

#include <algorithm>
#include <limits>

#include "base/diagnostic.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
using linvo::base::SqliteConnection;
using linvo::base::SqliteStatement;

// The empty check is needed because all_of is true for an empty range. The ASCII ranges are
// spelled out so that the locale can't widen them. "run_id-2" passes, while "a.b", "a b" and a key
// holding a quote fail.
bool validate_metadata_filter_key(const std::string& key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Objects and arrays are refused. nlohmann also parses small non-negative literals as unsigned, so
// 5 takes the first branch and passes, 9223372036854775808 (2**63) fails there, and -5 is signed
// and reaches the last line.
bool validate_metadata_filter_value(const Json& v) {
  // nlohmann reads integers above 2**63-1 as unsigned; those do not fit the bound parameter.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_null() || v.is_boolean() || v.is_number_integer() || v.is_number_float() || v.is_string();
}

// Both the JSON type and the value must match, so the integer 5 doesn't match a stored "5". The
// result uses plain "?" placeholders, which lets a caller join several fragments as long as it
// binds the params in the same order. `column` goes into the SQL text unchecked and must therefore
// be a fixed name, never input.
Result<JsonMatch> json_match(const std::string& column, const std::string& key, const Json& value,
                             const std::string& dialect) {
  if (!validate_metadata_filter_key(key))
    return make_error("VALUE_ERROR", "JsonMatch key must match '^[A-Za-z0-9_-]+$'; got: '" + key + "'");
  // Tested ahead of the general value check so that an oversized integer gets the range message
  // and not the one about unsupported types.
  if (value.is_number_unsigned() && !validate_metadata_filter_value(value))
    return make_error("TYPE_ERROR", "JsonMatch int value out of signed 64-bit range [-2**63, 2**63-1]: " + value.dump());
  if (!validate_metadata_filter_value(value))
    return make_error("TYPE_ERROR",
                      std::string("JsonMatch value must be None, bool, int, float or str; got ") + value.type_name());
  if (dialect != "sqlite")
    return make_error("COMPILE_ERROR", "JsonMatch supports only sqlite and postgresql; got dialect: " + dialect);
  // The key is written into the SQL text; it passed the character whitelist above, and is
  // checked once more here so that no later change can let another key through.
  if (!validate_metadata_filter_key(key)) return make_error("COMPILE_ERROR", "Key escaped validation: '" + key + "'");
  // Key "a-b" gives '$."a-b"'. The double quotes make hyphens and leading digits part of one
  // member name, and since the whitelist has no quote characters, the key can't end either the
  // path member or the SQL literal.
  const std::string path = "'$.\"" + key + "\"'";
  const std::string t = "json_type(" + column + ", " + path + ")";
  const std::string x = "json_extract(" + column + ", " + path + ")";
  // json_type yields SQL NULL for an absent member and 'null' for an explicit JSON null, so this
  // matches only threads that store the key with a null value.
  if (value.is_null()) return JsonMatch{t + " = 'null'", {}};
  // Compared by type because json_extract turns true and false into 1 and 0, which would be
  // indistinguishable from stored numbers.
  if (value.is_boolean()) return JsonMatch{t + (value.get<bool>() ? " = 'true'" : " = 'false'"), {}};
  // Strict on type: filter 5 matches a stored 5 but not 5.0, whose json_type is 'real'.
  if (value.is_number_integer())
    return JsonMatch{"(" + t + " = 'integer' AND CAST(" + x + " AS INTEGER) = ?)", {value}};
  // Wider than the integer case: filter 5.0 matches both a stored 5 and a stored 5.0.
  if (value.is_number_float())
    return JsonMatch{"(" + t + " IN ('integer', 'real') AND CAST(" + x + " AS REAL) = ?)", {value}};
  return JsonMatch{"(" + t + " = 'text' AND " + x + " = ?)", {value}};
}

namespace {

// query_threads reads these columns by position, so a change of order or a new column in the
// middle must be made in both places.
constexpr const char* kThreadMetaSelect =
    "SELECT thread_id, assistant_id, user_id, display_name, status, metadata_json, created_at, "
    "updated_at FROM threads_meta ";

Json iso(const std::optional<std::string>& stored) { return stored_time_json(stored); }

// Runs a kThreadMetaSelect query and turns each row into the JSON form handed to callers. Nullable
// text columns become JSON null, and metadata_json (column 5) comes out as the "metadata" member,
// with an empty object given to the parser as fallback.
Result<std::vector<Json>> query_threads(SqliteConnection& conn, const std::string& sql, const std::vector<Json>& args) {
  std::vector<Json> out;
  LINVO_TRY(each_bound(conn, sql, args, [&](const SqliteStatement& st) {
    auto text_at = [&](int c) { return st.column_is_null(c) ? Json(nullptr) : Json(st.column_text(c)); };
    out.push_back({{"thread_id", st.column_text(0)},
                   {"assistant_id", text_at(1)},
                   {"user_id", text_at(2)},
                   {"display_name", text_at(3)},
                   {"status", st.column_text(4)},
                   {"created_at", iso(column_opt(st, 6))},
                   {"updated_at", iso(column_opt(st, 7))},
                   {"metadata", parse_json_column(column_opt(st, 5), Json::object())}});
  }));
  return out;
}

// Returns an empty optional when no owner applies; callers then skip the ownership test, and
// create stores a null user_id. The method name only labels the call for resolve_user_id.
Result<std::optional<std::string>> resolve_thread_user(const UserArg& user, const char* method) {
  return resolve_user_id(user, std::string("ThreadMetaRepository.") + method);
}

}  // namespace

// Inserts the row, then reads it back through query_threads so that the result has the same form
// as one from get. Metadata that isn't an object, including the default null, is stored as {}.
Result<Json> ThreadMetaRepository::create(const std::string& thread_id, std::optional<std::string> assistant_id,
                                          const UserArg& user, std::optional<std::string> display_name,
                                          const Json& metadata) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, "create"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Bound once as ?6 for both created_at and updated_at, so a new thread has two equal times.
  const std::string now = format_db_time(utc_now());
  LINVO_TRY(exec_bound_in_turn(conn,
                               "INSERT INTO threads_meta (thread_id, assistant_id, user_id, display_name, status, "
                               "metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'idle', ?5, ?6, ?6)",
                               {thread_id, text_or_null(assistant_id), text_or_null(owner), text_or_null(display_name),
                                json_column_text(metadata.is_object() ? metadata : Json::object()), now},
                               [&] { return db_->write_turn(); }));
  LINVO_ASSIGN_OR_RETURN(auto rows, query_threads(conn, std::string(kThreadMetaSelect) + "WHERE thread_id=?1", {thread_id}));
  return rows.front();
}

Result<std::optional<Json>> ThreadMetaRepository::get(const std::string& thread_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, "get"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto rows, query_threads(conn, std::string(kThreadMetaSelect) + "WHERE thread_id=?1", {thread_id}));
  if (rows.empty()) return std::optional<Json>{};
  // A row without an owner is also withheld here, because null differs from any user id.
  // check_access differs: it lets everyone through to such a row.
  if (owner && rows.front()["user_id"] != Json(*owner)) return std::optional<Json>{};
  return std::optional<Json>{rows.front()};
}

// Builds the WHERE text and the bound values side by side. Each condition with a placeholder must
// push its value at the same point, since the "?" marks are matched to args purely by order.
Result<std::vector<Json>> ThreadMetaRepository::search(const Json& metadata, std::optional<std::string> status,
                                                       int limit, int offset, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, "search"));
  // Always true, so that every later condition can be appended with " AND " whether or not another
  // came before it.
  std::string where = "WHERE 1=1";
  std::vector<Json> args;
  if (owner) {
    args.push_back(*owner);
    where += " AND user_id=?";
  }
  // An empty status means no status filter, the same as an absent one.
  if (status && !status->empty()) {
    args.push_back(*status);
    where += " AND status=?";
  }
  if (metadata.is_object() && !metadata.empty()) {
    std::size_t applied = 0;
    std::vector<std::string> keys;
    for (auto& [k, v] : metadata.items()) {
      keys.push_back(k);
      // A rejected entry is logged and left out, and the search goes on with the others: {"a": 1,
      // "b.c": 2} filters on a alone.
      auto m = json_match("metadata_json", k, v);
      if (!m.ok()) {
        linvo::base::diagnostic_line("WARNING Skipping metadata filter key " + Json(k).dump(-1, ' ', true) + ": " +
                                    std::string(m.detail()));
        continue;
      }
      where += " AND " + m->sql;
      for (auto& p : m->params) args.push_back(p);
      ++applied;
    }
    // Without this error, a filter whose entries were all rejected would add no condition and
    // return threads as if no metadata filter had been given.
    if (applied == 0) {
      std::sort(keys.begin(), keys.end());
      std::string joined;
      for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
      return make_error("INVALID_METADATA_FILTER", "All metadata filter keys were rejected as unsafe: " + joined);
    }
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Negative limits are raised to 0 because SQLite reads a negative LIMIT as unlimited; limit -1
  // thus returns no rows. The thread_id tie-break gives threads with equal updated_at a fixed
  // order, which paging by offset depends on.
  return query_threads(conn,
               std::string(kThreadMetaSelect) + where + " ORDER BY updated_at DESC, thread_id DESC LIMIT " +
                   std::to_string(std::max(limit, 0)) + " OFFSET " + std::to_string(std::max(offset, 0)),
               args);
}

// Shared by the single-column updates. `column` is written straight into the SQL, so callers must
// pass a literal column name; the value is bound. updated_at is set too, which moves the thread to
// the front of search results.
Result<void> ThreadMetaRepository::update_field(const char* method, const char* column, const std::string& thread_id,
                                                const std::string& value, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, method));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  if (owner) {
    LINVO_ASSIGN_OR_RETURN(auto rows, query_threads(conn, std::string(kThreadMetaSelect) + "WHERE thread_id=?1", {thread_id}));
    // Missing or foreign thread: reported as success, with nothing written. Without an owner the
    // UPDATE runs directly and simply matches no row if the thread is missing.
    if (rows.empty() || rows.front()["user_id"] != Json(*owner)) return {};
  }
  LINVO_TRY(exec_bound_in_turn(conn, std::string("UPDATE threads_meta SET ") + column + "=?1, updated_at=?2 WHERE thread_id=?3",
                               {value, format_db_time(utc_now()), thread_id}, [&] { return db_->write_turn(); }));
  return {};
}

Result<void> ThreadMetaRepository::update_display_name(const std::string& thread_id, const std::string& name,
                                                       const UserArg& user) {
  return update_field("update_display_name", "display_name", thread_id, name, user);
}

// `user` is tested against the current owner and `owner` is the new one. After a transfer, calls
// resolved to the former owner no longer find the thread.
Result<void> ThreadMetaRepository::update_owner(const std::string& thread_id, const std::string& owner,
                                                const UserArg& user) {
  return update_field("update_owner", "user_id", thread_id, owner, user);
}

Result<void> ThreadMetaRepository::update_status(const std::string& thread_id, const std::string& status,
                                                 const UserArg& user) {
  return update_field("update_status", "status", thread_id, status, user);
}

// Reads, merges and writes back under one write turn and one transaction, so that another writer
// waiting for its turn can't slip in between and have its keys overwritten by this merge.
Result<void> ThreadMetaRepository::update_metadata(const std::string& thread_id, const Json& metadata,
                                                   const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, "update_metadata"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Declared before the transaction so that it is destroyed after it: the turn is still held when
  // the transaction ends, on early returns as well.
  const auto turn = db_->write_turn();
  auto tx = linvo::base::SqliteTransaction::begin(conn);
  if (!tx) return sql_error(conn, std::move(tx).take_error());
  LINVO_ASSIGN_OR_RETURN(auto rows, query_threads(conn, std::string(kThreadMetaSelect) + "WHERE thread_id=?1", {thread_id}));
  if (rows.empty() || (owner && rows.front()["user_id"] != Json(*owner))) return {};
  Json merged = rows.front()["metadata"];
  // Shallow merge: {"a": {"x": 1}, "b": 2} updated with {"a": {"y": 3}} becomes {"a": {"y": 3},
  // "b": 2}. A null value is stored as null and doesn't delete the key. Metadata that isn't an
  // object changes nothing but updated_at.
  if (metadata.is_object()) merged.update(metadata);
  // Plain exec_bound, since the write turn is already held here; the single-statement writes pass
  // a callback that takes it.
  LINVO_TRY(exec_bound(conn, "UPDATE threads_meta SET metadata_json=?1, updated_at=?2 WHERE thread_id=?3",
                 {json_column_text(merged), format_db_time(utc_now()), thread_id}));
  return tx->commit();
}

// Tests the given user_id directly, with no resolving of a current user. A missing thread is
// allowed unless require_existing is set, and a thread without an owner is open to everyone.
Result<bool> ThreadMetaRepository::check_access(const std::string& thread_id, const std::string& user_id,
                                                bool require_existing) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto rows, query_threads(conn, std::string(kThreadMetaSelect) + "WHERE thread_id=?1", {thread_id}));
  if (rows.empty()) return !require_existing;
  const Json owner = rows.front()["user_id"];
  return owner.is_null() || owner == Json(user_id);
}

Result<void> ThreadMetaRepository::remove(const std::string& thread_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_thread_user(user, "delete"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const auto turn = [&] { return db_->write_turn(); };
  // The owner test is part of the DELETE itself, so no separate read is needed. A row with a null
  // user_id doesn't match the comparison and stays.
  if (owner)
    LINVO_TRY(exec_bound_in_turn(conn, "DELETE FROM threads_meta WHERE thread_id=?1 AND user_id=?2", {thread_id, *owner}, turn));
  else
    LINVO_TRY(exec_bound_in_turn(conn, "DELETE FROM threads_meta WHERE thread_id=?1", {thread_id}, turn));
  return {};
}

// ---- memory ------------------------------------------------------------------------------------

namespace {
// One namespace for all users' threads; ownership lives only in each record's user_id, which is
// why load has to test it.
const graph::Namespace kThreadsNs{"threads"};

Result<std::optional<std::string>> resolve_memory(const UserArg& user, const char* method) {
  return resolve_user_id(user, std::string("MemoryThreadMetaStore.") + method);
}

// Reshapes a stored record into the members that the SQL store returns, dropping "values" and
// filling gaps: null for texts, "idle" for status, {} for metadata, "" for times. thread_id comes
// from the store key, not from the record. Each contains test must come first, because operator[]
// on a const json is undefined for an absent key.
Json search_form(const std::string& key, const Json& v) {
  auto text = [&](const char* m) { return v.contains(m) && !v[m].is_null() ? v[m] : Json(nullptr); };
  auto time = [&](const char* m) { return v.contains(m) && v[m].is_string() ? Json(coerce_iso(v[m])) : Json(""); };
  return Json{{"thread_id", key},
              {"assistant_id", text("assistant_id")},
              {"user_id", text("user_id")},
              {"display_name", text("display_name")},
              {"status", v.contains("status") && v["status"].is_string() ? v["status"] : Json("idle")},
              {"metadata", v.contains("metadata") && v["metadata"].is_object() ? v["metadata"] : Json::object()},
              {"created_at", time("created_at")},
              {"updated_at", time("updated_at")}};
}
}  // namespace

// Returns the record just as stored, so "values" is included here and in get, but not in search
// results.
Result<Json> MemoryThreadMetaStore::create(const std::string& thread_id, std::optional<std::string> assistant_id,
                                           const UserArg& user, std::optional<std::string> display_name,
                                           const Json& metadata) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_memory(user, "create"));
  const std::string now = now_iso();
  Json record{{"thread_id", thread_id},
              {"assistant_id", text_or_null(assistant_id)},
              {"user_id", text_or_null(owner)},
              {"display_name", text_or_null(display_name)},
              {"status", "idle"},
              {"metadata", metadata.is_object() ? metadata : Json::object()},
              {"values", Json::object()},
              {"created_at", now},
              {"updated_at", now}};
  LINVO_TRY(store_->put(kThreadsNs, thread_id, record));
  return record;
}

// The common entry for get, the updates and remove. It hands out a copy, so changes take effect
// only once the caller puts the record back.
Result<std::optional<Json>> MemoryThreadMetaStore::load(const char* method, const std::string& thread_id,
                                                        const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_memory(user, method));
  LINVO_ASSIGN_OR_RETURN(auto item, store_->get(kThreadsNs, thread_id));
  if (!item) return std::optional<Json>{};
  // An absent user_id counts as null, so a record without an owner is withheld whenever an owner
  // was resolved.
  if (owner && item->value.value("user_id", Json(nullptr)) != Json(*owner)) return std::optional<Json>{};
  return std::optional<Json>{item->value};
}

Result<std::optional<Json>> MemoryThreadMetaStore::get(const std::string& thread_id, const UserArg& user) {
  return load("get", thread_id, user);
}

Result<std::vector<Json>> MemoryThreadMetaStore::search(const Json& metadata, std::optional<std::string> status,
                                                        int limit, int offset, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto owner, resolve_memory(user, "search"));
  // Metadata entries are matched inside the record's "metadata" member, where create and
  // update_metadata keep them; as top-level members they would never match.
  Json filter = Json::object();
  if (metadata.is_object() && !metadata.empty()) filter["metadata"] = metadata;
  if (status && !status->empty()) filter["status"] = *status;
  if (owner) filter["user_id"] = *owner;
  // Null stands for no filter at all. limit and offset are passed on as given, without the
  // clamping done in the SQL search.
  LINVO_ASSIGN_OR_RETURN(auto hits, store_->search(kThreadsNs, filter.empty() ? Json(nullptr) : filter, limit, offset));
  std::vector<Json> out;
  for (const auto& h : hits) out.push_back(search_form(h.key, h.value));
  return out;
}

// Loads, changes and puts back the whole record without a lock. This relies on calls coming from
// the runtime loop only, as takes_calls_from_any_thread states by keeping its default of false.
Result<void> MemoryThreadMetaStore::set_member(const char* method, const std::string& thread_id, const char* member,
                                               const Json& value, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto record, load(method, thread_id, user));
  if (!record) return {};
  (*record)[member] = value;
  (*record)["updated_at"] = now_iso();
  return store_->put(kThreadsNs, thread_id, *record);
}

Result<void> MemoryThreadMetaStore::update_display_name(const std::string& thread_id, const std::string& name,
                                                        const UserArg& user) {
  return set_member("update_display_name", thread_id, "display_name", name, user);
}

Result<void> MemoryThreadMetaStore::update_status(const std::string& thread_id, const std::string& status,
                                                  const UserArg& user) {
  return set_member("update_status", thread_id, "status", status, user);
}

Result<void> MemoryThreadMetaStore::update_owner(const std::string& thread_id, const std::string& owner,
                                                 const UserArg& user) {
  return set_member("update_owner", thread_id, "user_id", owner, user);
}

Result<void> MemoryThreadMetaStore::update_metadata(const std::string& thread_id, const Json& metadata,
                                                    const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto record, load("update_metadata", thread_id, user));
  if (!record) return {};
  // Same shallow merge as in the SQL store, starting from {} when the record has no metadata
  // object.
  Json merged = record->contains("metadata") && (*record)["metadata"].is_object() ? (*record)["metadata"] : Json::object();
  if (metadata.is_object())
    for (auto it = metadata.begin(); it != metadata.end(); ++it) merged[it.key()] = it.value();
  (*record)["metadata"] = merged;
  (*record)["updated_at"] = now_iso();
  return store_->put(kThreadsNs, thread_id, *record);
}

// Reads the store directly and not through load, which would hide records without an owner and
// make a foreign thread look like a missing one.
Result<bool> MemoryThreadMetaStore::check_access(const std::string& thread_id, const std::string& user_id,
                                                 bool require_existing) {
  LINVO_ASSIGN_OR_RETURN(auto item, store_->get(kThreadsNs, thread_id));
  if (!item) return !require_existing;
  const Json owner = item->value.value("user_id", Json(nullptr));
  return owner.is_null() || owner == Json(user_id);
}

Result<void> MemoryThreadMetaStore::remove(const std::string& thread_id, const UserArg& user) {
  // Loaded only for the owner test; a missing or foreign thread is left alone and the call still
  // succeeds.
  LINVO_ASSIGN_OR_RETURN(auto record, load("delete", thread_id, user));
  if (!record) return {};
  return store_->remove(kThreadsNs, thread_id);
}

// The database wins when both are given, and the store is then ignored. Passing neither is an
// error, not a null store.
Result<std::shared_ptr<ThreadMetaStore>> make_thread_store(std::shared_ptr<const Database> db,
                                                           std::shared_ptr<graph::Store> store) {
  using R = Result<std::shared_ptr<ThreadMetaStore>>;
  if (db) return R(std::make_shared<ThreadMetaRepository>(std::move(db)));
  if (store) return R(std::make_shared<MemoryThreadMetaStore>(std::move(store)));
  return make_error("VALUE_ERROR", "make_thread_store requires either a session_factory (SQL) or a store (memory)");
}

}  // namespace kestrum::runtime
