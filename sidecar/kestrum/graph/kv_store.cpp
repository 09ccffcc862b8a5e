/*
 * Keeps JSON values under a namespace and key, either in a mutex-guarded map or in a SQLite table,
 * with the same matching and ordering for both. Prefix and filter tests are shared helpers, so the
 * two searches select alike. The SQLite side gets a connection for each call, writes namespaces as
 * JSON array text and rebuilds items through read_item; open must run first, as it creates the
 * table.
 */
#include "sidecar/kestrum/graph/kv_store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::graph {

using linvo::base::Result;
using linvo::base::SqliteConnection;
using linvo::base::SqliteStatement;
using Json = nlohmann::json;

namespace {

// Seconds and microseconds come from one clock reading, so they belong to the same instant. The
// fraction is padded to six digits (42 microseconds gives ".000042"), which keeps the texts equal
// in width and sortable as strings.
std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lld+00:00", static_cast<long long>(micros));
  return buf;
}

// The size test comes first because std::equal reads as many labels from ns as prefix has. Labels
// compare whole: ("threads",) covers ("threads", "a") but not ("threads2",), and an empty prefix
// covers everything.
bool has_prefix(const Namespace& ns, const Namespace& prefix) {
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

// The stored form of a namespace: its labels as a JSON array, so that no label text can be
// mistaken for a separator.
std::string ns_text(const Namespace& ns) { return Json(ns).dump(); }
// Parsing does not throw here: text that is not a JSON array gives an empty namespace, and items
// that are not strings are dropped.
Namespace ns_from(const std::string& text) {
  auto j = Json::parse(text, nullptr, false);
  Namespace out;
  if (j.is_array())
    for (const auto& s : j)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// The primary key on prefix and key is what the upsert in put names as its conflict target.
constexpr const char* kKvSchema =
    "CREATE TABLE IF NOT EXISTS store (prefix TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (prefix, key))";


// Columns are read by position, so each SELECT that feeds this must list prefix, key, value,
// created_at, updated_at in that order.
Result<StoreItem> read_item(const SqliteStatement& st) {
  StoreItem it;
  it.ns = ns_from(st.column_text(0));
  it.key = st.column_text(1);
  it.value = Json::parse(st.column_text(2), nullptr, false);
  if (it.value.is_discarded()) return linvo::base::make_error("STORE_CORRUPT", "store value is not JSON: " + it.key);
  it.created_at = st.column_text(3);
  it.updated_at = st.column_text(4);
  return it;
}

}  // namespace

// Recursive match: {"a": {"b": 1}} matches {"a": {"b": 1, "c": 2}}. An empty object below the top
// level is compared for equality instead, so {"a": {}} matches only where a is exactly {}. Arrays
// are also compared whole.
bool store_filter_matches(const Json& value, const Json& filter) {
  if (filter.is_null() || (filter.is_object() && filter.empty())) return true;
  if (!filter.is_object() || !value.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto found = value.find(it.key());
    if (found == value.end()) return false;
    // An object in the filter matches an object holding at least its members.
    const bool nested = it.value().is_object() && !it.value().empty() && found->is_object();
    if (nested ? !store_filter_matches(*found, it.value()) : *found != it.value()) return false;
  }
  return true;
}

// ---- memory ------------------------------------------------------------------------------------

Result<void> InMemoryStore::put(const Namespace& ns, const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string now = now_iso();
  // operator[] creates a blank item for a new key, so an empty created_at marks a first write; on
  // a replacement the old time stays.
  auto& item = items_[{ns, key}];
  if (item.created_at.empty()) item.created_at = now;
  item.ns = ns;
  item.key = key;
  item.value = value;
  item.updated_at = now;
  return {};
}

Result<std::optional<StoreItem>> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find({ns, key});
  if (it == items_.end()) return std::optional<StoreItem>{};
  // The caller gets a copy, which stays valid after the lock is released and the entry changes.
  return std::optional<StoreItem>{it->second};
}

Result<void> InMemoryStore::remove(const Namespace& ns, const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  // Erasing a key that is absent does nothing and still succeeds.
  items_.erase({ns, key});
  return {};
}

Result<std::vector<StoreItem>> InMemoryStore::search(const Namespace& prefix, const Json& filter, int limit,
                                                     int offset) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<StoreItem> out;
  int skipped = 0;
  // The map is ordered by (namespace, key), so the scan already yields the result order and can
  // stop once limit items are collected.
  for (const auto& [k, item] : items_) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!has_prefix(item.ns, prefix) || !store_filter_matches(item.value, filter)) continue;
    // Only matching items count towards the offset: with offset 2 the first two matches are passed
    // over and the third is kept. A negative offset skips none.
    if (skipped++ < offset) continue;
    out.push_back(item);
  }
  return out;
}

