// The conversation timeline of a long conversation: 200 turns of 20 journal events each (4,000
// events). Every turn streams 14 text deltas, sends an "updates" and a "custom" event, and 4
// state snapshots ("values") that each repeat the conversation's whole message list, as the agent
// runtime does (one adds a tool call, the next its result), so the snapshots hold about 45 MB of
// JSON in all. One read builds the whole timeline (attempts, tool steps, assistant text,
// terminal items) and writes its JSON. The argument is how many times each snapshot is published:
// 1 as above; 4 as the runtime's middleware steps publish the state they were handed unchanged
// (a real run sends 14-22 snapshots for 5-7 states), 180 MB of snapshots. The second argument is
// the road: 1 the read over every event (the snapshots read before taken from the process's memo),
// as the page's read was before it went on from the fold the read before it kept, and as it still
// is when that fold no longer fits; 2 the same read with the snapshots' memo emptied before each
// (the first read of a process); 0 the former road that reads every snapshot's payload, repeated
// or not. BM_TimelineReadAfterATurn200Turns (below) times the page's read after a turn.
// BM_TimelineReadWholeSnapshots50Turns: 50 such turns, each snapshot published twice, whose state
// also lists the files the run made under "artifacts", a member written before "messages" (keys
// in byte order) that grows at every snapshot: no snapshot then shares its first message's bytes
// with the previous one, and each is read whole, so that the memo holds whole trees (about 9 MB
// of snapshots, inside its bound). Same roads.
// The open question of the same conversation (the page asks for it at every turn's end) is read
// from its newest snapshot: road 1 the program's read, 0 the former query, whose sort read every
// snapshot's body to keep the newest.
// BM_PermissionBatchListing/<batches>/<road>: the listing of a conversation's permission batches
// that the timeline makes at every read, for a conversation that showed a card of two items at
// each of its turns: road 1 the listing (batches and items in two statements), road 0 each batch
// loaded by itself, as before. Both include the expiry's write transaction (nothing is due).
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/timeline/human_input.hpp"
#include "desktop/src/agent/timeline/reader.hpp"
#include "desktop/src/agent/timeline/snapshot.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kTurns = 200;
constexpr int kWholeTurns = 50;

void must(const linvo::base::Result<void>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s\n", r.error().c_str());
    std::abort();
  }
}

template <class T>
void must(const linvo::base::Result<T>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "fixture: %s\n", r.error().c_str());
    std::abort();
  }
}

struct Fixture {
  fs::path dir;
  fs::path db;
  std::size_t snapshot_bytes = 0;
  int published = 1;
  bool whole = false;
  int turns = 0;
  json history = json::array();
  json artifacts = json::array();
  std::int64_t clock = 1'700'000'000'000;
  int blob = 0;

  // `whole`: the state's "artifacts" grows at every snapshot (see above).
  Fixture(int published_, int turns_, bool whole_) : published(published_), whole(whole_) {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-timeline-" + linvo::base::random_hex(6));
    fs::create_directories(dir);
    db = dir / "agent.sqlite";
    auto conn = agent::agent_db_open(db);
    must(conn);
    auto& c = conn->sql();
    must(c.exec("BEGIN IMMEDIATE"));
    must(c.exec("INSERT INTO conversation (id, title, created_at, updated_at) VALUES ('conv', 'bench', 0, 0);"
                "INSERT INTO acl_session (session_id, conversation_id, state, created_at, updated_at) "
                "VALUES ('sess', 'conv', 'ACTIVE', 0, 0)"));
    for (int t = 1; t <= turns_; ++t) add_turn(c);
    must(c.exec("COMMIT"));
  }

  // One more turn in its own transaction.
  void add_turn() {
    auto conn = agent::agent_db_open(db);
    must(conn);
    auto& c = conn->sql();
    must(c.exec("BEGIN IMMEDIATE"));
    add_turn(c);
    must(c.exec("COMMIT"));
  }

