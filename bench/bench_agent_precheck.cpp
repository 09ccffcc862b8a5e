// The commit precheck at the limits of a review table: one call over a corrections draft of 5000
// accepted items (4000 correction terms, 1000 forbidden terms) held against a termbase of 100k
// terms and 1000 forbidden entries (every tenth a pattern) and a rule library of 1000 forbidden
// entries. The call reads the draft from the agent database, reads and indexes both library files,
// compiles the patterns once and compares every item.
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/commands/precheck.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/store.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Fixture {
  fs::path dir, db;
  agent::AssetLibraryDirs dirs;
  std::string draft_id = "d1";

  Fixture() {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-precheck-" + linvo::base::random_hex(6));
    dirs = {dir / "termbases", dir / "rulelibs"};
    fs::create_directories(dirs.termbases);
    fs::create_directories(dirs.rulelibs);
    db = dir / "agent.sqlite";
    auto conn = agent::agent_db_open(db);
    if (!conn || !conn->sql().exec("INSERT INTO conversation (id, title, created_at, updated_at, full_access) "
                                   "VALUES ('c1', 't', 0, 0, 0)"))
      std::abort();
    write_libraries();
    write_draft(conn->sql());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write_libraries() const {
    json terms = json::array();
    for (int i = 0; i < 100000; ++i)
      terms.push_back({{"source", "源术语 " + std::to_string(i)}, {"target", "term " + std::to_string(i)},
                       {"note", i % 7 ? "" : "来自旧表"}});
    json forbidden = json::array();
    for (int i = 0; i < 1000; ++i) {
      if (i % 10 == 0)
        forbidden.push_back({{"term", "bad\\s*word" + std::to_string(i) + "\\b"}, {"isRegex", true}});
      else
        forbidden.push_back({{"term", "禁用词" + std::to_string(i)}, {"note", "n"}});
    }
    std::ofstream(dirs.termbases / "tb.json") << json{{"name", "TB"}, {"terms", terms}, {"forbidden", forbidden}}.dump();
    json rule_forbidden = json::array();
    for (int i = 0; i < 1000; ++i) rule_forbidden.push_back({{"term", "禁 用 " + std::to_string(i)}});
    std::ofstream(dirs.rulelibs / "rl.json") << json{{"revision", 1}, {"forbidden", rule_forbidden}}.dump();
  }

  void write_draft(linvo::base::SqliteConnection& c) const {
    std::vector<agent::records::DraftItem> items;
    for (int i = 0; i < 5000; ++i) {
      agent::records::DraftItem it;
      it.itemKey = "k" + std::to_string(i);
      it.decision = "accepted";
      it.lifecycle = "active";
      if (i < 4000) {
        // Every 20th source is already in the termbase; targets are sentences of some length.
        it.source = i % 20 ? "新术语 " + std::to_string(i) : "源术语  " + std::to_string(i * 7);
        it.target = "a translated sentence with term " + std::to_string(i) + " and some more words around it";
        it.v2 = nlohmann::ordered_json{{"item_type", "correction_term"}, {"scope_key", "k"}};
      } else {
        it.source = "禁 用 " + std::to_string(i % 2000);
        it.v2 = nlohmann::ordered_json{{"item_type", "forbidden_term"}, {"scope_key", "k"}};
      }
      items.push_back(std::move(it));
    }
    auto tx = linvo::base::SqliteTransaction::begin(c);
    if (!tx ||
        !linvo::base::sql::exec(c,
                                "INSERT INTO draft(id,conversation_id,segment_id,kind,state,created_at,"
                                "current_revision,source_artifact_id) VALUES(?1,'c1',NULL,'corrections','OPEN',1,0,NULL)",
                                draft_id) ||
        !agent::draft::draft_revision_write(c, draft_id, 1, "agent", "agent", items))
      std::abort();
    for (const auto& [key, lib] : {std::pair{"__default__", "tb"}, std::pair{"group:__rules__", "rl"}})
      if (!linvo::base::sql::exec(c,
                                  "INSERT INTO draft_target_assignment(draft_id,revision,group_key,target_db_uuid,"
                                  "target_library_id,asset_kind) VALUES(?1,1,?2,'default',?3,'term')",
                                  draft_id, key, lib))
        std::abort();
    if (!tx->commit()) std::abort();
  }
};

void BM_Precheck5000ItemsAgainst100kTerms(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto r = agent::commands::precheck_candidates(f.db, "c1", f.draft_id, f.dirs);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.counters["checked"] = static_cast<double>(r->checked_items);
    state.counters["conflicts"] = static_cast<double>(r->conflicts.size());
  }
}
BENCHMARK(BM_Precheck5000ItemsAgainst100kTerms)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
