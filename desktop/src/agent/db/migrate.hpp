#pragma once
// The schema migration runner of "agent.sqlite".
//
// Versions 1 to 11 are applied in ascending order, each in a transaction of its own that also
// records it in `schema_migration` (version, applied_at). A version that fails is rolled back
// whole and stops the runner; the versions committed before it stay.
//
// Several processes (the desktop program, the connector worker) and threads may open the same
// file at the same moment. Each version's transaction therefore re-reads the applied version
// after it holds the write lock and skips a version that another opener has committed in the
// meantime, so that every concurrent opener succeeds.
//
// `schema_migration` itself is created, when missing, in a write transaction of its own for the
// same reason.
//
// A database recorded at a version above the current one was written by a newer build; it is
// refused with "AGENT_DB_SCHEMA_TOO_NEW:version=<found>,supported=11" and never written to.
//
// Once the file is at the current version, the runner adds the count of purged bodies where it
// is missing (purge_count.hpp); it is no numbered version.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent {

inline constexpr std::int64_t kAgentSchemaVersion = 11;

base::Result<void> agent_db_migrate(AgentDbConnection& conn);

// Applies one version that is a single SQL batch.
base::Result<void> agent_db_apply_version(AgentDbConnection& conn, std::int64_t version,
                                          std::string_view sql);

// The largest recorded version, 0 when none (the table must exist).
base::Result<std::int64_t> agent_db_current_version(base::SqliteConnection& conn);

// Runs `steps` as version `version`: "BEGIN IMMEDIATE", a re-read of the applied version under
// the write lock (skipping the version when it is already applied), the steps, the
// `schema_migration` row, "COMMIT". Any failure after BEGIN rolls everything back and returns the
// first error.
using MigrationSteps = std::function<base::Result<void>(base::SqliteConnection&)>;
base::Result<void> agent_db_run_version(AgentDbConnection& conn, std::int64_t version,
                                        const MigrationSteps& steps);

// The statements of the versions that are one batch, and the steps of the others (for the
// runner, and for tests that build databases of older versions).
std::string_view agent_schema_v1_sql();
std::string_view agent_schema_v2_sql();
base::Result<void> agent_schema_v3_steps(base::SqliteConnection& conn);
std::string_view agent_schema_v4_sql();
std::string_view agent_schema_v5_sql();
base::Result<void> agent_schema_v6_steps(base::SqliteConnection& conn);
std::string_view agent_schema_v7_sql();
std::string_view agent_schema_v8_sql();
base::Result<void> agent_db_migrate_v9(base::SqliteConnection& conn);
std::string_view agent_schema_v10_sql();
std::string_view agent_schema_v11_sql();

// Brings the database to `target` (at most the current version); the runner is this with
// target 11, then the count of purged bodies. Tests use it to build databases of an older
// version, and, with target 11, files as a build without the count wrote them.
base::Result<void> agent_db_migrate_to(AgentDbConnection& conn, std::int64_t target);

}  // namespace linvo::app::agent
