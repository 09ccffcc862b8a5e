/*
 * Persists channel connections, their encrypted credentials, pending sign-in states and the
 * mapping from outside conversations to threads in SQLite. Operations open their own database
 * connection, so the object carries only the database handle and the optional cipher between
 * calls. Connection reads go through one shared query helper and one row-to-JSON mapper, which
 * must agree on column order. Changes that span several statements run in a transaction, and an
 * early return or a failed statement leaves it uncommitted. A sign-in state is first inserted
 * under its hash and later consumed once by presenting the same plain value and provider.
 */
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;
using linvo::base::SqliteStatement;
using linvo::base::SqliteTransaction;
using nlohmann::json;

namespace {

// The order is a contract with connection_dict, which reads by position: id is 0, scopes_json is
// 9, last_error_at is 15. Append a new column at the end, or renumber the indexes there.
constexpr const char* kColumns =
    "id, owner_user_id, provider, status, external_account_id, external_account_name, workspace_id, "
    "workspace_name, bot_user_id, scopes_json, capabilities_json, metadata_json, created_at, updated_at, "
    "last_seen_at, last_error_at";

// Dropping the four hyphens turns a 36-character UUID into 32 hex digits, the form used for the
// row ids of connections and conversations.
std::string hex_id() {
  std::string id = linvo::base::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Maps one row selected with kColumns to the JSON handed to callers. Absent values show in two
// ways: names, bot_user_id and the like become null, while the identity columns and the times are
// left out altogether, so a reader must test for those keys before using them.
json connection_dict(const SqliteStatement& st) {
  using runtime::column_opt;
  json out = json::object();
  const auto text = [&](int c) { return st.column_is_null(c) ? json(nullptr) : json(st.column_text(c)); };
  out["id"] = text(0);
  out["owner_user_id"] = text(1);
  out["provider"] = text(2);
  out["status"] = text(3);
  // The empty text stands for none in the identity columns.
  if (const auto a = st.column_text(4); !a.empty()) out["external_account_id"] = a;
  out["external_account_name"] = text(5);
  if (const auto w = st.column_text(6); !w.empty()) out["workspace_id"] = w;
  out["workspace_name"] = text(7);
  out["bot_user_id"] = text(8);
  // Scopes that parse to something other than an array are replaced by an empty one, so callers
  // can iterate without checking. Capabilities and metadata get no such type check here; they fall
  // back to an object only as far as parse_json_column does so.
  const json scopes = runtime::parse_json_column(column_opt(st, 9), json::array());
  out["scopes"] = scopes.is_array() ? scopes : json::array();
  out["capabilities"] = runtime::parse_json_column(column_opt(st, 10), json::object());
  out["metadata"] = runtime::parse_json_column(column_opt(st, 11), json::object());
  // Columns 12 to 15 are the times. A connection that has had no error, for example, has no
  // last_error_at key rather than a null one.
  for (auto [name, col] : {std::pair{"created_at", 12}, {"updated_at", 13}, {"last_seen_at", 14}, {"last_error_at", 15}}) {
    const auto v = runtime::stored_time_json(column_opt(st, col));
    if (!v.is_null()) out[name] = v;
  }
  return out;
}

Error key_required() { return Error("RUNTIME_ERROR", "channel connection encryption key is required"); }

}  // namespace

// `where` is pasted into the SQL as it stands and may also carry ORDER BY and LIMIT. Pass only
// fixed text with ? placeholders and put every value in `args`, in placeholder order. No match
// gives an empty vector, not an error.
Result<std::vector<json>> ChannelConnectionRepository::select(const std::string& where, const std::vector<json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::vector<json> rows;
  LINVO_TRY(runtime::each_bound(conn, std::string("SELECT ") + kColumns + " FROM channel_connections " + where, args,
                                [&](const SqliteStatement& st) { rows.push_back(connection_dict(st)); }));
  return rows;
}

Result<json> ChannelConnectionRepository::upsert_connection(const ConnectionIdentity& id) {
  // A missing account or workspace is stored as the empty text because SQL's = never matches NULL,
  // and SQLite treats NULLs as distinct in a unique index. With "" the lookup below finds the row
  // again, and connection_dict hides the value on the way out.
  const std::string account = id.external_account_id.value_or("");
  const std::string workspace = id.workspace_id.value_or("");
  Error last("RUNTIME_ERROR", "no attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The lambda bounds one attempt: an error inside the macros returns from the lambda only, and
    // its transaction and connection are gone before the next attempt begins.
    auto done = [&]() -> Result<std::string> {
      LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
      LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
      std::optional<std::string> row_id;
      LINVO_TRY(runtime::each_bound(
          conn,
          "SELECT id FROM channel_connections WHERE owner_user_id = ? AND provider = ? AND external_account_id = ? "
          "AND workspace_id = ?",
          {id.owner_user_id, id.provider, account, workspace},
          [&](const SqliteStatement& st) { row_id = st.column_text(0); }));
      const std::string now = runtime::db_now();
      // Only a connected identity displaces other owners; saving any other status touches just the
      // caller's own row. For example, if user A is connected to an account and workspace and user
      // B connects the same pair, A's row becomes revoked and A's credentials are deleted in the
      // same transaction that writes B's row.
      if (id.status == "connected") {
        const std::string others =
            "SELECT id FROM channel_connections WHERE provider = ? AND external_account_id = ? AND workspace_id = ? "
            "AND owner_user_id != ? AND status != 'revoked'";
        const std::vector<json> args{id.provider, account, workspace, id.owner_user_id};
        // Must run before the revocation: `others` selects rows that are not yet revoked, so after
        // the update it would match nothing and the credentials would stay behind.
        LINVO_TRY(runtime::exec_bound(conn, "DELETE FROM channel_credentials WHERE connection_id IN (" + others + ")", args));
        // The new updated_at is the first placeholder, so the time precedes the four values of the
        // subquery; `args` cannot be reused here.
        LINVO_TRY(runtime::exec_bound(conn, "UPDATE channel_connections SET status = 'revoked', updated_at = ? WHERE id IN (" +
                                                others + ")",
                                      {now, id.provider, account, workspace, id.owner_user_id}));
      }
      // These seven values are shared by both branches below, so their order has to match the
      // columns from status to metadata_json in the INSERT as well as the SET list of the UPDATE.
      // JSON of the wrong kind is stored as an empty array or object instead of failing.
      const std::vector<json> fields{id.status,
                                     runtime::text_or_null(id.external_account_name),
                                     runtime::text_or_null(id.workspace_name),
                                     runtime::text_or_null(id.bot_user_id),
                                     runtime::json_column_text(id.scopes.is_array() ? id.scopes : json::array()),
                                     runtime::json_column_text(id.capabilities.is_object() ? id.capabilities : json::object()),
                                     runtime::json_column_text(id.metadata.is_object() ? id.metadata : json::object())};
      if (!row_id) {
        row_id = hex_id();
        // Five identity values, the seven shared fields and the time twice make the fourteen
        // placeholders; created_at and updated_at start out equal.
        std::vector<json> args{*row_id, id.owner_user_id, id.provider, account, workspace};
        args.insert(args.end(), fields.begin(), fields.end());
        args.push_back(now);
        args.push_back(now);
        LINVO_TRY(runtime::exec_bound(
            conn,
            "INSERT INTO channel_connections (id, owner_user_id, provider, external_account_id, workspace_id, status, "
            "external_account_name, workspace_name, bot_user_id, scopes_json, capabilities_json, metadata_json, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            args));
      } else {
        // Owner, provider, account and workspace are not rewritten since the row was found by
        // them, and created_at keeps its first value. The other fields are replaced, not merged: a
        // name missing from this call clears the stored one.
        std::vector<json> args = fields;
        args.push_back(now);
        args.push_back(*row_id);
        LINVO_TRY(runtime::exec_bound(
            conn,
            "UPDATE channel_connections SET status = ?, external_account_name = ?, workspace_name = ?, bot_user_id = ?, "
            "scopes_json = ?, capabilities_json = ?, metadata_json = ?, updated_at = ? WHERE id = ?",
            args));
      }
      LINVO_TRY(tx.commit());
      return *row_id;
    }();
    if (done) {
      // The result is read back on a fresh connection after the commit, so the caller sees the row
      // as stored, with defaults and times. Another writer may remove it in between, which is why
      // an empty result is handled.
      LINVO_ASSIGN_OR_RETURN(auto rows, select("WHERE id = ?", {*done}));
      if (rows.empty()) return Error("RUNTIME_ERROR", "connection vanished after its upsert");
      return rows[0];
    }
    // Only constraint errors are retried; the prefix test also covers extended codes such as
    // SQLITE_CONSTRAINT_UNIQUE. If another writer inserted the same identity between the SELECT
    // and the INSERT, the next attempt finds that row and updates it. Any other error returns at
    // once, and a third conflict is returned as it is.
    last = std::move(done).take_error();
    if (!last.code().starts_with("SQLITE_CONSTRAINT")) return last;
  }
  return last;
}

Result<std::vector<json>> ChannelConnectionRepository::list_connections(const std::string& owner_user_id) {
  return select("WHERE owner_user_id = ? ORDER BY updated_at DESC, id DESC", {owner_user_id});
}

Result<bool> ChannelConnectionRepository::disconnect_connection(const std::string& connection_id,
                                                                const std::string& owner_user_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  // The owner is part of the condition, so a foreign id changes no row and looks the same as an
  // unknown one. Status is not part of it: disconnecting an already revoked connection still
  // returns true and renews updated_at.
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         runtime::exec_bound(conn,
                                             "UPDATE channel_connections SET status = 'revoked', updated_at = ? "
                                             "WHERE id = ? AND owner_user_id = ?",
                                             {runtime::db_now(), connection_id, owner_user_id}));
  if (changed == 0) return false;
  // Filters by connection alone, which is enough because the update above has already matched the
  // owner.
  LINVO_TRY(runtime::exec_bound(conn, "DELETE FROM channel_credentials WHERE connection_id = ?", {connection_id}));
  LINVO_TRY(tx.commit());
  return true;
}

Result<std::int64_t> ChannelConnectionRepository::disconnect_provider_connections(const std::string& provider) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  // As in the upsert, the credentials go first, while the status still tells live rows from
  // revoked ones. Rows revoked earlier are not matched, so they keep their updated_at and are not
  // counted.
  const std::string live = "SELECT id FROM channel_connections WHERE provider = ? AND status != 'revoked'";
  LINVO_TRY(runtime::exec_bound(conn, "DELETE FROM channel_credentials WHERE connection_id IN (" + live + ")", {provider}));
  LINVO_ASSIGN_OR_RETURN(auto changed, runtime::exec_bound(conn,
                                                           "UPDATE channel_connections SET status = 'revoked', "
                                                           "updated_at = ? WHERE provider = ? AND status != 'revoked'",
                                                           {runtime::db_now(), provider}));
  // With no live connection the delete above matched nothing either, so leaving without a commit
  // loses no change.
  if (changed == 0) return std::int64_t{0};
  LINVO_TRY(tx.commit());
  return changed;
}

Result<void> ChannelConnectionRepository::store_credentials(const std::string& connection_id,
                                                            const ChannelCredentials& c) {
  if (!cipher_) return key_required();
  // All three values are encrypted before the database is opened, so a cipher failure leaves the
  // stored row as it was.
  LINVO_ASSIGN_OR_RETURN(auto access, cipher_->encrypt_text(c.access_token));
  LINVO_ASSIGN_OR_RETURN(auto refresh, cipher_->encrypt_text(c.refresh_token));
  LINVO_ASSIGN_OR_RETURN(auto extra,
                         cipher_->encrypt_text(runtime::json_column_text(c.extra.is_object() ? c.extra : json::object())));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // One row per connection. The first store writes version 1 and each later one adds 1, so three
  // stores leave version 3. A conflict replaces every value, including those this call leaves
  // unset; to keep an old refresh token, for example, the caller must pass it again.
  LINVO_TRY(runtime::exec_bound(
      conn,
      "INSERT INTO channel_credentials (connection_id, encrypted_access_token, encrypted_refresh_token, token_type, "
      "expires_at, refresh_expires_at, encrypted_extra_json, version, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?) "
      "ON CONFLICT (connection_id) DO UPDATE SET encrypted_access_token = excluded.encrypted_access_token, "
      "encrypted_refresh_token = excluded.encrypted_refresh_token, token_type = excluded.token_type, "
      "expires_at = excluded.expires_at, refresh_expires_at = excluded.refresh_expires_at, "
      "encrypted_extra_json = excluded.encrypted_extra_json, version = channel_credentials.version + 1, "
      "updated_at = excluded.updated_at",
      {connection_id, runtime::text_or_null(access), runtime::text_or_null(refresh), runtime::text_or_null(c.token_type),
       runtime::text_or_null(c.expires_at), runtime::text_or_null(c.refresh_expires_at), runtime::text_or_null(extra),
       runtime::db_now()}));
  return {};
}

Result<std::optional<json>> ChannelConnectionRepository::get_credentials(const std::string& connection_id) {
  if (!cipher_) return std::optional<json>();
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::optional<std::vector<std::optional<std::string>>> row;
  LINVO_TRY(runtime::each_bound(conn,
                                "SELECT encrypted_access_token, encrypted_refresh_token, token_type, expires_at, "
                                "refresh_expires_at, encrypted_extra_json FROM channel_credentials WHERE connection_id = ?",
                                {connection_id}, [&](const SqliteStatement& st) {
                                  row.emplace();
                                  // The positions follow the SELECT above: 0, 1 and 5 are cipher
                                  // text, while 2 to 4 are stored plain.
                                  for (int i = 0; i < 6; ++i) row->push_back(runtime::column_opt(st, i));
                                }));
  if (!row) return std::optional<json>();
  auto access = cipher_->decrypt_text((*row)[0]);
  auto refresh = cipher_->decrypt_text((*row)[1]);
  auto extra_text = cipher_->decrypt_text((*row)[5]);
  json extra = json::object();
  // The three results may be dereferenced only once this holds. One unreadable value makes the
  // whole set unavailable, so a caller does not get an access token without its matching refresh
  // token or extra data.
  bool readable = access.ok() && refresh.ok() && extra_text.ok();
  if (readable && *extra_text && !(*extra_text)->empty()) {
    // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object
    // and so counts as unreadable. Missing or empty extra text skips this step and leaves an empty
    // object.
    extra = json::parse(**extra_text, nullptr, false);
    readable = extra.is_object();
  }
  if (!readable) {
    channel_log(30, "Unable to decrypt channel connection credentials; treating credentials as unavailable");
    return std::optional<json>();
  }
  // Expiry times pass through the same conversion as connection times, whereas the token fields
  // become plain text or null.
  const auto time = [](const std::optional<std::string>& v) { return runtime::stored_time_json(v); };
  const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return std::optional<json>(json{{"connection_id", connection_id}, {"access_token", opt(*access)},
                                  {"refresh_token", opt(*refresh)}, {"token_type", opt((*row)[2])},
                                  {"expires_at", time((*row)[3])}, {"refresh_expires_at", time((*row)[4])},
                                  {"extra", extra}});
}

// Insertion and consumption both derive the key here. Changing the hash would make states already
// pending impossible to find.
std::string ChannelConnectionRepository::hash_state(const std::string& state) { return linvo::base::sha256_hex(state); }

// Works on the caller's connection so that the insert joins a transaction already open there, as
// the capped variant needs. Without a cipher it still accepts a state that has no code verifier;
// with one it fails before anything is written.
Result<void> ChannelConnectionRepository::insert_oauth_state(linvo::base::SqliteConnection& conn, const OAuthState& s) {
  std::optional<std::string> verifier;
  if (s.code_verifier) {
    if (!cipher_) return key_required();
    LINVO_ASSIGN_OR_RETURN(verifier, cipher_->encrypt_text(s.code_verifier));
  }
  LINVO_TRY(runtime::exec_bound(
      conn,
      "INSERT INTO channel_oauth_states (state_hash, owner_user_id, provider, code_verifier_encrypted, nonce_hash, "
      "redirect_after, requested_scopes_json, metadata_json, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {hash_state(s.state), s.owner_user_id, s.provider, runtime::text_or_null(verifier),
       runtime::text_or_null(s.nonce_hash), runtime::text_or_null(s.redirect_after),
       runtime::json_column_text(s.requested_scopes.is_array() ? s.requested_scopes : json::array()),
       runtime::json_column_text(s.metadata.is_object() ? s.metadata : json::object()),
       runtime::format_db_time(s.expires_at), runtime::db_now()}));
  return {};
}