  void add_turn(linvo::base::SqliteConnection& c) {
    const int t = ++turns;
    const auto event = [&](const std::string& exec, const std::string& attempt, int n, const std::string& type,
                           const json& payload) {
      const std::string text = linvo::base::to_json_text(payload);
      if (type == "values") snapshot_bytes += text.size();
      const std::string ref = "blob" + std::to_string(++blob);
      auto ins = linvo::base::sql::prepare(c,
          "INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at) VALUES (?1, ?2, ?3, ?4, 0)",
          ref, linvo::base::sha256_hex(text), static_cast<std::int64_t>(text.size()));
      must(ins);
      must(ins->bind_blob(4, text));
      must(ins->run());
      must(linvo::base::sql::exec(c,
          "INSERT INTO acl_event (execution_id, run_attempt_id, driver_run_id, driver_event_id, subindex, event_type, "
          "source, occurred_at, payload_hash, payload_ref) VALUES (?1, ?2, ?3, ?4, 0, ?5, 'SSE', ?6, ?7, ?8)",
          exec, attempt, "run-" + attempt, "1-" + std::to_string(n), type, ++clock,
          linvo::base::sha256_hex(text), ref));
    };
    const auto snapshot = [&](const std::string& exec, const std::string& attempt, int& n, json payload) {
      if (whole) {
        artifacts.push_back("/mnt/user-data/outputs/step-" + std::to_string(artifacts.size()) + ".md");
        payload["artifacts"] = artifacts;
      }
      for (int i = 0; i < published; ++i) event(exec, attempt, ++n, "values", payload);
    };
    const std::string n = std::to_string(t);
    const std::string msg = "msg-" + n, turn = "turn-" + n, exec = "exec-" + n, attempt = "att-" + n;
    must(linvo::base::sql::exec(c,
        "INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) "
        "VALUES (?1, 'conv', ?2, 'user', 0, 'h')", msg, static_cast<std::int64_t>(t)));
    must(linvo::base::sql::exec(c,
        "INSERT INTO acl_turn (turn_id, session_id, turn_ordinal, input_message_id, state, created_at, updated_at) "
        "VALUES (?1, 'sess', ?2, ?3, 'COMPLETED', 0, 0)", turn, static_cast<std::int64_t>(t), msg));
    must(linvo::base::sql::exec(c,
        "INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, "
        "state, revision, created_at, updated_at) VALUES (?1, ?2, 'kestrum2', '1.0.0', 'sha256:x', 1, 'COMPLETED', "
        "3, ?3, ?3)", exec, turn, static_cast<std::int64_t>(t)));
    must(linvo::base::sql::exec(c,
        "INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, driver_run_id, state, "
        "started_at, finished_at) VALUES (?1, ?2, 1, 'INITIAL', ?3, 'COMPLETED', 0, 1)",
        attempt, exec, "run-" + attempt));
    int e = 0;
    const std::string said = "I will look at the terminology file for turn " + n + " and check the entries. ";
    history.push_back({{"type", "human"}, {"id", "u-" + n}, {"content", "Please check the termbase entries, step " + n}});
    snapshot(exec, attempt, e, {{"messages", history}});
    for (int d = 0; d < 6; ++d) event(exec, attempt, ++e, "messages/delta", {{"delta", said.substr(d * 12, 12)}});
    json call = {{"type", "ai"}, {"id", "ai-" + n + "-1"}, {"content", said},
                 {"tool_calls", json::array({{{"id", "call-" + n}, {"name", "read_file"},
                                              {"args", {{"path", "/mnt/user-data/terms-" + n + ".xlsx"}}}}})}};
    history.push_back(call);
    snapshot(exec, attempt, e, {{"messages", history}});
    history.push_back({{"type", "tool"}, {"tool_call_id", "call-" + n}, {"name", "read_file"},
                       {"content", "{\"rows\":120,\"draft_id\":\"draft-" + n + "\",\"preview\":\"源术语 → target term\"}"}});
    snapshot(exec, attempt, e, {{"messages", history}});
    const std::string answer = "The file holds 120 rows; I made draft " + n + " with the candidates for review.";
    for (int d = 0; d < 8; ++d) event(exec, attempt, ++e, "messages/delta", {{"delta", answer.substr(d * 10, 10)}});
    json final_msg = {{"type", "ai"}, {"id", "ai-" + n + "-2"}, {"content", answer}};
    history.push_back(final_msg);
    snapshot(exec, attempt, e, {{"messages", history}});
    event(exec, attempt, ++e, "updates", {{"agent", {{"messages", json::array({final_msg})}}}});
    event(exec, attempt, ++e, "custom", {{"type", "progress"}, {"step", 4}});
  }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture(int published, int turns = kTurns, bool whole = false) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Fixture>> made;
  auto& f = made[{published, turns, whole}];
  if (!f) f = std::make_unique<Fixture>(published, turns, whole);
  return *f;
}

