/*
 * Brings a database up to a target schema by walking one ordered table of versions and running
 * those above the highest recorded one. That highest version is read once to choose the steps and
 * again inside each step's transaction, where the second reading decides. A step and its
 * `schema_migration` row commit together, so a failed run can resume at the first unrecorded
 * version.
 */
#include "desktop/src/agent/db/migrate.hpp"

#include <string>

#include "desktop/src/agent/db/purge_count.hpp"

namespace linvo::app::agent {

namespace {

struct VersionEntry {
  std::int64_t version;
  MigrationSteps steps;
};

MigrationSteps batch(std::string_view (*sql)()) {
  return [sql](base::SqliteConnection& c) { return c.exec(sql()); };
}

// Keep the entries ascending: the runner follows list order and compares against the maximum
// recorded version, so a lower version placed after a higher one would be skipped as already
// applied.
const std::vector<VersionEntry>& versions() {
  static const std::vector<VersionEntry> kVersions = {
      {1, batch(agent_schema_v1_sql)},  {2, batch(agent_schema_v2_sql)},
      {3, agent_schema_v3_steps},       {4, batch(agent_schema_v4_sql)},
      {5, batch(agent_schema_v5_sql)},  {6, agent_schema_v6_steps},
      {7, batch(agent_schema_v7_sql)},  {8, batch(agent_schema_v8_sql)},
      {9, agent_db_migrate_v9},         {10, batch(agent_schema_v10_sql)},
      {11, batch(agent_schema_v11_sql)},
  };
  return kVersions;
}

base::Error too_new(std::int64_t found) {
  return base::Error{"AGENT_DB_SCHEMA_TOO_NEW:version=" + std::to_string(found) +
                     ",supported=" + std::to_string(kAgentSchemaVersion)};
}

}  // namespace

base::Result<std::int64_t> agent_db_current_version(base::SqliteConnection& conn) {
  return base::sqlite_query_int64(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_migration");
}

base::Result<void> agent_db_run_version(AgentDbConnection& conn, std::int64_t version,
                                        const MigrationSteps& steps) {
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c, base::SqliteTxMode::immediate));
  // Under the write lock now: another opener may have applied this version (or more) since the
  // runner read the version.
  LINVO_ASSIGN_OR_RETURN(const std::int64_t applied, agent_db_current_version(c));
  // Must come before the skip below, which would otherwise report success for a file at version
  // 12.
  if (applied > kAgentSchemaVersion) return too_new(applied);
  // Nothing has been written yet, so the rollback only ends the transaction. If the runner read 9
  // and another opener then reached 11, steps 10 and 11 both end here.
  if (applied >= version) return tx.rollback();
  LINVO_TRY(steps(c));
  LINVO_ASSIGN_OR_RETURN(auto ins,
                         c.prepare("INSERT INTO schema_migration (version, applied_at) VALUES (?1, ?2)"));
  LINVO_TRY(ins.bind(1, version));
  LINVO_TRY(ins.bind(2, agent_now_unix_ms()));
  LINVO_TRY(ins.run());
  return tx.commit();
}

base::Result<void> agent_db_apply_version(AgentDbConnection& conn, std::int64_t version,
                                          std::string_view sql) {
  return agent_db_run_version(conn, version,
                              [sql](base::SqliteConnection& c) { return c.exec(sql); });
}

base::Result<void> agent_db_migrate_to(AgentDbConnection& conn, std::int64_t target) {
  auto& c = conn.sql();
  {
    // Under the write lock: an opener whose read snapshot went stale while another created the
    // table would otherwise fail at once ("database is locked") instead of waiting its turn.
    LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c, base::SqliteTxMode::immediate));
    LINVO_TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS schema_migration ("
        "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"));
    LINVO_TRY(tx.commit());
  }
  LINVO_ASSIGN_OR_RETURN(const std::int64_t current, agent_db_current_version(c));
  if (current > kAgentSchemaVersion) return too_new(current);
  for (const auto& v : versions()) {
    // With current 9 and target 11 this runs 10 and 11; with target 5 it runs nothing, as there is
    // no downgrade.
    if (v.version <= current || v.version > target) continue;
    LINVO_TRY(agent_db_run_version(conn, v.version, v.steps));
  }
  return {};
}

base::Result<void> agent_db_migrate(AgentDbConnection& conn) {
  LINVO_TRY(agent_db_migrate_to(conn, kAgentSchemaVersion));
  // Comes last because its trigger is created on `sensitive_blob`, which must already exist.
  return agent_db_ensure_purge_count(conn.sql());
}

}  // namespace linvo::app::agent