Result<void> ChannelConnectionRepository::create_oauth_state(const OAuthState& state) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return insert_oauth_state(conn, state);
}

Result<bool> ChannelConnectionRepository::create_oauth_state_within_cap(const OAuthState& state, int max_pending,
                                                                        std::optional<runtime::TimePoint> now) {
  // One formatted instant serves both the delete and the count, so a row cannot slip between them:
  // expiry before it is deleted, expiry at or after it counts as live.
  const std::string at = runtime::format_db_time(now.value_or(runtime::utc_now()));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // The delete takes the database's write lock first, so concurrent sign-ins count one by one.
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  LINVO_TRY(runtime::exec_bound(conn,
                                "DELETE FROM channel_oauth_states WHERE owner_user_id = ? AND provider = ? AND expires_at < ?",
                                {state.owner_user_id, state.provider, at}));
  std::int64_t live = 0;
  LINVO_TRY(runtime::each_bound(conn,
                                "SELECT COUNT(*) FROM channel_oauth_states WHERE owner_user_id = ? AND provider = ? AND "
                                "consumed_at IS NULL AND expires_at >= ?",
                                {state.owner_user_id, state.provider, at},
                                [&](const SqliteStatement& st) { live = st.column_int64(0); }));
  // With a cap of 3, two live states allow a third and three refuse the next; a cap of 0 refuses
  // every one. Consumed states do not use up the cap. The rollback also undoes the deletion of
  // expired rows, which a later call repeats.
  if (live >= max_pending) return false;  // the transaction rolls back
  LINVO_TRY(insert_oauth_state(conn, state));
  LINVO_TRY(tx.commit());
  return true;
}