// ---- SQLite ------------------------------------------------------------------------------------

Result<SqliteStore> SqliteStore::open(const std::string& path) { return open(path, nullptr); }

// The table is created only if it does not exist, so opening a file that already has it keeps its
// rows. The connection used here is not kept in the store.
Result<SqliteStore> SqliteStore::open(const std::string& path, Connections connections) {
  SqliteStore store(path, std::move(connections));
  LINVO_ASSIGN_OR_RETURN(auto conn, store.connection());
  LINVO_TRY(conn->exec(kKvSchema));
  return store;
}

// A lender, when given, takes precedence over the path; otherwise the new connection is closed
// when the last shared_ptr to it goes.
Result<std::shared_ptr<SqliteConnection>> SqliteStore::connection() const {
  if (connections_) return connections_();
  LINVO_ASSIGN_OR_RETURN(auto conn, open_graph_connection(path_));
  return std::make_shared<SqliteConnection>(std::move(conn));
}

// On insert ?4 fills both times. On conflict the update leaves created_at out of its SET list,
// which preserves the first write's time as the memory store does.
Result<void> SqliteStore::put(const Namespace& ns, const std::string& key, const Json& value) {
  LINVO_ASSIGN_OR_RETURN(auto conn, connection());
  const std::string now = now_iso();
  LINVO_TRY(linvo::base::sql::exec(*conn,
                                   "INSERT INTO store (prefix, key, value, created_at, updated_at) VALUES (?1, ?2, ?3, "
                                   "?4, ?4) ON CONFLICT (prefix, key) DO UPDATE SET value=excluded.value, "
                                   "updated_at=excluded.updated_at",
                                   ns_text(ns), key, linvo::base::dump_replacing_invalid(value), now));
  return {};
}

Result<std::optional<StoreItem>> SqliteStore::get(const Namespace& ns, const std::string& key) {
  LINVO_ASSIGN_OR_RETURN(auto conn, connection());
  // Stays empty when no row matches, so a missing key is a success without a value rather than an
  // error.
  std::optional<StoreItem> out;
  LINVO_TRY(linvo::base::sql::first(
      *conn, "SELECT prefix, key, value, created_at, updated_at FROM store WHERE prefix=?1 AND key=?2",
      [&](SqliteStatement& st) -> Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto item, read_item(st));
        out = std::move(item);
        return {};
      },
      ns_text(ns), key));
  return out;
}

Result<void> SqliteStore::remove(const Namespace& ns, const std::string& key) {
  LINVO_ASSIGN_OR_RETURN(auto conn, connection());
  LINVO_TRY(linvo::base::sql::exec(*conn, "DELETE FROM store WHERE prefix=?1 AND key=?2", ns_text(ns), key));
  return {};
}

Result<std::vector<StoreItem>> SqliteStore::search(const Namespace& prefix, const Json& filter, int limit, int offset) {
  // The prefix and the filter are matched here rather than in SQL: namespaces are few and the
  // store serves no hot path, and no label or filter text ever reaches the statement.
  LINVO_ASSIGN_OR_RETURN(auto conn, connection());
  // Every match is collected before paging, since offset and limit mean something only in the
  // final order. Text order differs from it: '["a","b"]' sorts before '["a"]' because a comma
  // precedes a bracket, while the label path ("a",) comes before ("a", "b").
  std::vector<StoreItem> hits;
  LINVO_TRY(linvo::base::sql::each(
      *conn, "SELECT prefix, key, value, created_at, updated_at FROM store",
      [&](SqliteStatement& st) -> Result<void> {
        // The row is parsed before it is matched, so a value that is not JSON produces an error
        // even when its namespace lies outside the prefix.
        LINVO_ASSIGN_OR_RETURN(auto item, read_item(st));
        if (has_prefix(item.ns, prefix) && store_filter_matches(item.value, filter)) hits.push_back(std::move(item));
        return {};
      }));
  // The text order of the stored arrays is not the label order: sort as the memory store does.
  std::sort(hits.begin(), hits.end(),
            [](const StoreItem& a, const StoreItem& b) { return std::tie(a.ns, a.key) < std::tie(b.ns, b.key); });
  std::vector<StoreItem> out;
  // Clamping to zero keeps a negative offset from becoming a huge unsigned index. An offset past
  // the end, or a limit of zero or less, gives an empty result.
  for (std::size_t i = static_cast<std::size_t>(std::max(offset, 0));
       i < hits.size() && static_cast<int>(out.size()) < limit; ++i)
    out.push_back(std::move(hits[i]));
  return out;
}

}  // namespace kestrum::graph
