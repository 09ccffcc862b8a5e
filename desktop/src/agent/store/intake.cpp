/*
 * Issues the tokens under which an agent hands files back, finds the folder for each, and decides
 * whether a token still counts. intake_grant_issue ties one grant to an execution, copies that
 * execution's epoch into it and makes the token's folder. intake_token_validate later compares the
 * grant with the clock, the runtime epoch and the execution's state. Folders lie under the sidecar
 * thread's outputs when the session is mapped to a thread, otherwise beside the database.
 */
#include "desktop/src/agent/store/intake.hpp"

#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"

namespace linvo::app::agent::store {
namespace {

// Added to refusals where a newer token may work: it tells the agent to take the highest-numbered
// token from the current turn's message and start again in that token's folder, not the old one.
constexpr std::string_view kRetryHint =
    "请回到本回合用户消息末尾的「灵沃数据入境·本回合凭证」块,取其中凭证序号最大的那条 intake_token,在 "
    "/mnt/user-data/outputs/linvo-intake/<新 token>/ 下重新 mkdir -p 并写一份 .ready.jsonl,再用新 token "
    "起头的 intake_path 重试;不要在旧 token 目录里重试。";

// intake_grant_load reads these by position, so the order here must match its getters.
constexpr std::string_view kGrantColumns = "token,conversation_id,execution_id,owner_epoch,created_at,expires_at";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// base::sql::required turns a missing control row into an error, so no caller compares against a
// made-up epoch.
base::Result<std::int64_t> current_epoch(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto epoch, base::sql::integer(conn, "SELECT epoch FROM agent_runtime_control WHERE singleton = 1"));
  return base::sql::required(epoch);
}

}  // namespace

std::filesystem::path sidecar_thread_user_data_dir(const std::filesystem::path& state_dir, std::string_view thread_id) {
  // Joining with an absolute path discards the left side, and ".." is kept as it is, so an id must
  // pass sidecar_thread_id_ok before it is used here.
  return state_dir / "users" / "default" / "threads" / std::string(thread_id) / "user-data";
}

std::filesystem::path intake_outputs_dir(const std::filesystem::path& state_dir, std::string_view thread_id) {
  return sidecar_thread_user_data_dir(state_dir, thread_id) / "outputs" / "linvo-intake";
}

base::Result<std::filesystem::path> intake_root_dir(const std::filesystem::path& db_path) {
  // A bare file name such as "agent.db" has no parent part, so there is no folder to place the
  // intake root beside.
  if (!db_path.has_parent_path()) return base::Error{"agent db has no parent dir"};
  auto dir = db_path.parent_path() / "agent-intake";
  std::error_code ec;
  // symlink_status does not follow links, so any existing entry, even a link whose target is gone,
  // is returned as it stands. When nothing exists ec may hold an error from this probe;
  // create_directories resets it, so the test below sees only the creation's result.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return dir;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error{ec.message()};
  return dir;
}