// The read written as the page receives it, with its item count and its JSON's size.
void page_reply(const linvo::base::Result<std::vector<agent::timeline::TimelineItem>>& r, std::size_t& items,
                std::size_t& bytes) {
  must(r);
  const std::string out = agent::timeline::timeline_items_json(*r);
  items = r->size();
  bytes = out.size();
  benchmark::DoNotOptimize(out.data());
}

// range(1) is the road (see above).
void read_timeline(benchmark::State& state, Fixture& f) {
  std::size_t items = 0, bytes = 0;
  for (auto _ : state) {
    if (state.range(1) == 2) {
      state.PauseTiming();
      agent::timeline::TEST_snapshot_memo_clear();
      state.ResumeTiming();
    }
    page_reply(state.range(1) ? agent::timeline::TEST_conversation_timeline_read_in_full(f.db, "conv")
                              : agent::timeline::TEST_conversation_timeline_read_every_snapshot(f.db, "conv"),
               items, bytes);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["snapshot_bytes"] = static_cast<double>(f.snapshot_bytes);
}

void BM_TimelineRead200Turns(benchmark::State& state) { read_timeline(state, fixture(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_TimelineRead200Turns)
    ->Args({1, 1})->Args({1, 2})->Args({1, 0})->Args({4, 1})->Args({4, 2})->Args({4, 0})
    ->Unit(benchmark::kMillisecond);

void BM_TimelineReadWholeSnapshots50Turns(benchmark::State& state) {
  read_timeline(state, fixture(static_cast<int>(state.range(0)), kWholeTurns, true));
}
BENCHMARK(BM_TimelineReadWholeSnapshots50Turns)->Args({2, 1})->Args({2, 2})->Args({2, 0})->Unit(benchmark::kMillisecond);

// A conversation of 200 turns gets one more turn before each read, as at every turn's end: road 1
// the read as the page makes it, going on from the fold the read before the turn kept; road 0
// the same read over every event (its snapshots read before taken from the process's memo); road
// 2 the page's read with a body purged during the turn, one the fold never read: the purge count
// has moved, so the fold is checked payload by payload (about 4,200 of them), as every read after
// a turn was before the count. Roads 1 and 2 also tell what the fold kept after the last round holds (memo_bytes, its own measure;
// memo_heap, the heap that dropping it gives back). Ten rounds: the turns 201 to 210, on a
// conversation of 200 turns made anew for each run of the benchmark (repetitions included), one
// for each road.
void BM_TimelineReadAfterATurn200Turns(benchmark::State& state) {
  const int published = static_cast<int>(state.range(0));
  const auto road = state.range(1);
  const bool memo = road >= 1;
  static std::map<std::pair<int, std::int64_t>, std::unique_ptr<Fixture>> made;
  auto& f = made[{published, road}];
  if (!f || f->turns != kTurns) {
    f.reset();
    f = std::make_unique<Fixture>(published, kTurns, false);
  }
  agent::timeline::TEST_timeline_fold_memo_clear();
  must(agent::timeline::conversation_timeline_read(f->db, "conv"));  // the read after the turn before
  const std::uint64_t taken_before = agent::timeline::TEST_timeline_fold_memo_stats().taken;
  std::size_t items = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f->add_turn();
    if (road == 2) {
      auto conn = agent::agent_db_open(f->db);
      must(conn);
      const std::string ref = "unread-" + std::to_string(f->turns);
      must(linvo::base::sql::exec(conn->sql(),
          "INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at) VALUES (?1, 'h', 1, X'00', 0)",
          ref));
      must(linvo::base::sql::exec(conn->sql(), "UPDATE sensitive_blob SET content = NULL WHERE blob_ref = ?1", ref));
    }
    state.ResumeTiming();
    page_reply(memo ? agent::timeline::conversation_timeline_read(f->db, "conv")
                    : agent::timeline::TEST_conversation_timeline_read_in_full(f->db, "conv"),
               items, bytes);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["turns"] = static_cast<double>(f->turns);
  state.counters["memos_taken"] =
      static_cast<double>(agent::timeline::TEST_timeline_fold_memo_stats().taken - taken_before);
  if (memo) {
    // What the kept fold of the 210 turns holds: its own measure (the one the memos' bound is
    // kept in), and the heap given back when it is dropped.
    state.counters["memo_bytes"] = static_cast<double>(agent::timeline::TEST_timeline_fold_memo_stats().bytes);
    const auto in_use = [] {
      const struct mallinfo2 m = ::mallinfo2();
      return static_cast<double>(m.uordblks + m.hblkhd);
    };
    const double held = in_use();
    agent::timeline::TEST_timeline_fold_memo_clear();
    state.counters["memo_heap"] = held - in_use();
  }
}
BENCHMARK(BM_TimelineReadAfterATurn200Turns)
    ->Args({4, 1})->Args({4, 2})->Args({4, 0})->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_OpenQuestion200Turns(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (state.range(1)) {
      auto r = agent::timeline::timeline_human_input_requests(f.db, "conv");
      must(r);
      benchmark::DoNotOptimize(r->has_value());
    } else {
      auto conn = agent::agent_db_connect(f.db);
      must(conn);
      std::size_t bytes = 0;
      must(linvo::base::sql::first(conn->sql(),
          "SELECT sb.content FROM acl_event ev JOIN acl_execution e ON e.execution_id = ev.execution_id "
          "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
          "LEFT JOIN sensitive_blob sb ON sb.blob_ref = ev.payload_ref "
          "WHERE s.conversation_id = ?1 AND ev.event_type = 'values' ORDER BY ev.ingest_order DESC LIMIT 1",
          [&](linvo::base::SqliteStatement& st) -> linvo::base::Result<void> {
            auto b = st.get_optional_blob(0);
            if (b.ok() && *b) bytes = (*b)->size();
            return linvo::base::ok_result();
          },
          "conv"));
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_OpenQuestion200Turns)->Args({4, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);

void BM_PermissionBatchListing(benchmark::State& state) {
  const int batches = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[batches];
  if (!f) {
    f = std::make_unique<Fixture>(1, batches, false);
    auto conn = agent::agent_db_open(f->db);
    must(conn);
    auto& c = conn->sql();
    must(c.exec("BEGIN IMMEDIATE"));
    for (int t = 1; t <= batches; ++t) {
      const std::string n = std::to_string(t), id = "batch-" + n;
      must(linvo::base::sql::exec(c,
          "INSERT INTO permission_batch (batch_id, execution_id, run_attempt_id, interrupt_instance_id, checkpoint_id, "
          "action_count, state, revision, created_at, expires_at) VALUES (?1, ?2, ?3, 'int', 'ck', 2, 'RESUMED', 3, ?4, ?4)",
          id, "exec-" + n, "att-" + n, static_cast<std::int64_t>(t)));
      for (int i = 0; i < 2; ++i)
        must(linvo::base::sql::exec(c,
            "INSERT INTO permission_item (batch_id, item_index, tool_call_id, tool_name, subject_hash, subject_json, "
            "decision_json) VALUES (?1, ?2, ?3, 'write_file', 'h', ?4, '{\"type\":\"approve\"}')",
            id, static_cast<std::int64_t>(i), id + "-" + std::to_string(i),
            "{\"path\":\"/mnt/user-data/outputs/terms-" + n + ".txt\",\"content\":\"电池正极材料 cathode material\"}"));
    }
    must(c.exec("COMMIT"));
  }
  const agent::RuntimeStore store{f->db};
  std::size_t listed = 0;
  for (auto _ : state) {
    auto r = state.range(1) ? agent::permission::batches_for_conversation(store, "conv")
                            : agent::permission::TEST_batches_for_conversation_one_by_one(store, "conv");
    must(r);
    listed = r->size();
  }
  state.counters["batches"] = static_cast<double>(listed);
}
BENCHMARK(BM_PermissionBatchListing)->ArgsProduct({{100}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace
