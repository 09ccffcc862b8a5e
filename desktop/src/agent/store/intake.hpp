#pragma once
// Intake grants: the capability through which the agent hands files back. One grant per
// execution, named by a random token that is also the name of the folder the agent writes into;
// a token is accepted only while the grant is unexpired, of the current runtime epoch, and its
// execution is running. Every operation runs single statements on the caller's connection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"

namespace linvo::app::agent::store {

struct IntakeGrant {
  std::string token;
  std::string conversation_id;
  std::string execution_id;
  std::int64_t owner_epoch = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // created_at + 24 h
  bool operator==(const IntakeGrant&) const = default;
};

inline constexpr std::int64_t kIntakeGrantTtlMs = 86'400'000;

// state dir / "users" / "default" / "threads" / thread / "user-data"; touches no disk.
std::filesystem::path sidecar_thread_user_data_dir(const std::filesystem::path& state_dir, std::string_view thread_id);
// ... / "outputs" / "linvo-intake".
std::filesystem::path intake_outputs_dir(const std::filesystem::path& state_dir, std::string_view thread_id);
// "agent-intake" beside the database, created when missing.
base::Result<std::filesystem::path> intake_root_dir(const std::filesystem::path& db_path);

// 1 to 64 of ASCII letters, digits, "_" and "-".
bool intake_token_charset_ok(std::string_view token);
// A thread id as the sidecar hands it out: a UUID (8-4-4-4-12 hex digits). Anything else is never
// joined into a host path.
bool sidecar_thread_id_ok(std::string_view thread_id);

enum class IntakeGrantKey { Token, ExecutionId };
base::Result<std::optional<IntakeGrant>> intake_grant_load(base::SqliteConnection& conn, IntakeGrantKey by,
                                                           std::string_view key);
// Returns the execution's grant, issuing it once; creates the token folder on every call. A folder
// that cannot be created fails the call (the grant row stays, and the next call tries again).
base::Result<IntakeGrant> intake_grant_issue(base::SqliteConnection& conn, const std::filesystem::path& db_path,
                                             const std::optional<std::filesystem::path>& state_dir,
                                             std::string_view execution_id);
base::Result<IntakeGrant> intake_token_validate(base::SqliteConnection& conn, std::string_view token);
// The sidecar thread of the grant's session, as stored. Where it would become part of a folder
// (issue with a state dir, resolve) a thread id that is no UUID is "INTAKE_THREAD_ID_INVALID:<id>".
base::Result<std::optional<std::string>> intake_grant_thread_id(base::SqliteConnection& conn, std::string_view token);
// The folder the token's files lie in (without the token).
base::Result<std::filesystem::path> intake_token_dir_resolve(base::SqliteConnection& conn,
                                                             const std::filesystem::path& db_path,
                                                             const std::filesystem::path& state_dir,
                                                             std::string_view token);
base::Result<bool> intake_live_execution_exists(base::SqliteConnection& conn, std::string_view conversation_id);
base::Result<ExecutionState> execution_state_by_id(base::SqliteConnection& conn, std::string_view execution_id);

}  // namespace linvo::app::agent::store