// The token names a folder, and leaving out "/" and "." keeps it a single path component. Issued
// tokens are 32 hex digits, well within the limit of 64.
bool intake_token_charset_ok(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool sidecar_thread_id_ok(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The 36 characters are 32 hex digits and 4 dashes. Index 8 follows the first group of eight,
    // and indexes 13, 18 and 23 each follow a group of four, leaving twelve digits at the end.
    // Version and variant digits are not examined.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

base::Result<std::optional<IntakeGrant>> intake_grant_load(base::SqliteConnection& conn, IntakeGrantKey by,
                                                           std::string_view key) {
  // A bound parameter cannot stand for a column name, so the column comes from one of two literals
  // while the key itself is bound.
  const std::string q = "SELECT " + std::string(kGrantColumns) + " FROM intake_grant WHERE " +
                        (by == IntakeGrantKey::Token ? "token" : "execution_id") + " = ?1";
  std::optional<IntakeGrant> out;
  LINVO_TRY(base::sql::first(
      conn, q,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        // The row is gathered in a local and moved out only when all columns were read. With no
        // matching row the result is an empty optional, not an error.
        IntakeGrant g;
        LINVO_ASSIGN_OR_RETURN(g.token, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(g.conversation_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(g.execution_id, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(g.owner_epoch, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(g.created_at, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(g.expires_at, st.get_int64(5));
        out = std::move(g);
        return base::ok_result();
      },
      key));
  return out;
}

base::Result<std::optional<std::string>> intake_grant_thread_id(base::SqliteConnection& conn, std::string_view token) {
  LINVO_ASSIGN_OR_RETURN(
      auto thread,
      base::sql::text(conn,
                "SELECT m.driver_id FROM intake_grant g JOIN acl_execution e ON e.execution_id = g.execution_id "
                "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_driver_mapping m ON m.acl_kind = 'session' "
                "AND m.acl_id = t.session_id AND m.driver_kind = 'thread' WHERE g.token = ?1",
                token));
  return thread;
}

namespace {

// The thread id came from a sidecar reply; only a UUID is ever joined into a host path.
base::Result<std::filesystem::path> thread_intake_dir(const std::filesystem::path& state_dir, const std::string& thread) {
  if (!sidecar_thread_id_ok(thread)) return base::Error{"INTAKE_THREAD_ID_INVALID:" + thread};
  return intake_outputs_dir(state_dir, thread);
}

}  // namespace

base::Result<std::filesystem::path> intake_token_dir_resolve(base::SqliteConnection& conn,
                                                             const std::filesystem::path& db_path,
                                                             const std::filesystem::path& state_dir,
                                                             std::string_view token) {
  LINVO_ASSIGN_OR_RETURN(auto thread, intake_grant_thread_id(conn, token));
  // An invalid thread id fails here instead of falling back to the root folder. An unknown token
  // has no thread either, so it resolves to the root folder; this function does not validate
  // tokens.
  if (thread) return thread_intake_dir(state_dir, *thread);
  return intake_root_dir(db_path);
}

base::Result<IntakeGrant> intake_grant_issue(base::SqliteConnection& conn, const std::filesystem::path& db_path,
                                             const std::optional<std::filesystem::path>& state_dir,
                                             std::string_view execution_id) {
  // A repeated call for the same execution finds its earlier grant and keeps that token and
  // expiry; only the folder step runs again.
  LINVO_ASSIGN_OR_RETURN(auto existing, intake_grant_load(conn, IntakeGrantKey::ExecutionId, execution_id));
  if (!existing) {
    std::optional<std::pair<std::string, std::int64_t>> owner;
    LINVO_TRY(base::sql::first(
        conn,
        "SELECT s.conversation_id, e.owner_epoch FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
        "JOIN acl_session s ON s.session_id = t.session_id WHERE e.execution_id = ?1",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(auto conv, st.get_text(0));
          // The epoch is the execution's own, not the current one, so a grant issued for an
          // execution of an earlier epoch is refused by intake_token_validate from the start.
          LINVO_ASSIGN_OR_RETURN(auto epoch, st.get_int64(1));
          owner.emplace(std::move(conv), epoch);
          return base::ok_result();
        },
        execution_id));
    if (!owner) return base::Error{"INTAKE_EXECUTION_UNKNOWN:" + std::string(execution_id)};
    const std::int64_t now = agent_now_unix_ms();
    // OR IGNORE skips a row that would break a uniqueness rule, and the reload below then returns
    // whichever grant stands for this execution. The expiry is the issue time plus 86,400,000 ms:
    // issued at 1,000, it ends at 86,401,000.
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT OR IGNORE INTO intake_grant (token, conversation_id, execution_id, owner_epoch, "
                        "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        base::random_hex(16), owner->first, execution_id, owner->second, now, now + kIntakeGrantTtlMs));
  }
  LINVO_ASSIGN_OR_RETURN(auto grant, intake_grant_load(conn, IntakeGrantKey::ExecutionId, execution_id));
  if (!grant) return base::Error{"INTAKE_GRANT_MISSING_AFTER_INSERT"};
  LINVO_ASSIGN_OR_RETURN(auto thread, intake_grant_thread_id(conn, grant->token));
  std::filesystem::path dir;
  // The thread folder needs both a state directory and a mapped thread; lacking either, the root
  // beside the database is used.
  if (state_dir && thread) {
    LINVO_ASSIGN_OR_RETURN(dir, thread_intake_dir(*state_dir, *thread));
  } else {
    LINVO_ASSIGN_OR_RETURN(dir, intake_root_dir(db_path));
  }
  // The agent is told to write below this folder; a grant whose folder does not exist is useless.
  std::error_code ec;
  // Creates missing parents too, and an existing folder is no error, so repeated calls are
  // harmless. The is_directory test below also catches a path where something other than a folder
  // stands.
  std::filesystem::create_directories(dir / grant->token, ec);
  if (ec || !std::filesystem::is_directory(dir / grant->token))
    return base::Error{"INTAKE_DIR_CREATE_FAILED:" + (ec ? ec.message() : std::string("not a directory"))};
  return *grant;
}

base::Result<bool> intake_live_execution_exists(base::SqliteConnection& conn, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto epoch, current_epoch(conn));
  // Queued and interrupted executions count as live here, although intake_token_validate accepts a
  // token only for a running one. The epoch condition leaves out rows that an earlier runtime
  // epoch left in one of these states.
  LINVO_ASSIGN_OR_RETURN(
      auto row, base::sql::integer(conn,
                             "SELECT 1 FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
                             "JOIN acl_session s ON s.session_id = t.session_id WHERE s.conversation_id = ?1 "
                             "AND e.owner_epoch = ?2 AND e.state IN ('QUEUED', 'RUNNING', 'INTERRUPTED') LIMIT 1",
                             conversation_id, epoch));
  return row.has_value();
}

base::Result<ExecutionState> execution_state_by_id(base::SqliteConnection& conn, std::string_view execution_id) {
  LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(conn, "SELECT state FROM acl_execution WHERE execution_id = ?1",
                                               execution_id));
  // An unknown execution is an error here, whereas intake_token_validate reads the state itself so
  // that it can report "MISSING".
  LINVO_ASSIGN_OR_RETURN(auto text, base::sql::required(state));
  return execution_state_parse(text);
}

base::Result<IntakeGrant> intake_token_validate(base::SqliteConnection& conn, std::string_view token) {
  // The checks run in a fixed order and the first failure names the reason; this one needs no
  // query.
  if (!intake_token_charset_ok(token)) return base::Error{"INTAKE_TOKEN_INVALID: token 字符集非法"};
  LINVO_ASSIGN_OR_RETURN(auto grant, intake_grant_load(conn, IntakeGrantKey::Token, token));
  if (!grant) return base::Error{"INTAKE_TOKEN_UNKNOWN: 凭证不存在"};
  // The expiry instant is already too late: a grant ending at 86,401,000 is accepted at 86,400,999
  // and refused at 86,401,000.
  if (agent_now_unix_ms() >= grant->expires_at) return base::Error{"INTAKE_TOKEN_EXPIRED: 凭证已过期"};
  LINVO_ASSIGN_OR_RETURN(auto epoch, current_epoch(conn));
  // Any difference refuses the token, whether the grant's epoch is lower or higher.
  if (epoch != grant->owner_epoch)
    return base::Error{"INTAKE_TOKEN_STALE_EPOCH: grant@" + std::to_string(grant->owner_epoch) + " current@" +
                       std::to_string(epoch) + " —— 灵沃运行时已换代,换代前签发的凭证全部作废。" +
                       std::string(kRetryHint)};
  LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(conn, "SELECT state FROM acl_execution WHERE execution_id = ?1",
                                               grant->execution_id));
  if (state) {
    LINVO_ASSIGN_OR_RETURN(auto running, execution_state_parse(*state));
    // The only successful exit; a missing execution or any other state falls through to the
    // refusal.
    if (running == ExecutionState::Running) return *grant;
  }
  // The token is refused either way; this only picks the advice. With a live execution in the
  // conversation the agent is told to retry with a newer token, otherwise to stop retrying, since
  // no token would help.
  LINVO_ASSIGN_OR_RETURN(bool live, intake_live_execution_exists(conn, grant->conversation_id));
  const std::string detail =
      live ? "这张凭证属于已经结束的上一个回合,已作废;本会话此刻另有进行中的回合。" + std::string(kRetryHint)
           : std::string("这张凭证属于已经结束的上一个回合,已作废;本会话此刻也没有进行中的回合——本次调用不属于任何回合,"
                         "换 token 也没用,请停止重试。");
  return base::Error{"INTAKE_TOKEN_INACTIVE: execution state=" + state.value_or("MISSING") + " —— " + detail};
}

}  // namespace linvo::app::agent::store
