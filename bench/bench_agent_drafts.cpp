// Draft benchmarks at the limits of a review table:
// - one patch (one decision) on a 5000-item term draft: a whole revision rewritten;
// - 500 patches in a row on one 500-item draft, up to the revision limit, with the database
//   size reached;
// - the first open of a 5000-item rules draft: its creation from a sealed payload with the
//   agent-attested verifications, the automatic verification of every rule item against its
//   quoted source segment (which loads the draft again per item), then the load of its items with
//   the badge of every item.
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft_ops/create.hpp"
#include "desktop/src/agent/draft_ops/patch.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/verifications.hpp"
#include "desktop/src/agent/verify_item/verify.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One throwaway agent database in a directory of its own, holding the single conversation "c1"
// that the draft and artifact calls below name. Set-up failures abort the process, because the
// helpers have no benchmark state to report them to.
struct Fixture {
  fs::path dir, db;
  Fixture() {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    // An empty variable counts as unset. The random suffix keeps fixtures apart when they share a
    // parent folder.
    dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-drafts-" + linvo::base::random_hex(6));
    fs::create_directories(dir);
    db = dir / "agent.sqlite";
    auto conn = agent::agent_db_open(db);
    if (!conn || !conn->sql().exec("INSERT INTO conversation (id, title, created_at, updated_at, full_access) "
                                   "VALUES ('c1', 't', 0, 0, 0)"))
      std::abort();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Stores the content under "c1" and returns the new artifact's id, which callers pass to draft
  // creation or embed in other payloads.
  std::string artifact(const std::string& kind, const std::string& content) {
    agent::store::ArtifactRegistration r;
    r.conversation_id = "c1";
    r.kind = kind;
    r.content = content;
    r.producer_version_json = "{}";
    r.params_hash = linvo::base::random_hex(8);
    auto a = agent::store::artifact_register(db, r);
    if (!a) std::abort();
    return a->id;
  }
  // Builds n candidate rows, registers them as one "candidates" artifact and creates a "terms"
  // draft from its id.
  std::string term_draft(int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i)
      a.push_back({{"sourceDisplay", "源术语" + std::to_string(i)}, {"target", "term " + std::to_string(i)},
                   {"sampleSrc", "一个相当长的示例句子,包含源术语" + std::to_string(i)}});
    auto d = agent::draft::draft_create(db, "c1", "", "terms", artifact("candidates", a.dump()));
    if (!d) std::abort();
    return d->id;
  }
  // Sums the main file and its write-ahead log, since pages not yet checkpointed exist only in the
  // log. A file that can't be measured, such as an absent log, adds nothing.
  std::int64_t size() const {
    std::int64_t total = 0;
    for (const auto* suffix : {"", "-wal"}) {
      std::error_code ec;
      const auto s = fs::file_size(fs::path(db.string() + suffix), ec);
      if (!ec) total += static_cast<std::int64_t>(s);
    }
    return total;
  }
};

// The patch body is an array holding one op: key "k" and "accepted" give
// {"ops":[{"decision":"accepted","item_key":"k","op":"set_decision"}]}.
std::string decision(const std::string& key, const char* d) {
  return json{{"ops", {{{"op", "set_decision"}, {"item_key", key}, {"decision", d}}}}}.dump();
}