Result<std::int64_t> ChannelConnectionRepository::delete_expired_oauth_states(std::optional<runtime::TimePoint> now) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Consumed rows are removed here too once their expiry has passed; until then they stay in the
  // table.
  return runtime::exec_bound(conn, "DELETE FROM channel_oauth_states WHERE expires_at < ?",
                             {runtime::format_db_time(now.value_or(runtime::utc_now()))});
}

Result<std::int64_t> ChannelConnectionRepository::count_oauth_states(const std::string& owner_user_id,
                                                                     const std::string& provider, bool active_only,
                                                                     std::optional<runtime::TimePoint> now) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::string sql = "SELECT COUNT(*) FROM channel_oauth_states WHERE owner_user_id = ? AND provider = ?";
  std::vector<json> args{owner_user_id, provider};
  // Without this filter the count includes consumed states and expired ones not yet deleted. A
  // state that expires exactly at `now` still counts as active, as in the capped insert.
  if (active_only) {
    sql += " AND consumed_at IS NULL AND expires_at >= ?";
    args.push_back(runtime::format_db_time(now.value_or(runtime::utc_now())));
  }
  std::int64_t count = 0;
  LINVO_TRY(runtime::each_bound(conn, sql, args, [&](const SqliteStatement& st) { count = st.column_int64(0); }));
  return count;
}

