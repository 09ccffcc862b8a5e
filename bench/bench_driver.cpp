// Run driver benchmarks:
// - the stream reader's frame cutter and frame parser over 50 MB of "messages" frames handed over
//   in pieces of 1 to 64 bytes (the scan offset keeps this linear in the bytes received);
// - one reconcile pass over a run whose 10,000 journal entries are already stored (every entry
//   costs one idempotent ledger call), against the fake sidecar on 127.0.0.1;
// - one run's stream as a long conversation sends it: 20 "values" snapshots of 7 states of about
//   210 KB (the 50th turn of the agent's large walk), each journalled in its own transaction: 1 the
//   stream reader as the driver's tasks run it (one ledger connection for the task, a repeated
//   snapshot journalled in the form made for the one before), 0 the road before (every frame read
//   as JSON and made canonical, a connection for every event);
// - one reconcile pass at the 100th turn of a conversation: its history's pages (four checkpoints
//   of about 125 KB each, the whole conversation in every one) read up to the end of the run's 13
//   checkpoints, four pages, the newest checkpoint holding the run's pending interrupt: 1 the pass
//   as it runs (each page checked whole, then its rows read for the members the walk uses), 0 the
//   road before (each page parsed into a tree).
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/random.hpp"
#include "bench/agent_walk_turn.hpp"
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

// The turn of user message "m1", its run bound as `run_id` and its session to "thread-1", as the
// driver finds them once the run has started; none (the bench skipped) when it cannot be opened.
std::optional<agent::OpenedTurn> open_bound_turn(benchmark::State& state, const agent::RuntimeStore& s,
                                                 const std::string& run_id) {
  auto t = open_bench_turn(s, "1");
  if (!t) {
    state.SkipWithError(t.error().c_str());
    return std::nullopt;
  }
  (void)agent::ledger_bind_driver_run(s, t->run_attempt_id, run_id, "1.0.0", kBenchDigest);
  (void)agent::ledger_bind_session_thread(s, t->session_id, "thread-1", "1.0.0", kBenchDigest);
  return std::move(*t);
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
    auto t = open_bound_turn(state, s, "run-1");
    if (!t) return;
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

// The history of a conversation at its 100th turn, newest first: the 13 checkpoints of run
// "run-100" (the newest with a pending interrupt), then 7 of "run-99". Every checkpoint holds the
// whole conversation so far, six messages a turn as the agent stores them (the translator's
// message naming its run, two tool calls with their results, the answer), some 1.2 KB a turn.
std::vector<std::string> long_history_rows() {
  using nlohmann::json;
  const std::string file = linvo::bench::kWalkTurnFile;
  json messages = json::array();
  for (int turn = 1; turn < 99; ++turn)
    for (auto& m : linvo::bench::walk_turn_messages(turn)) messages.push_back(std::move(m));
  std::vector<std::string> oldest_first;
  for (int turn = 99; turn <= 100; ++turn) {
    const auto added = linvo::bench::walk_turn_messages(turn);
    const int checkpoints = turn == 100 ? 13 : 7;
    for (int k = 1; k <= checkpoints; ++k) {
      // The turn's messages come in over its checkpoints; the last ones repeat the whole turn.
      json values = {{"messages", messages}, {"title", "两百轮"}, {"todos", json::array()}};
      for (std::size_t i = 0; i < std::min<std::size_t>(added.size(), static_cast<std::size_t>(k)); ++i)
        values["messages"].push_back(added[i]);
      json interrupts = json::array();
      if (turn == 100 && k == checkpoints)
        interrupts.push_back({{"id", "int-100"},
                              {"value", {{"action_requests", json::array({{{"name", "read_file"},
                                                                           {"args", {{"path", file}}},
                                                                           {"description", "read"}}})}}}});
      json row = {{"checkpoint_id", "C" + std::to_string(turn) + "-" + std::to_string(k)},
                  {"values", std::move(values)},
                  {"metadata", {{"step", k}, {"source", "loop"}}},
                  {"tasks", json::array()},
                  {"interrupts", std::move(interrupts)}};
      oldest_first.push_back(linvo::base::to_json_text(row));
    }
    for (const auto& m : added) messages.push_back(m);
  }
  return {oldest_first.rbegin(), oldest_first.rend()};
}

void BM_ReconcileLongHistory(benchmark::State& state) {
  BenchStore bench;
  {
    if (!bench.opened(state)) return;
    const std::string& digest = kBenchDigest;
    agent::RuntimeStore s = *bench.store;
    auto t = open_bound_turn(state, s, "run-100");
    if (!t) return;
    testing::FakeSidecar sidecar({"nonce", "1.0.0", digest, "token"});
    sidecar.set_run_status("run-100", "interrupted");
    // The pages served as text, as the sidecar serves them: the newest four rows, or the four
    // below the "before" cursor.
    const std::vector<std::string> rows = long_history_rows();
    std::map<std::string, std::string> pages;  // by cursor ("" for the first)
    std::size_t row_bytes = 0;
    for (std::size_t at = 0; at < rows.size(); at += 4) {
      std::string body = "[";
      for (std::size_t i = at; i < std::min(rows.size(), at + 4); ++i) body += (i > at ? "," : "") + rows[i];
      body += "]";
      const std::string cursor = at == 0 ? "" : nlohmann::json::parse(rows[at - 1])["checkpoint_id"].get<std::string>();
      pages[cursor] = std::move(body);
    }
    for (const auto& r : rows) row_bytes += r.size();
    std::atomic<std::size_t> served{0};
    sidecar.set_override([&](const testing::FakeSidecarRequest& q) -> std::optional<testing::FakeSidecarReply> {
      if (testing::FakeSidecar::route_of(q) != "history") return std::nullopt;
      const auto at = q.target.find("&before=");
      auto page = pages.find(at == std::string::npos ? "" : q.target.substr(at + 8));
      ++served;
      return testing::FakeSidecarReply{200, {{"Content-Type", "application/json"}},
                                       page == pages.end() ? "[]" : page->second};
    });
    auto d = agent::driver::create({sidecar.base_url(), "token", "nonce", "1.0.0", digest});
    auto conn = agent::runtime_store_connect(s);
    auto ctx = agent::ledger_driver_context_find(conn->sql(), agent::DriverContextSelector::ByRunAttempt,
                                                 t->run_attempt_id);
    if (!d || !ctx) {
      state.SkipWithError("setup");
      return;
    }
    const bool page_read = state.range(0) != 0;
    agent::LedgerThreadConnections keep;  // as the driver's tasks run a pass
    auto pass = [&] {
      return page_read ? agent::driver::reconcile_run(**d, s, *ctx)
                       : agent::driver::TEST_reconcile_run_tree(**d, s, *ctx);
    };
    // The first pass records the interrupt's batch; the timed ones find it recorded.
    if (auto first = pass(); !first || !*first || (*first)->batches != 1) {
      state.SkipWithError(first ? "the pass found no batch" : first.error().c_str());
      return;
    }
    served = 0;
    for (auto _ : state) {
      auto r = pass();
      if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["pages_per_pass"] = static_cast<double>(served) / static_cast<double>(state.iterations());
    state.counters["checkpoint_kb"] = static_cast<double>(row_bytes) / static_cast<double>(rows.size()) / 1024.0;
  }
}
BENCHMARK(BM_ReconcileLongHistory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
