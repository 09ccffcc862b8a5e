#pragma once
// Helpers of the agent database tests: a private "agent.sqlite", databases built at an older
// schema version by running that version's own statements, and small query helpers.
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/migrate.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct AgentDbDir {
  TempDir temp{"agentdb"};
  std::filesystem::path path = temp.path() / "agent.sqlite";

  // A connection to the file at `version` (migrated there from whatever it holds).
  agent::AgentDbConnection at_version(std::int64_t version) const {
    auto c = agent::agent_db_connect(path);
    EXPECT_TRUE(c.ok()) << err(c);
    auto m = agent::agent_db_migrate_to(*c, version);
    EXPECT_TRUE(m.ok()) << err(m);
    return std::move(c.value());
  }
  agent::AgentDbConnection open() const {
    auto c = agent::agent_db_open(path);
    EXPECT_TRUE(c.ok()) << err(c);
    return std::move(c.value());
  }
};

inline void exec_ok(base::SqliteConnection& c, std::string_view sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
}

inline std::int64_t query_int(base::SqliteConnection& c, std::string_view sql) {
  auto r = base::sqlite_query_int64(c, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << err(r);
  return r.ok() ? *r : -1;
}

// Every row of a query, each as its columns' texts joined by '|' (NULL as "NULL").
inline std::vector<std::string> query_rows(base::SqliteConnection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << err(st);
  if (!st.ok()) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.ok()) << err(row);
    if (!row.ok() || !*row) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i > 0) line += "|";
      line += st->column_is_null(i) ? std::string("NULL") : st->column_text(i);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The schema as SQLite records it: type, name, table and statement of every object.
inline std::vector<std::string> schema_of(base::SqliteConnection& c) {
  return query_rows(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

}  // namespace linvo::app::testing
