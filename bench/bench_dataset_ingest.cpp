// Dataset ingest benchmarks at the sizes the agent hands over:
// - dataset.ingest of a bilingual_units file of 50,000 lines (about 30 MiB) through the whole
//   command: grant check, read, UTF-8 check, parse, hashes, content file and registration (each
//   iteration under a fresh intake token, so it seals a new artifact);
// - the rule_candidates builder over 50,000 rows with three quotes each, against one sealed rule
//   source document of 1,000 segments of 64 KiB (loaded, verified and parsed once per call).
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/dataset_ingest/candidate_items.hpp"
#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/src/agent/dataset_ingest/scope.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/intake.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
namespace di = agent::dataset_ingest;

namespace {

void must(const linvo::base::Result<void>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s\n", r.error().c_str());
    std::abort();
  }
}
template <class T>
T must(linvo::base::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(r).value();
}

struct Fixture {
  fs::path dir;
  fs::path db;
  Fixture() {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-ingest-" + linvo::base::random_hex(6));
    fs::create_directories(dir);
    db = dir / "agent.sqlite";
    auto conn = must(agent::agent_db_open(db));
    must(conn.sql().exec("INSERT INTO conversation (id, title, created_at, updated_at, full_access) VALUES ('c1', 't', 0, 0, 0)"));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A running execution of c1 with its intake grant; returns the token.
  std::string grant() {
    static int n = 0;
    auto store = must(agent::runtime_store_open(db));
    auto conn = must(agent::agent_db_connect(db));
    const std::string msg = "m" + std::to_string(++n);
    must(linvo::base::sql::exec(conn.sql(),
                                "INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) "
                                "VALUES (?1, 'c1', ?2, 'user', 0, 'h')",
                                msg, static_cast<std::int64_t>(n)));
    const auto epoch = must(agent::ledger_read_runtime_control(store)).epoch;
    auto tx = must(agent::LedgerTx::begin(store));
    auto turn = must(agent::ledger_open_turn(tx.sql(), "c1", msg, {"kestrum2", "1.0.0", "sha256:" + std::string(64, 'a')}, epoch));
    must(tx.commit());
    must(linvo::base::sql::exec(conn.sql(), "UPDATE acl_execution SET state = 'RUNNING' WHERE execution_id = ?1",
                                turn.execution_id));
    return must(agent::store::intake_grant_issue(conn.sql(), db, std::nullopt, turn.execution_id)).token;
  }
};

void BM_IngestBilingualUnits50k(benchmark::State& state) {
  Fixture fx;
  std::string text;
  const std::string body(260, 'x');  // about 620 bytes a line: 30 MiB in all
  for (int i = 0; i < 50'000; ++i)
    text += nlohmann::json{{"src", "权利要求 " + std::to_string(i) + " 所述的装置 " + body},
                           {"tgt", "The device of claim " + std::to_string(i) + " " + body},
                           {"source_id", "seg-" + std::to_string(i)}}
                .dump() +
            "\n";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string token = fx.grant();
    {
      std::ofstream(fx.dir / "agent-intake" / token / "u.ready.jsonl", std::ios::binary) << text;
    }
    agent::records::DatasetIngestArgs a;
    a.kind = "bilingual_units";
    a.intake_path = token + "/u.ready.jsonl";
    a.source_label = "bench";
    state.ResumeTiming();
    auto r = di::domain_dataset_ingest(fx.db, fx.dir, a, {});
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IngestBilingualUnits50k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RuleItems50kAgainst1000Segments(benchmark::State& state) {
  Fixture fx;
  // 1,000 segments of 64 KiB, mixed CJK and ASCII so that offsets are not byte offsets.
  agent::records::RuleSourceDocPayload doc{{"style_guide", "agent_parsed/unversioned", "identity/none"}, {}};
  std::string seg_text;
  while (seg_text.size() < 65'536 - 8) seg_text += (seg_text.size() % 7 == 0) ? "术" : "a";
  for (std::uint64_t p = 1; p <= 1000; ++p) doc.rows.push_back({seg_text, std::nullopt, p, "h", p});
  agent::store::ArtifactRegistration reg;
  reg.conversation_id = "c1";
  reg.kind = "rule_source_doc";
  reg.content = agent::records::rule_source_doc_payload_to_json(doc);
  reg.producer_version_json = "{}";
  reg.params_hash = "p";
  const std::string corpus = must(agent::store::artifact_register(fx.db, reg)).id;
  const std::u32string chars = linvo::base::utf8_to_u32(seg_text);
  auto excerpt = [&](std::size_t s, std::size_t e) {
    std::string out;
    for (std::size_t i = s; i < e; ++i) linvo::base::utf8_append(out, chars[i]);
    return out;
  };
  std::string text;
  for (int i = 0; i < 50'000; ++i) {
    nlohmann::json quotes = nlohmann::json::array();
    for (int k = 0; k < 3; ++k) {
      const std::size_t start = static_cast<std::size_t>((i * 131 + k * 977) % (chars.size() - 40));
      quotes.push_back({{"corpus_artifact_id", corpus}, {"pos", 1 + (i * 3 + k) % 1000}, {"char_start", start},
                        {"char_end", start + 24}, {"excerpt", excerpt(start, start + 24)}});
    }
    text += nlohmann::json{{"item_type", "review_rule"}, {"rule_text", "规则 " + std::to_string(i)}, {"quotes", quotes}}.dump() +
            "\n";
  }
  const auto scope = must(di::dataset_scope_build(std::nullopt, std::nullopt, std::nullopt));
  for (auto _ : state) {
    auto r = di::ingest_rule_items(fx.db, "c1", text, scope);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 50'000));
}
BENCHMARK(BM_RuleItems50kAgainst1000Segments)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