Result<std::optional<json>> ChannelConnectionRepository::consume_oauth_state(const std::string& provider,
                                                                             const std::string& state,
                                                                             std::optional<runtime::TimePoint> now) {
  const std::string at = runtime::format_db_time(now.value_or(runtime::utc_now()));
  const std::string key = hash_state(state);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  // Runs before the lookup, which itself has no expiry condition: an expired state is rejected
  // because its row is already gone.
  LINVO_TRY(runtime::exec_bound(conn, "DELETE FROM channel_oauth_states WHERE expires_at < ?", {at}));
  std::optional<json> found;
  LINVO_TRY(runtime::each_bound(
      conn,
      "SELECT owner_user_id, provider, requested_scopes_json, metadata_json, redirect_after, consumed_at "
      "FROM channel_oauth_states WHERE state_hash = ?",
      {key}, [&](const SqliteStatement& st) {
        // A state presented for the wrong provider is treated as not found but is not marked
        // consumed, so it stays usable for its own provider. A consumed_at that is already set
        // means the state was used before.
        if (st.column_text(1) != provider || !st.column_is_null(5)) return;
        const json scopes = runtime::parse_json_column(runtime::column_opt(st, 2), json::array());
        const json metadata = runtime::parse_json_column(runtime::column_opt(st, 3), json::object());
        found = json{{"owner_user_id", st.column_text(0)},
                     {"provider", st.column_text(1)},
                     {"requested_scopes", scopes.is_array() ? scopes : json::array()},
                     {"metadata", metadata.is_object() ? metadata : json::object()},
                     {"redirect_after", st.column_is_null(4) ? json(nullptr) : json(st.column_text(4))}};
      }));
  if (found) {
    // Guarded: of two consumers of one state only the first changes the row.
    LINVO_ASSIGN_OR_RETURN(auto changed,
                           runtime::exec_bound(conn,
                                               "UPDATE channel_oauth_states SET consumed_at = ? WHERE state_hash = ? "
                                               "AND consumed_at IS NULL",
                                               {at, key}));
    // Another consumer got there first, so the details read above must not be handed out.
    if (changed == 0) found.reset();
  }
  // Commits even when nothing was found, so that the removal of expired states lasts.
  LINVO_TRY(tx.commit());
  return found;
}

