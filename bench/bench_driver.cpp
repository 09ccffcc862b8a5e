// Run driver benchmarks:
// - the stream reader's frame cutter and frame parser over 50 MB of "messages" frames handed over
//   in pieces of 1 to 64 bytes (the scan offset keeps this linear in the bytes received);
// - one reconcile pass over a run whose 10,000 journal entries are already stored (every entry
//   costs one idempotent ledger call), against the fake sidecar on 127.0.0.1;
// - one run's stream as a long conversation sends it: 20 "values" snapshots of 7 states of about
//   210 KB (the 50th turn of the agent's large walk), each journalled in its own transaction: 1 the
//   stream reader as the driver's tasks run it (one ledger connection for the task, a repeated
//   snapshot journalled in the form made for the one before), 0 the road before (every frame read
//   as JSON and made canonical, a connection for every event).
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/agent/driver/stream.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;

namespace {

const std::string kBenchDigest = "sha256:" + std::string(64, 'a');

// A fresh folder under $LINVO_BENCH_DIR (default: the system temp folder).
fs::path bench_folder() {
  const char* env = std::getenv("LINVO_BENCH_DIR");
  const fs::path dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) /
                       ("linvo-driver-" + linvo::base::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

// A fresh agent store in a folder of its own, removed with it.
struct BenchStore {
  fs::path dir = bench_folder();
  linvo::base::Result<agent::RuntimeStore> store = agent::runtime_store_open(dir / "agent.sqlite");
  // False, the bench told why, when the store did not open.
  bool opened(benchmark::State& state) const {
    if (!store) state.SkipWithError(store.error().c_str());
    return store.ok();
  }
  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The turn of conversation "c1" on its user message "m<n>", opened and committed.
linvo::base::Result<agent::OpenedTurn> open_bench_turn(const agent::RuntimeStore& s, const std::string& n) {
  LINVO_ASSIGN_OR_RETURN(auto tx, agent::LedgerTx::begin(s));
  LINVO_TRY(tx.sql().exec(
      "INSERT OR IGNORE INTO conversation (id, title, created_at, updated_at, full_access) VALUES ('c1', 't', 0, 0, 0);"
      "INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) VALUES ('m" + n +
      "', 'c1', " + n + ", 'user', 0, 'h')"));
  auto epoch = agent::ledger_read_runtime_control(s);
  LINVO_ASSIGN_OR_RETURN(auto t, agent::ledger_open_turn(tx.sql(), "c1", "m" + n, {"kestrum2", "1.0.0", kBenchDigest},
                                                         epoch ? epoch->epoch : 0));
  LINVO_TRY(tx.commit());
  return t;
}

void BM_FrameCutter50MB(benchmark::State& state) {
  std::string body;
  const std::string frame =
      "event: messages\ndata: [{\"type\":\"AIMessageChunk\",\"id\":\"m1\",\"content\":\"一段流式输出的文字 some text\"},"
      "{\"tags\":[]}]\n\n";
  while (body.size() < (50u << 20)) body += frame;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    agent::driver::SseFrameCutter cutter;
    std::size_t pos = 0, step = 0;
    while (pos < body.size()) {
      const std::size_t n = std::min<std::size_t>(1 + (step++ * 37) % 64, body.size() - pos);
      if (!cutter.append(std::string_view(body).substr(pos, n))) state.SkipWithError("append");
      pos += n;
      for (;;) {
        auto f = cutter.next();
        if (!f || !*f) break;
        auto parsed = agent::driver::parse_sse_frame(**f);
        if (!parsed) state.SkipWithError("parse");
        ++frames;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FrameCutter50MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReconcilePass10kStored(benchmark::State& state) {
  BenchStore bench;
  {
    if (!bench.opened(state)) return;
    const std::string& digest = kBenchDigest;
    agent::RuntimeStore s = *bench.store;
    auto t = open_bench_turn(s, "1");
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    (void)agent::ledger_bind_driver_run(s, t->run_attempt_id, "run-1", "1.0.0", digest);
    (void)agent::ledger_bind_session_thread(s, t->session_id, "thread-1", "1.0.0", digest);
    testing::FakeSidecar sidecar({"nonce", "1.0.0", digest, "token"});
    std::vector<nlohmann::json> events;
    for (int i = 0; i < 10000; ++i) events.push_back({{"seq", i}, {"event_type", "metadata"}, {"data", {{"i", i}}}});
    sidecar.set_run_events("run-1", events);
    sidecar.set_run_status("run-1", "running");
    sidecar.set_history("thread-1", nlohmann::json::array({{{"checkpoint_id", "C1"},
                                                            {"values",
                                                             {{"messages", nlohmann::json::array({{{"type", "human"},
                                                               {"additional_kwargs", {{"run_id", "run-1"}}}}})}}},
                                                            {"interrupts", nlohmann::json::array()}}}));
    auto d = agent::driver::create({sidecar.base_url(), "token", "nonce", "1.0.0", digest});
    auto conn = agent::runtime_store_connect(s);
    auto ctx = agent::ledger_driver_context_find(conn->sql(), agent::DriverContextSelector::ByRunAttempt,
                                                 t->run_attempt_id);
    if (!d || !ctx) {
      state.SkipWithError("setup");
      return;
    }
    if (auto first = agent::driver::reconcile_run(**d, s, *ctx); !first) {  // stores the entries once
      state.SkipWithError(first.error().c_str());
      return;
    }
    for (auto _ : state) {
      auto pass = agent::driver::reconcile_run(**d, s, *ctx);
      if (!pass) state.SkipWithError(pass.error().c_str());
    }
    state.counters["entries"] = 10000;
  }
}
BENCHMARK(BM_ReconcilePass10kStored)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StreamOfSnapshots(benchmark::State& state) {
  BenchStore bench;
  {
    if (!bench.opened(state)) return;
    const std::string& digest = kBenchDigest;
    agent::RuntimeStore s = *bench.store;
    testing::FakeSidecar sidecar({"nonce", "1.0.0", digest, "token"});
    auto d = agent::driver::create({sidecar.base_url(), "token", "nonce", "1.0.0", digest});
    if (!d) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    // The stream body: 20 snapshots of 7 states in turn (each state published by the steps after
    // it unchanged, as a real run's are), each holding 200 messages of about 1.1 KB and one more
    // for every state before it.
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < 200; ++i)
      messages.push_back({{"type", i % 2 ? "ai" : "human"}, {"id", "m-" + std::to_string(i)},
                          {"content", std::string(1000, 'a' + i % 26)}});
    std::string body, data;
    int state_shown = -1;
    for (int i = 0; i < 20; ++i) {
      if (const int k = i * 7 / 20; k != state_shown) {
        state_shown = k;
        if (k > 0) messages.push_back({{"type", "ai"}, {"id", "s-" + std::to_string(k)}, {"content", "step"}});
        data = linvo::base::to_json_text(nlohmann::json{{"messages", messages}, {"title", "t"}});
      }
      body += "event: values\nid: 1-" + std::to_string(i) + "\ndata: " + data + "\n\n";
    }
    body += "event: end\ndata: null\n\n";
    const bool reader_road = state.range(0) != 0;
    int turn = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const std::string n = std::to_string(++turn), run = "run-" + n;
      auto t = open_bench_turn(s, n);
      if (!t) {
        state.SkipWithError(t.error().c_str());
        return;
      }
      (void)agent::ledger_bind_driver_run(s, t->run_attempt_id, run, "1.0.0", digest);
      state.ResumeTiming();
      if (reader_road) {
        agent::LedgerThreadConnections keep;
        std::optional<std::string> last;
        agent::driver::RunStreamReader reader(**d, s, t->execution_id, t->run_attempt_id, run, last);
        for (std::size_t at = 0; at < body.size(); at += 16384) {
          if (auto f = reader.feed(std::string_view(body).substr(at, 16384)); !f) {
            state.SkipWithError(f.error().c_str());
            return;
          }
        }
        if (auto end = reader.finish(); !end || !*end) state.SkipWithError("no end");
        continue;
      }
      // The road before: every frame read as JSON and journalled alone, a connection each.
      agent::driver::SseFrameCutter cutter;
      for (std::size_t at = 0; at < body.size(); at += 16384) {
        (void)cutter.append(std::string_view(body).substr(at, 16384));
        for (;;) {
          auto frame = cutter.next();
          if (!frame || !*frame) break;
          auto parsed = agent::driver::parse_sse_frame(**frame);
          if (!parsed || !*parsed || (*parsed)->event != "values") continue;
          auto r = agent::ledger_append_driver_event(s, t->execution_id, t->run_attempt_id, run,
                                                     {*(*parsed)->id, "values", {(*parsed)->data}, 0}, "SSE");
          if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
          }
        }
      }
    }
    state.counters["snapshot_bytes"] = static_cast<double>(data.size());
  }
}
BENCHMARK(BM_StreamOfSnapshots)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
