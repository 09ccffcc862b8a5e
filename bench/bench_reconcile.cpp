// A reconcile pass over a settled history: 1,000 committed operations with their summary receipts
// and plans, spread over 20 termbases of 500 terms each whose ledgers hold the 50 entries of their
// operations. Every operation is sound, so the pass only checks each receipt against its
// library's ledger: one plan load and one read and parse of the library file per receipt, as
// the pass does with no caching, plus the enqueue, the due-work read and the permission
// maintenance over empty tables. Nothing is written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/coordinator/reconciler.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace fs = std::filesystem;
namespace co = linvo::app::agent::coordinator;
namespace store = linvo::app::agent::store;

namespace {

// The benchmark's name states 1000 receipts (20 * 50) and 20 libraries, so a change to these two
// counts must be carried into it.
constexpr int kLibraries = 20;
constexpr int kOperationsPerLibrary = 50;
constexpr int kTermsPerLibrary = 500;

// Owns the folder that holds both the database and the library files. The destructor removes it
// through the error_code overload, so a failed removal is ignored instead of throwing out of a
// destructor.
struct History {
  fs::path dir;
  fs::path db;
  linvo::app::agent::AssetLibraryDirs roots;
  ~History() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Aborts the whole process, because a half-built history would still give timings, but of
// different work.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_reconcile set-up failed: %s\n", what.c_str());
    std::abort();
  }
}

template <class R>
void must_ok(const R& r, const std::string& what) {
  // error() is read only on failure; a successful result contributes just the step's name.
  must(r.ok(), what + (r.ok() ? std::string() : ": " + r.error()));
}

void build_history(History& h) {
  h.dir = fs::temp_directory_path() / ("bench-reconcile-" + std::to_string(::getpid()));
  // Process ids are reused, so a folder left under the same name is cleared before anything is
  // built in it.
  fs::remove_all(h.dir);
  h.db = h.dir / "agent.sqlite";
  h.roots = {h.dir / "assets" / "termbases", h.dir / "rulelibs"};
  fs::create_directories(h.roots.termbases);
  fs::create_directories(h.roots.rulelibs);

  auto conn = linvo::app::agent::agent_db_open(h.db);
  must_ok(conn, "open");
  auto& sql = conn->sql();
  must_ok(sql.exec("INSERT INTO conversation (id, title, created_at, updated_at) VALUES ('c1', 't', 0, 0)"), "conv");
  // One transaction spans the rows of all the libraries; without it SQLite would commit each
  // insert on its own, which makes the set-up much slower.
  must_ok(sql.exec("BEGIN IMMEDIATE"), "begin");
  for (int lib = 0; lib < kLibraries; ++lib) {
    const std::string library = "tb" + std::to_string(lib);
    const std::string draft = "draft" + std::to_string(lib);
    must_ok(sql.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at) VALUES ('" + draft +
                     "', 'c1', 'terms', 'COMMITTED', 0)"),
            "draft");
    nlohmann::ordered_json terms = nlohmann::ordered_json::array();
    for (int t = 0; t < kTermsPerLibrary; ++t)
      terms.push_back({{"source", "权利要求" + std::to_string(t)}, {"target", "claim " + std::to_string(t)},
                       {"note", "patent term"}});
    nlohmann::ordered_json ledger = nlohmann::ordered_json::array();
    for (int i = 0; i < kOperationsPerLibrary; ++i) {
      const std::string op = library + "-op" + std::to_string(i);
      store::CommitPlanBody body;
      body.draft_id = draft;
      // The 50 plans of a library share one draft and differ by revision, 1 to 50.
      body.draft_revision = i + 1;
      // Each hash input joins a prefix of its own to the operation id, so the values differ
      // between fields as well as between operations.
      body.draft_snapshot_hash = linvo::base::sha256_hex("snapshot" + op);
      body.input_set_hash = linvo::base::sha256_hex("inputs" + op);
      body.target_db_uuid = "termbases";
      body.items = {{"item-" + op, linvo::base::sha256_hex(op), library, "term", linvo::base::sha256_hex("rev" + op)}};
      // The plan comes first because the operation row needs its plan_id and the ledger entry
      // below needs its plan_hash.
      auto plan = store::commit_plan_create(sql, "c1", draft, body.draft_revision, library, "d", body);
      must_ok(plan, "plan");
      must_ok(sql.exec("INSERT INTO operation (operation_id, plan_id, attempt_id, challenge_id, state, created_at, "
                       "updated_at, authorized_until) VALUES ('" + op + "', '" + plan->plan_id + "', 'at-" + op +
                       "', 'ch-" + op + "', 'COMMITTED', 0, 0, 0)"),
              "operation");
      must_ok(sql.exec("INSERT INTO receipt (operation_id, kind, target_db_uuid, target_id, before_revision, "
                       "after_revision, detail_json, created_at) VALUES ('" + op + "', 'summary', 'termbases', '" +
                       library + "', 'b', 'a', '{\"added\":1}', 0)"),
              "receipt");
      // The library's side of the same operation: operationId repeats the id of the operation and
      // receipt rows, and commitPlanHash is the hash of the stored plan. These must agree with the
      // database for the history to count as settled.
      ledger.push_back({{"operationId", op},
                        {"requestHash", linvo::base::sha256_hex("req" + op)},
                        {"commitPlanHash", plan->plan_hash},
                        {"resultJson", R"({"added":1,"items":1,"skipped":0,"updated":0})"},
                        {"beforeDigest", linvo::base::sha256_hex("before" + op)},
                        {"afterDigest", linvo::base::sha256_hex("after" + op)},
                        {"committedAt", 1700000000000LL + i}});
    }
    nlohmann::ordered_json file = {{"id", library}, {"name", "专利术语库 " + library}, {"terms", terms},
                                   {"assetOperations", ledger}};
    std::ofstream out(h.roots.termbases / (library + ".json"), std::ios::binary);
    out << file.dump(2);
    must(static_cast<bool>(out), "library file");
  }
  // The pass is given the database's path, not this connection, so the rows must be committed
  // before it runs.
  must_ok(sql.exec("COMMIT"), "commit");
}

void BM_ReconcilePass1000Receipts20Libraries(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static history is built on the first call, when dir is still empty, and serves the later ones;
  // it is removed at normal process exit.
  static History h;
  if (h.dir.empty()) build_history(h);
  for (auto _ : state) {
    auto r = co::reconcile_pass(h.db, h.roots);
    // Reuse of one history holds only while a pass changes nothing. A single escalated, committed
    // or aborted operation means later passes would measure another state, so the run is reported
    // as an error.
    if (!r.ok() || r->escalated != 0 || r->committed != 0 || r->aborted != 0) {
      state.SkipWithError(r.ok() ? "the pass changed a settled history" : r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts receipts, 20 * 50 = 1000 for each pass, so the reported rate is receipts per second.
  state.SetItemsProcessed(state.iterations() * kLibraries * kOperationsPerLibrary);
}
// CPU time is taken for the whole process, so work on other threads would count too, while the
// iteration count and the rate follow wall-clock time, which includes waits on the disk.
BENCHMARK(BM_ReconcilePass1000Receipts20Libraries)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
