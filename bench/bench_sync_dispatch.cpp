// How long a sync command's dispatch holds the calling thread (the window's, in the program),
// against how long the call takes to be answered, for commands whose bodies wait on the disk:
// the companion agent's conversation create (a commit into "agent.sqlite", `synchronous = FULL`)
// and list, and the settings save (a durable replace of "settings.json"); beside them the client
// version, a constant, whose hold is the hand-over alone.
// - the hold (the iteration's time; its median and maximum as `hold_p50_us`, `hold_max_us`):
//   from the call into the dispatcher until it returns;
// - `answer_us`: from the same start until the call is answered, which is what the window was
//   held for when the bodies ran on it.
// warm: the program set up once (the setup hook run, the agent's gate passed by a first call) and
// the command called again and again; fresh: a program set up anew for every iteration (not
// timed), its first agent call then passing the gate's first pass (profile lease, start-up
// recovery of the database) inside the call.
//
// turn end: the reads the page makes at a turn's end (the busy flag, which it polls, the agent's
// status and the conversation's timeline) on a conversation with a turn open, warm, with the thread
// keeping of agent database connections on (keep:1) and off (keep:0, every read opening and
// migrating anew as before the keeping); the time is the answer's.
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/app/setup.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const shell::CommandTable& table() {
  static const shell::CommandTable t = [] {
    shell::CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return t;
}

// A data folder of its own with the agent switched on, and a program set up over it.
struct Program {
  fs::path root;
  std::unique_ptr<shell::App> app;

  Program() {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    root = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-sync-dispatch-" + linvo::base::random_hex(6));
    fs::create_directories(root / "com.linvo.translation");
    std::ofstream(root / "com.linvo.translation" / "settings.json") << R"({"state":{"petAgentEnabled":true}})";
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    app = std::make_unique<shell::App>();
    register_assembly_states(app->states());
    auto r = app_setup_hook(*app);
    if (!r.ok()) {
      std::fprintf(stderr, "setup: %s\n", r.error().c_str());
      std::abort();
    }
  }
  ~Program() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Timed {
  double hold_us = 0;
  double answer_us = 0;
  bool ok = false;
};

Timed call(shell::App& app, const std::string& name, shell::Json payload) {
  auto answered = std::make_shared<std::promise<std::pair<Clock::time_point, bool>>>();
  auto done = answered->get_future();
  shell::Invocation inv;
  inv.name = name;
  inv.payload = shell::Payload::json(std::move(payload));
  inv.responder = shell::Responder([answered](bool ok, std::string) { answered->set_value({Clock::now(), ok}); });
  const auto start = Clock::now();
  shell::handle_invocation(app, table(), std::move(inv));
  const auto returned = Clock::now();
  // A call never answered fails the run instead of holding it for ever.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {0, 0, false};
  auto [at, ok] = done.get();
  return {std::chrono::duration<double, std::micro>(returned - start).count(),
          std::chrono::duration<double, std::micro>(at - start).count(), ok};
}

shell::Json payload_of(const std::string& name) {
  if (name == "pet_create_conversation") return {{"title", "会话"}};
  if (name == "save_settings") return {{"json", R"({"state":{"petAgentEnabled":true,"theme":"dark"}})"}};
  return shell::Json::object();
}

// The mean hold is the time; its median and maximum show whether a few long holds (the lane's
// thread put off while it held the queue's lock) make it.
void report(benchmark::State& state, std::vector<double>& holds, double answer_total, std::int64_t failures) {
  state.counters["answer_us"] = benchmark::Counter(answer_total, benchmark::Counter::kAvgIterations);
  if (!holds.empty()) {
    std::sort(holds.begin(), holds.end());
    state.counters["hold_p50_us"] = holds[holds.size() / 2];
    state.counters["hold_max_us"] = holds.back();
  }
  if (failures) state.SkipWithError("a call was rejected or not answered");
}

// client_version answers a constant: its hold is the hand-over alone.
const char* const kCommands[] = {"pet_create_conversation", "pet_list_conversations", "save_settings", "client_version"};

void BM_SyncDispatchWarm(benchmark::State& state) {
  const std::string name = kCommands[state.range(0)];
  state.SetLabel(name);
  Program p;
  (void)call(*p.app, "pet_list_conversations", {});  // the gate's first pass, outside the figure
  double answers = 0;
  std::int64_t failures = 0;
  std::vector<double> holds;
  for (auto _ : state) {
    Timed t = call(*p.app, name, payload_of(name));
    state.SetIterationTime(t.hold_us / 1e6);
    holds.push_back(t.hold_us);
    answers += t.answer_us;
    failures += t.ok ? 0 : 1;
    if (!t.ok) break;  // a call not answered: the rest would wait as long
  }
  report(state, holds, answers, failures);
}
BENCHMARK(BM_SyncDispatchWarm)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SyncDispatchFresh(benchmark::State& state) {
  const std::string name = kCommands[state.range(0)];
  state.SetLabel(name);
  double answers = 0;
  std::int64_t failures = 0;
  std::vector<double> holds;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Program>();
    state.ResumeTiming();
    Timed t = call(*p->app, name, payload_of(name));
    state.SetIterationTime(t.hold_us / 1e6);
    holds.push_back(t.hold_us);
    answers += t.answer_us;
    failures += t.ok ? 0 : 1;
    if (!t.ok) break;  // a call not answered: the rest would wait as long
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
  report(state, holds, answers, failures);
}
BENCHMARK(BM_SyncDispatchFresh)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// The page's reads at a turn's end, on a conversation with a turn open.
const char* const kTurnEndCommands[] = {"pet_conversation_busy", "pet_status", "pet_list_timeline"};

void BM_TurnEndReads(benchmark::State& state) {
  const std::string name = kTurnEndCommands[state.range(0)];
  const bool keep = state.range(1) != 0;
  state.SetLabel(name + (keep ? " keep" : " no keep"));
  agent::TEST_agent_db_keep_connections(keep);
  {
    Program p;
    const fs::path db = p.root / "com.linvo.translation" / "agent.sqlite";
    auto conv = agent::store::conversation_create(db, "bench");
    if (!conv.ok()) {
      state.SkipWithError(conv.error().c_str());
      agent::TEST_agent_db_keep_connections(true);
      return;
    }
    (void)call(*p.app, "pet_list_conversations", {});  // the gate's first pass, outside the figure
    // A turn open on it: what the page polls the busy flag for.
    // The runtime is not started here: its admission is opened as its start would.
    const agent::RuntimeStore store{db};
    auto control = agent::ledger_read_runtime_control(store);
    if (control.ok())
      (void)agent::ledger_set_admission(store, control->owner, control->epoch, control->admission, agent::RuntimeAdmission::Active);
    const agent::DriverIdentity driver{"kestrum2", "1.0.0", "sha256:" + std::string(64, 'a')};
    if (auto r = agent::store::conversation_submit_user_message(db, conv->id, "第一句", "chat", driver); !r.ok()) {
      state.SkipWithError(r.error().c_str());
      agent::TEST_agent_db_keep_connections(true);
      return;
    }
    shell::Json payload = name == "pet_status" ? shell::Json::object() : shell::Json{{"conversationId", conv->id}};
    for (int i = 0; i < 4; ++i) (void)call(*p.app, name, payload);  // every pool thread warm
    double answers = 0;
    std::int64_t failures = 0;
    std::vector<double> holds;
    for (auto _ : state) {
      Timed t = call(*p.app, name, payload);
      state.SetIterationTime(t.answer_us / 1e6);
      holds.push_back(t.hold_us);
      answers += t.answer_us;
      failures += t.ok ? 0 : 1;
      if (!t.ok) break;
    }
    report(state, holds, answers, failures);
  }
  agent::TEST_agent_db_keep_connections(true);
}
BENCHMARK(BM_TurnEndReads)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"cmd", "keep"})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
