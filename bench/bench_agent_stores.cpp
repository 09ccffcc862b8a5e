// Agent store benchmarks on a database of realistic size: 1,000 conversations with 100 events
// each (100k events, 20k of them messages), 1M sensitive blobs (titles, message bodies and 979k
// old event and record bodies), 1,000 artifacts, 1,000 unsettled egress records and 100 running
// provider chains.
// - start-up recovery: the projection check and replay over the whole log, then settling every
//   egress record and chain (first run) or nothing (later runs);
// - the age purge: the one-statement blob purge (979k bodies purged, 20k message bodies kept) with
//   its log truncation, then the artifact purge.
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/random.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/store/purges.hpp"
#include "desktop/src/agent/store/recovery.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  const char* env = std::getenv("LINVO_BENCH_DIR");
  fs::path dir =
      (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-agent-stores-" + linvo::base::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

void must(const linvo::base::Result<void>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s\n", r.error().c_str());
    std::abort();
  }
}

// Builds the fixture with set-based statements; the projection agrees with the log.
fs::path build_fixture(const fs::path& dir) {
  const fs::path db = dir / "agent.sqlite";
  auto conn = agent::agent_db_open(db);
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().c_str());
    std::abort();
  }
  auto& c = conn->sql();
  must(c.exec("BEGIN IMMEDIATE"));
  must(c.exec(R"SQL(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at)
SELECT printf('%032x', i), printf('%064x', i), 64,
       CASE WHEN i < 1000 THEN CAST('title-' || i AS BLOB)
            WHEN i < 21000 THEN CAST('message body ' || (i - 1000) AS BLOB)
            ELSE zeroblob(64) END, 0
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO conversation (id, title, created_at, updated_at, event_hwm) SELECT printf('c%04d', i), 'title-' || i, 0, 0, 100 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, aggregate_id, event_type, payload_hash, payload_blob_ref)
SELECT printf('c%04d', i / 100), i % 100 + 1, 0, 'user_ui',
       CASE WHEN i % 100 BETWEEN 1 AND 20 THEN 'm' || ((i / 100) * 20 + i % 100 - 1) END,
       CASE WHEN i % 100 = 0 THEN 'CONVERSATION_CREATED' WHEN i % 100 <= 20 THEN 'MESSAGE_CREATED' ELSE 'DRAFT_CREATED' END,
       CASE WHEN i % 100 = 0 THEN printf('%064x', i / 100)
            WHEN i % 100 <= 20 THEN printf('%064x', 1000 + (i / 100) * 20 + i % 100 - 1)
            ELSE printf('%064x', 21000 + (i / 100) * 79 + i % 100 - 21) END,
       CASE WHEN i % 100 = 0 THEN printf('%032x', i / 100)
            WHEN i % 100 <= 20 THEN printf('%032x', 1000 + (i / 100) * 20 + i % 100 - 1)
            ELSE printf('%032x', 21000 + (i / 100) * 79 + i % 100 - 21) END
FROM n;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 19999)
INSERT INTO message (id, conversation_id, event_seq, role, created_at, body_ref, content_hash)
SELECT 'm' || k, printf('c%04d', k / 20), k % 20 + 2, 'user', 0, printf('%032x', 1000 + k), printf('%064x', 1000 + k) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO model_egress (id, conversation_id, provider, request_hash, request_chars, call_seq, state, created_at)
SELECT 'e' || i, printf('c%04d', i), 'p', 'h', 1, 1, 'PREPARED', 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO provider_chain_state (chain_id, conversation_id, provider, model, state, created_at, updated_at)
SELECT 'ch' || i, printf('c%04d', i), 'p', 'm', 'RUNNING', 0, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO artifact (id, conversation_id, kind, path, content_hash, size, complete, producer_version, params_hash, created_at)
SELECT 'a' || i, printf('c%04d', i), 'units', '/nonexistent/' || i, 'h', 0, 1, '{}', 'p', 0 FROM n;
INSERT INTO artifact_input SELECT 'a' || (i + 1), 'a' || i FROM (WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 998) SELECT i FROM n);
)SQL"));
  must(c.exec("COMMIT"));
  must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return db;
}

void BM_StartupRecovery(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path db = build_fixture(dir);
  for (auto _ : state) {
    auto r = agent::store::conversation_store_startup_recovery(db);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartupRecovery)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AgePurge(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir();
    const fs::path db = build_fixture(dir);
    state.ResumeTiming();
    auto blobs = agent::store::sensitive_blob_purge_expired(db, 2'592'000'000);
    auto artifacts = agent::store::artifact_purge_expired(db, 2'592'000'000);
    if (!blobs || !artifacts) state.SkipWithError(blobs ? artifacts.error().c_str() : blobs.error().c_str());
    if (blobs) state.counters["blobs_purged"] = static_cast<double>(*blobs);
    if (artifacts) state.counters["artifacts_purged"] = static_cast<double>(*artifacts);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgePurge)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
