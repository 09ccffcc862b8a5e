// Run-event writes and reads at the sizes a long thread reaches, checkpoints of 1 MB states, and
// the checkpoint of one step of a turn (a few messages) through a saver that keeps its thread's
// connection, against a saver opened for each step (a connection opened and closed per put, as
// each put did before); and one step of a long conversation as a run makes it (its state's text
// kept by the writer, put, and the latest checkpoint read again while it is unchanged); and the
// snapshot of a thread's working directories taken before each run, and the look after it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

namespace {

using kestrum::runtime::Json;

std::filesystem::path scratch() {
  // Never destroyed: the exit handler that removes the folder runs after the destructors of the
  // statics made after it was registered, this one's included, and read a path already gone.
  static const auto* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("kestrum-bench-" + linvo::base::random_hex(6)));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return *dir;
}

std::shared_ptr<kestrum::runtime::Database> database() {
  static auto db = *kestrum::runtime::Database::open_sqlite((scratch() / "data").string());
  return db;
}

Json event(const std::string& thread, int i) {
  return {{"thread_id", thread},
          {"run_id", "run-" + std::to_string(i / 500)},
          {"event_type", "llm.ai.response"},
          {"category", i % 3 ? "message" : "trace"},
          {"content", {{"type", "ai"}, {"content", std::string(200, 'x')}, {"id", std::to_string(i)}}},
          {"metadata", {{"caller", "lead_agent"}}}};
}

