/*
 * Builds the checkpointer and the key-value store that the start-up settings ask for. Both openers
 * first call choose, which reduces the settings to a backend name and a target text, so equal
 * settings lead both to the same place. They then create the memory object, return the PostgreSQL
 * error, or make the parent folder and open the SQLite file, in that order because the open needs
 * the folder.
 */
#include "sidecar/kestrum/runtime/providers.hpp"

#include <filesystem>

#include "base/diagnostic.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
namespace fs = std::filesystem;

namespace {

struct Choice {
  std::string backend;  // "memory", "sqlite", "postgres"
  std::string target;   // connection text
};

// Taken, relative to base_dir, when a legacy sqlite section gives no connection string.
constexpr const char* kDefaultLegacyFile = "store.db";

// `service` names what is being opened, for the unknown-type and add-on texts.
Result<Choice> choose(const ProviderSettings& s, const char* unknown_type_text) {
  if (s.checkpointer) {
    const auto& c = *s.checkpointer;
    if (c.type == "memory") return Choice{"memory", ""};
    if (c.type == "sqlite")
      return Choice{"sqlite", resolve_sqlite_conn_str(c.connection_string.value_or(kDefaultLegacyFile), s.base_dir)};
    if (c.type == "postgres") {
      if (!c.connection_string || c.connection_string->empty())
        return make_error("CHECKPOINTER_CONFIG", "checkpointer.connection_string is required for the postgres backend");
      return Choice{"postgres", *c.connection_string};
    }
    // An unknown type stops here with an error and does not fall through to the `database`
    // section.
    return make_error("CHECKPOINTER_CONFIG", std::string(unknown_type_text) + "'" + c.type + "'");
  }
  // Settings with neither section end up in memory.
  if (!s.database || s.database->backend == "memory") return Choice{"memory", ""};
  const auto& d = *s.database;
  if (d.backend == "sqlite") return Choice{"sqlite", sqlite_database_path(d)};
  if (d.backend == "postgres") {
    if (d.postgres_url.empty())
      return make_error("DATABASE_CONFIG", "database.postgres_url is required for the postgres backend");
    return Choice{"postgres", d.postgres_url};
  }
  return make_error("DATABASE_CONFIG", "Unknown database backend: '" + d.backend + "'");
}

graph::SqliteStore::Connections lend_connections(std::shared_ptr<Database> database) {
  // The lambda owns a share of the database, which therefore lives at least as long as a store
  // that holds this lender.
  return [database = std::move(database)]() -> Result<std::shared_ptr<linvo::base::SqliteConnection>> {
    LINVO_ASSIGN_OR_RETURN(auto conn, database->connect());
    return std::shared_ptr<linvo::base::SqliteConnection>(std::make_shared<DatabaseConnection>(std::move(conn)));
  };
}

linvo::base::Error missing_postgres(const char* service) {
  return make_error("CHECKPOINTER_DRIVER", std::string("The PostgreSQL ") + service +
                                               " add-on is not part of this build of kestrum-sidecar. Install a "
                                               "build with PostgreSQL support, or use the sqlite backend.");
}

}  // namespace

std::string resolve_sqlite_conn_str(const std::string& text, const std::string& base_dir) {
  // SQLite interprets these two forms itself, so treating them as paths would change their
  // meaning.
  if (text == ":memory:" || text.rfind("file:", 0) == 0) return text;
  fs::path p(text);
  // Works on the text alone, so the file need not exist: "../x.db" against "/data/app" becomes
  // "/data/x.db".
  if (p.is_relative()) p = (base_dir.empty() ? fs::current_path() : fs::path(base_dir)) / p;
  return p.lexically_normal().string();
}

Result<void> ensure_sqlite_parent_dir(const std::string& conn_str) {
  if (conn_str == ":memory:" || conn_str.rfind("file:", 0) == 0) return {};
  std::error_code ec;
  const auto parent = fs::path(conn_str).parent_path();
  // SQLite creates a missing database file but not its folders. A folder that already exists is no
  // error, and a bare file name has no parent to create.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return make_error("OS_ERROR", "cannot create " + parent.string() + ": " + ec.message());
  return {};
}

Result<std::shared_ptr<graph::Checkpointer>> make_checkpointer(const ProviderSettings& s) {
  using R = Result<std::shared_ptr<graph::Checkpointer>>;
  LINVO_ASSIGN_OR_RETURN(auto c, choose(s, "Unknown checkpointer type: "));
  if (c.backend == "memory") return R(std::make_shared<graph::MemorySaver>());
  if (c.backend == "postgres") return missing_postgres("checkpoint");
  LINVO_TRY(ensure_sqlite_parent_dir(c.target));
  LINVO_ASSIGN_OR_RETURN(auto saver, graph::SqliteSaver::open(c.target));
  return R(std::make_shared<graph::SqliteSaver>(std::move(saver)));
}

Result<std::shared_ptr<graph::Store>> make_store(const ProviderSettings& s, std::shared_ptr<Database> database) {
  using R = Result<std::shared_ptr<graph::Store>>;
  LINVO_ASSIGN_OR_RETURN(auto c, choose(s, "Unknown store backend type: "));
  if (c.backend == "memory") {
    linvo::base::diagnostic_line("Store: in-process memory (not persistent)");
    return R(std::make_shared<graph::InMemoryStore>());
  }
  if (c.backend == "postgres") return missing_postgres("store");
  LINVO_TRY(ensure_sqlite_parent_dir(c.target));
  // In the runtime database the store's calls take the connections that database keeps per
  // thread, instead of opening the file (and reading its schema) each time.
  graph::SqliteStore::Connections lent;
  // The path texts are compared, not the files, so another spelling of the same file leaves `lent`
  // empty and the store gets no lender.
  if (database && database->path() == c.target) lent = lend_connections(std::move(database));
  LINVO_ASSIGN_OR_RETURN(auto store, graph::SqliteStore::open(c.target, std::move(lent)));
  linvo::base::diagnostic_line("Store: sqlite at " + c.target);
  return R(std::make_shared<graph::SqliteStore>(std::move(store)));
}

}  // namespace kestrum::runtime