void BM_OnePatchOn5000Items(benchmark::State& state) {
  Fixture f;
  const auto id = f.term_draft(5000);
  const auto key = agent::draft::draft_load_item_blobs(f.db, "c1", id)->items[0].itemKey;
  // Each patch names the revision it builds on, so rev follows the one returned by the last
  // success. Its parity picks the decision: 1 accepts, 2 rejects, so consecutive revisions do not
  // repeat the same decision.
  std::int64_t rev = 1;
  for (auto _ : state) {
    auto r = agent::draft::draft_apply_patch(f.db, "c1", id, rev, decision(key, rev % 2 ? "accepted" : "rejected"),
                                             "user_ui");
    if (!r) state.SkipWithError(r.error().c_str());
    else rev = r->revision;
  }
}
// A fixed count, so that run time does not decide how many revisions the draft gathers.
BENCHMARK(BM_OnePatchOn5000Items)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_500PatchesInARow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    const auto id = f.term_draft(500);
    const auto key = agent::draft::draft_load_item_blobs(f.db, "c1", id)->items[0].itemKey;
    state.ResumeTiming();
    // The counter itself is the base revision, which relies on every patch raising the revision by
    // exactly one. It runs from 1 to 499, so the last patch takes the draft to revision 500.
    for (std::int64_t rev = 1; rev < 500; ++rev) {
      auto r = agent::draft::draft_apply_patch(f.db, "c1", id, rev, decision(key, rev % 2 ? "accepted" : "rejected"),
                                               "user_ui");
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
    // The size is read off the clock. Timing must be running again when the body ends, because the
    // library stops the timer itself after the last iteration.
    state.PauseTiming();
    state.counters["db_bytes"] = static_cast<double>(f.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_500PatchesInARow)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FirstOpenOf5000ItemRulesDraft(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    // Every segment opens with the same four characters, so one excerpt with range 0 to 4 fits
    // them all. The offsets count characters, not UTF-8 bytes, of which those four take twelve.
    // Positions start at 1: item r0 quotes pos 1.
    json segments = json::array();
    for (int i = 0; i < 5000; ++i)
      segments.push_back({{"text", "数字一律用阿拉伯数字,第 " + std::to_string(i) + " 段"}, {"pos", i + 1},
                          {"source_file_handle", "h"}, {"source_pos", i + 1}});
    const json doc{{"meta", {{"source_role", "style_guide"}, {"parser_version", "p"}, {"normalizer_version", "n"}}},
                   {"rows", segments}};
    // Registered before the rules are built, because every quote carries this artifact's id.
    const auto doc_id = f.artifact("rule_source_doc", doc.dump());
    json rows = json::array();
    for (int i = 0; i < 5000; ++i)
      rows.push_back({{"item_id", "r" + std::to_string(i)},
                      {"item_type", "review_rule"},
                      {"rule_text", "规则 " + std::to_string(i) + ":数字一律用阿拉伯数字"},
                      {"quotes", {{{"corpus_artifact_id", doc_id}, {"pos", i + 1}, {"char_start", 0}, {"char_end", 4},
                                   {"excerpt", "数字一律"}}}},
                      {"origins", {"agent_mined"}},
                      {"verification", {{"status", "partial"}, {"authority", "agent_attested"}}}});
    const json payload{{"meta", {{"scope_key", "k"}, {"tenant", "t"}, {"domain", "d"}, {"src_lang", "zh"},
                                 {"tgt_lang", "en"}}},
                       {"rows", rows}};
    const auto art = f.artifact("rule_candidates", payload.dump());
    // Only the JSON building and artifact registration are left out; creation, verification and
    // loading are all timed.
    state.ResumeTiming();
    auto d = agent::draft::draft_rules_source_check(f.db, "c1", "", art);
    if (!d) {
      state.SkipWithError(d.error().c_str());
      continue;
    }
    // Works on the revision that creation has just returned, and yields the count shown as
    // "verified".
    auto verified = agent::verify_item::draft_autoverify_rule_items(f.db, "c1", d->id, d->revision);
    if (!verified) {
      state.SkipWithError(verified.error().c_str());
      continue;
    }
    state.counters["verified"] = static_cast<double>(*verified);
    // Loaded after verification, as the badge query takes these items together with an open
    // connection rather than the database path.
    auto items = agent::draft::draft_load_item_blobs(f.db, "c1", d->id);
    auto conn = agent::agent_db_connect(f.db);
    if (!items || !conn) {
      state.SkipWithError("load");
      continue;
    }
    auto badges = agent::store::item_verification_list(conn->sql(), d->id, items->items);
    if (!badges) state.SkipWithError(badges.error().c_str());
  }
}
BENCHMARK(BM_FirstOpenOf5000ItemRulesDraft)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