void BM_PutBatch(benchmark::State& state) {
  kestrum::runtime::CurrentUserScope user("default");
  kestrum::runtime::DbRunEventStore store(database());
  const int n = static_cast<int>(state.range(0));
  int next = 0;
  const std::string thread = "put-" + linvo::base::random_hex(4);
  for (auto _ : state) {
    std::vector<Json> batch;
    for (int i = 0; i < n; ++i) batch.push_back(event(thread, next++));
    auto r = store.put_batch(batch);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PutBatch)->Arg(20)->Arg(25);

void BM_ListEvents100k(benchmark::State& state) {
  kestrum::runtime::CurrentUserScope user("default");
  static kestrum::runtime::DbRunEventStore store(database());
  static const bool filled = [] {
    for (int b = 0; b < 100; ++b) {
      std::vector<Json> batch;
      for (int i = 0; i < 1000; ++i) batch.push_back(event("big", b * 1000 + i));
      if (!store.put_batch(batch).ok()) return false;
    }
    return true;
  }();
  if (!filled) state.SkipWithError("could not fill 100k events");
  std::int64_t after = 0;
  for (auto _ : state) {
    auto r = store.list_events("big", "run-" + std::to_string((after / 500) % 200), {}, {}, 500, after % 100000);
    benchmark::DoNotOptimize(r);
    after += 4999;
  }
}
BENCHMARK(BM_ListEvents100k);

void BM_Checkpoint1MB(benchmark::State& state) {
  static auto saver = *kestrum::graph::SqliteSaver::open(database()->path());
  Json cp = kestrum::graph::empty_checkpoint();
  cp["channel_values"] = {{"messages", Json::array({{{"type", "human"}, {"content", std::string(1 << 20, 'y')}}})}};
  for (auto _ : state) {
    cp["id"] = kestrum::graph::uuid6();
    auto put = saver.put(kestrum::graph::checkpoint_config("cp"), cp, Json{{"step", 1}}, Json::object());
    auto got = saver.get_tuple(kestrum::graph::checkpoint_config("cp"));
    if (!put.ok() || !got.ok()) state.SkipWithError("checkpoint round trip failed");
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Checkpoint1MB);

// range(0): 1 = one saver for all steps; 0 = a saver (and so a connection) per step.
void BM_CheckpointOfATurnStep(benchmark::State& state) {
  const std::string path = (scratch() / "steps.db").string();
  auto saver = *kestrum::graph::SqliteSaver::open(path);
  const bool kept = state.range(0) != 0;
  Json messages = Json::array();
  for (int i = 0; i < 6; ++i) messages.push_back({{"type", i % 2 ? "ai" : "human"}, {"content", "第" + std::to_string(i) + "条消息，说明权利要求的范围。"}});
  Json cp = kestrum::graph::empty_checkpoint();
  cp["channel_values"] = {{"messages", messages}};
  for (auto _ : state) {
    cp["id"] = kestrum::graph::uuid6();
    if (kept) {
      if (!saver.put(kestrum::graph::checkpoint_config("turn"), cp, Json{{"step", 1}}, Json::object()).ok())
        state.SkipWithError("checkpoint failed");
      continue;
    }
    // A new saver has no connection yet: its put opens one, and its end closes it (both timed).
    state.PauseTiming();
    auto fresh = std::make_unique<kestrum::graph::SqliteSaver>(*kestrum::graph::SqliteSaver::open(path));
    state.ResumeTiming();
    if (!fresh->put(kestrum::graph::checkpoint_config("turn"), cp, Json{{"step", 1}}, Json::object()).ok())
      state.SkipWithError("checkpoint failed");
    fresh.reset();
  }
  state.SetLabel(kept ? "kept connection" : "saver per step");
}
BENCHMARK(BM_CheckpointOfATurnStep)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// range(0) messages of about a hundred characters each (1000: a conversation of 500 turns). The
// writer keeps the state's text between steps, as the graph does, so a put is the checkpoint's
// text, its row and its commit; then two reads of the latest checkpoint, the first parsing
// the row (or taking the writer's values), the second served by the kept tuple.
void BM_CheckpointOfALongConversationStep(benchmark::State& state) {
  const std::string path = (scratch() / ("long-" + std::to_string(state.range(0)) + ".db")).string();
  auto saver = *kestrum::graph::SqliteSaver::open(path);
  Json messages = Json::array();
  for (int i = 0; i < state.range(0); ++i)
    messages.push_back({{"type", i % 2 ? "ai" : "human"},
                        {"id", "m-" + std::to_string(i)},
                        {"content", "第" + std::to_string(i) + "段：请把这段话译成英文，说明权利要求 1 所述装置的范围和它的实施方式。"}});
  Json cp = kestrum::graph::empty_checkpoint();
  cp["channel_values"] = {{"messages", messages}, {"title", "长对话"}};
  std::string values_text;
  const auto config = kestrum::graph::checkpoint_config("long");
  for (auto _ : state) {
    cp["id"] = kestrum::graph::uuid6();
    auto put = saver.put_keeping_values_text(config, cp, Json{{"step", 1}}, Json::object(), values_text, std::string());
    auto first = saver.latest_tuple_leaving_out(config, "messages");
    auto again = saver.latest_tuple_leaving_out(config, "messages");
    if (!put.ok() || !first.ok() || !again.ok() || !*again) state.SkipWithError("checkpoint step failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values_text.size()));
}
BENCHMARK(BM_CheckpointOfALongConversationStep)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The snapshot a run takes before it starts, of a workspace of range(0) text files of about 2 KB
// (the files an agent writes over a conversation, one or more a turn): each file read and hashed
// and its text put in the snapshot's own cache folder, which goes when the snapshot goes (removed
// on the spot here, as the runtime's stop makes it). The cache is in the system's temporary folder,
// where the sidecar makes it.
void BM_PreRunWorkspaceSnapshot(benchmark::State& state) {
  const auto root = scratch() / ("workspace-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(root);
  for (int i = 0; i < state.range(0); ++i) {
    std::ofstream out(root / ("terms-" + std::to_string(i) + ".txt"), std::ios::binary);
    for (int line = 0; line < 40; ++line) out << "电池正极材料 cathode material " << i << "-" << line << "\n";
  }
  kestrum::runtime::wait_for_workspace_cache_removals();
  const std::vector<kestrum::runtime::WorkspaceRoot> roots{{"workspace", root.string(), "/mnt/user-data/workspace"}};
  for (auto _ : state) {
    auto snap = kestrum::runtime::capture_workspace_snapshot(roots);
    if (!snap.ok() || snap->files.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("snapshot failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PreRunWorkspaceSnapshot)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The look a run takes after it ends, over the same workspace of range(0) files written more than
// a second before the snapshot taken before the run (as the files of earlier turns are), the run
// having written one new file: the walk, the comparison, the new file's diff and the event's
// write to the run-event store.
void BM_PostRunWorkspaceLook(benchmark::State& state) {
  const auto root = scratch() / ("after-" + std::to_string(state.range(0)));
  std::filesystem::remove_all(root);  // the function runs more than once
  std::filesystem::create_directories(root);
  for (int i = 0; i < state.range(0); ++i) {
    std::ofstream out(root / ("terms-" + std::to_string(i) + ".txt"), std::ios::binary);
    for (int line = 0; line < 40; ++line) out << "电池正极材料 cathode material " << i << "-" << line << "\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  kestrum::runtime::wait_for_workspace_cache_removals();
  const std::vector<kestrum::runtime::WorkspaceRoot> roots{{"workspace", root.string(), "/mnt/user-data/workspace"}};
  auto before = kestrum::runtime::capture_workspace_snapshot(roots);
  if (!before.ok()) {
    state.SkipWithError("snapshot failed");
    return;
  }
  {
    std::ofstream out(root / "turn.txt", std::ios::binary);
    for (int line = 0; line < 40; ++line) out << "this turn's file, line " << line << "\n";
  }
  kestrum::runtime::CurrentUserScope user("default");
  kestrum::runtime::DbRunEventStore store(database());
  const std::string thread = "after-" + linvo::base::random_hex(4);
  int run = 0;
  for (auto _ : state) {
    auto r = kestrum::runtime::record_workspace_changes(store, thread, "run-" + std::to_string(run++), roots, *before);
    if (!r.ok() || !*r) {
      state.SkipWithError("the look failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostRunWorkspaceLook)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