Result<std::optional<json>> ChannelConnectionRepository::find_connection_by_external_identity(
    const std::string& provider, const std::string& external_account_id, const std::optional<std::string>& workspace_id) {
  // Only connected rows qualify, so a revoked link no longer resolves to its owner. A missing
  // workspace is looked up as "", the form the upsert stores, and therefore does not match an
  // account linked within a named workspace. Should several rows match, the latest updated wins.
  LINVO_ASSIGN_OR_RETURN(auto rows, select("WHERE provider = ? AND external_account_id = ? AND workspace_id = ? AND "
                                           "status = 'connected' ORDER BY updated_at DESC, id DESC LIMIT 1",
                                           {provider, external_account_id, workspace_id.value_or("")}));
  if (rows.empty()) return std::optional<json>();
  return std::optional<json>(rows[0]);
}

Result<std::optional<std::string>> ChannelConnectionRepository::get_thread_id(
    const std::string& connection_id, const std::string& external_conversation_id,
    const std::optional<std::string>& external_topic_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::optional<std::string> thread;
  // A conversation without a topic has its own row under the empty topic. A topic with no mapping
  // gives no thread; the lookup does not fall back to the conversation's own one.
  LINVO_TRY(runtime::each_bound(conn,
                                "SELECT thread_id FROM channel_conversations WHERE connection_id = ? AND "
                                "external_conversation_id = ? AND external_topic_id = ?",
                                {connection_id, external_conversation_id, external_topic_id.value_or("")},
                                [&](const SqliteStatement& st) { thread = st.column_text(0); }));
  return thread;
}

Result<void> ChannelConnectionRepository::set_thread_id(const std::string& connection_id,
                                                        const std::string& owner_user_id, const std::string& provider,
                                                        const std::string& external_conversation_id,
                                                        const std::string& thread_id,
                                                        const std::optional<std::string>& external_topic_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const std::string now = runtime::db_now();
  // Rebinding a conversation moves it to the new thread in place: the existing row keeps its id
  // and created_at, and the freshly made id is discarded. SQLite accepts this conflict target only
  // if a unique index covers the same three columns, so the key here and the schema must change
  // together.
  LINVO_TRY(runtime::exec_bound(
      conn,
      "INSERT INTO channel_conversations (id, connection_id, owner_user_id, provider, external_conversation_id, "
      "external_topic_id, thread_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (connection_id, external_conversation_id, external_topic_id) DO UPDATE SET "
      "thread_id = excluded.thread_id, owner_user_id = excluded.owner_user_id, provider = excluded.provider, "
      "updated_at = excluded.updated_at",
      {hex_id(), connection_id, owner_user_id, provider, external_conversation_id, external_topic_id.value_or(""),
       thread_id, now, now}));
  return {};
}

}  // namespace kestrum::channels
