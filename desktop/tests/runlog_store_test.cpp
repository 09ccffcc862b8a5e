/*
 * Drives the run log store through its appends and through the application's commands, and checks
 * the list, detail, statistics, export and file that result. Appends return before the store has
 * handled them, so a test waits with sync, or asks a command that is answered after them, before
 * it looks at the state. Each append carries a generation, and a Clear raises the store's own,
 * which is how late entries of cleared work are dropped. The tests that change pack sizes or spoil
 * pieces alter settings shared by the whole process and put them back at the end. The last test
 * covers how a finished model call is turned into an entry and logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/fs.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/runlog/file.hpp"
#include "desktop/src/runlog/kept_entry.hpp"
#include "desktop/src/runlog/model_call_log.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/app/setup.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::agent_entry;
using testing::as_rejection;
using testing::call;
using testing::llm_entry;
using testing::read_text;
using testing::write_text;
using testing::RunLogDir;

// An application with a store over a private folder.
struct RunLogStoreEnv {
  // Members are destroyed in reverse order, so the application goes before the folder its store
  // writes to. The raw store pointer is borrowed from the application's states and is valid only
  // while they hold the store.
  RunLogDir dir;
  shell::App app{shell::AppConfig{}, 3, 2};
  runlog::RunLogStore* store = nullptr;

  // `file`: the log as the program finds it at its start.
  explicit RunLogStoreEnv(const std::string& file = {}) {
    // The file has to be in place before start, because the store loads it when it begins.
    if (!file.empty()) write_text(dir.log(), file);
    start();
  }
  void start() {
    app.states().manage<runlog::RunLogStore>(std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(dir.log(), app.runtime())));
    store = app.states().get<runlog::RunLogStore>().get();
  }
  // Waits until every request sent so far was handled.
  std::uint64_t sync() const { return runlog::runlog_current_generation_wait(*store); }
  // Calls a command by name and gives its parsed answer. A rejection is wrapped as an object with
  // the single key "rejected", so a test can tell it from an accepted value. The count check holds
  // the command to exactly one answer.
  nlohmann::json run(std::string name, shell::Json payload = shell::Json::object()) {
    auto a = call(app, command_table(), std::move(name), std::move(payload));
    EXPECT_EQ(a->count, 1);
    auto v = base::parse_json(a->json);
    EXPECT_TRUE(v.ok());
    return a->ok ? *v : nlohmann::json{{"rejected", *v}};
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& s : run("get_run_logs")) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
};

TEST(RunLogStore, ManyConcurrentProducersLoseNoEntry) {
  RunLogStoreEnv env;
  // Ids encode producer and position as p * 1000 + i, so 7059 is entry 59 of producer 7. The
  // scheme needs kEach to stay at or below 1000.
  constexpr int kProducers = 8, kEach = 60;  // under the compaction limit, so all stay listed
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&env, p] {
      for (int i = 0; i < kEach; ++i) runlog::runlog_append(*env.store, llm_entry(std::to_string(p * 1000 + i)), 0);
    });
  }
  for (auto& t : producers) t.join();
  env.sync();
  std::vector<std::string> ids = env.listed_ids();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // Each producer's entries keep the order in which it sent them (the list is newest first).
  std::map<int, int> last;
  // Walking the list backwards gives oldest first, so within one producer the position has to grow
  // at each step. The first id of a producer only fills its slot in the map.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    int n = std::stoi(*it);
    auto [pos, fresh] = last.emplace(n / 1000, n % 1000);
    if (!fresh) {
      EXPECT_GT(n % 1000, pos->second);
      pos->second = n % 1000;
    }
  }
  // The byte count that the store reports has to match what is really on disk.
  EXPECT_EQ(read_text(env.dir.log()).size(), env.run("run_log_stats")["bytes"].get<std::uint64_t>());
}

TEST(RunLogStore, ListIsNewestFirstAndDetailIsRedacted) {
  RunLogStoreEnv env;
  EXPECT_EQ(env.run("get_run_logs"), nlohmann::json::array());
  runlog::runlog_append(*env.store, llm_entry("A"), 0);
  // The token is stored as given; the detail command below answers it masked.
  runlog::runlog_append(*env.store, llm_entry("B", "Authorization: Bearer tok-123"), 0);
  runlog::runlog_append(*env.store, agent_entry("C", "shell"), 0);
  EXPECT_EQ(env.listed_ids(), (std::vector<std::string>{"C", "B", "A"}));
  nlohmann::json list = env.run("get_run_logs");
  EXPECT_EQ(list[0]["searchText"], "terminal shell");
  EXPECT_EQ(list[0]["type"], "agent");
  EXPECT_EQ(list[1]["error"], nullptr);

  nlohmann::json detail = env.run("get_run_log_detail", {{"id", "B"}});
  EXPECT_EQ(detail["payload"]["prompt"]["user"]["text"], "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(detail["payload"]["response"]["thinking"]["text"], "reasoning");
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", ""}}), nullptr);
  // Ids are matched exactly, case included: "b" does not find "B". Unknown and empty ids answer
  // null and are not rejected, while an id of the wrong type is.
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "b"}}), nullptr);
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", 5}})["rejected"],
            "invalid args `id` for command `get_run_log_detail`: invalid type: integer `5`, expected a string");
}

// The keys of the object at the start of `text`, in the order written (top level only).
std::vector<std::string> top_keys(const std::string& text) {
  // The ordered parser is needed here, since the plain nlohmann::json object sorts its keys and
  // would hide a wrong order.
  auto v = base::parse_json_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  std::vector<std::string> keys;
  if (v.ok() && v->is_object())
    for (const auto& [k, _] : v->items()) keys.push_back(k);
  return keys;
}

TEST(RunLogStore, ListAndDetailAnswerTheirMembersInDeclaredOrder) {
  RunLogStoreEnv env;
  runlog::runlog_append(*env.store, llm_entry("A"), 0);
  env.sync();
  auto list = call(env.app, command_table(), "get_run_logs");
  ASSERT_TRUE(list->ok);
  ASSERT_EQ(list->json.front(), '[');
  // With a single entry in the list, cutting off the first and last character, the brackets,
  // leaves just that entry's object.
  EXPECT_EQ(top_keys(list->json.substr(1, list->json.size() - 2)),
            (std::vector<std::string>{"id", "runId", "kind", "label", "ts", "durationMs", "ok", "error", "type",
                                      "searchText"}));
  auto detail = call(env.app, command_table(), "get_run_log_detail", shell::Json{{"id", "A"}});
  ASSERT_TRUE(detail->ok);
  EXPECT_EQ(top_keys(detail->json),
            (std::vector<std::string>{"id", "runId", "kind", "label", "ts", "durationMs", "ok", "error", "payload"}));
  // The payload leads with its tag, then its own members in their order.
  auto v = base::parse_json_ordered(detail->json);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> payload_keys;
  for (const auto& [k, _] : (*v)["payload"].items()) payload_keys.push_back(k);
  EXPECT_EQ(payload_keys, (std::vector<std::string>{"type", "engine", "prompt", "response"}));
}

TEST(RunLogStore, AClearSplitsTheStreamOfEntries) {
  RunLogStoreEnv env;
  runlog::runlog_append(*env.store, llm_entry("1"), 0);
  // This Clear moves the store from generation 0 to 1. Entry 2 still carries 0 and is dropped,
  // while entry 3 carries 1 and is listed.
  EXPECT_EQ(env.run("clear_run_logs"), nullptr);
  runlog::runlog_append(*env.store, llm_entry("2"), 0);  // its job began before the Clear
  EXPECT_EQ(env.sync(), 1u);
  runlog::runlog_append(*env.store, llm_entry("3"), 1);
  EXPECT_EQ(env.listed_ids(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(env.run("clear_run_logs"), nullptr);
  EXPECT_EQ(env.run("clear_run_logs"), nullptr);
  // A Clear of a log that is already empty counts too: one before and two here make 3.
  EXPECT_EQ(env.sync(), 3u);
  EXPECT_EQ(env.run("run_log_stats"), (nlohmann::json{{"bytes", 0}, {"count", 0}, {"writeFailures", 0}}));
  EXPECT_FALSE(std::filesystem::exists(env.dir.log()));
}

TEST(RunLogStore, ExportCommand) {
  RunLogStoreEnv env;
  runlog::runlog_append(*env.store, llm_entry("1", "x", "r1"), 0);
  runlog::runlog_append(*env.store, llm_entry("2", "y", "r2"), 0);
  // A null run id exports every run. An id that matches nothing gives the text of an empty array,
  // not a rejection.
  nlohmann::json all = env.run("export_run_logs", {{"redacted", true}, {"runId", nullptr}});
  ASSERT_TRUE(all.is_string());
  auto parsed = base::parse_json(all.get<std::string>()).value();
  ASSERT_EQ(parsed.size(), 2u);
  // A redacted export blanks the model's thinking altogether, whereas the detail command and the
  // unredacted export keep it.
  EXPECT_EQ(parsed[0]["payload"]["response"]["thinking"]["text"], "");
  EXPECT_EQ(env.run("export_run_logs", {{"redacted", false}, {"runId", "r9"}}), "[]");
  auto one = base::parse_json(env.run("export_run_logs", {{"redacted", false}, {"runId", "r2"}}).get<std::string>());
  EXPECT_EQ(one.value()[0]["payload"]["response"]["thinking"]["text"], "reasoning");
  EXPECT_EQ(env.run("export_run_logs")["rejected"],
            "invalid args `redacted` for command `export_run_logs`: command export_run_logs missing required key redacted");
  EXPECT_EQ(env.run("export_run_logs", {{"redacted", true}, {"runId", 3}})["rejected"],
            "invalid args `runId` for command `export_run_logs`: invalid type: integer `3`, expected a string");
}

TEST(RunLogStore, WhenTheStoreHasEndedReadsAnswerEmptyAndChangesFail) {
  RunLogStoreEnv env;
  runlog::runlog_append(*env.store, llm_entry("1"), 0);
  // Entry 1 must be written before the store closes, because the end of the test reads it from the
  // file.
  env.sync();
  env.store->close();
  EXPECT_FALSE(env.store->send(runlog::RunLogAppend{llm_entry("2"), 0}));
  // A closed store answers generation 0 at once instead of leaving the caller waiting.
  EXPECT_EQ(runlog::runlog_current_generation_wait(*env.store), 0u);
  // The callback refers to this local promise, so the test waits on its future before going on. A
  // callback that never ran would make the test hang here.
  std::promise<base::Result<std::string>> exported;
  runlog::runlog_export_text(*env.store, std::nullopt, true, [&](base::Result<std::string> r) { exported.set_value(r); });
  auto text = exported.get_future().get();
  EXPECT_FALSE(text.ok());
  EXPECT_THAT(text.error(), ::testing::StartsWith("RUNLOG_STORE_UNAVAILABLE:"));

  EXPECT_EQ(env.run("get_run_logs"), nlohmann::json::array());
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "1"}}), nullptr);
  EXPECT_EQ(env.run("run_log_stats"), (nlohmann::json{{"bytes", 0}, {"count", 0}, {"writeFailures", 0}}));
  // Clear and export are rejected with the reason, whereas the list, detail and statistics above
  // answer as an empty log would. A caller therefore cannot tell from those three that the store
  // has ended.
  EXPECT_THAT(env.run("clear_run_logs")["rejected"].get<std::string>(), ::testing::StartsWith("RUNLOG_STORE_UNAVAILABLE:"));
  EXPECT_THAT(env.run("export_run_logs", {{"redacted", false}})["rejected"].get<std::string>(),
              ::testing::StartsWith("RUNLOG_STORE_UNAVAILABLE:"));
  // What was stored before stays on disk for the next start.
  EXPECT_EQ(runlog::runlog_entry_from_text(read_text(env.dir.log())).value().id, "1");
}

TEST(RunLogStore, IdsStayUniqueAcrossRestarts) {
  RunLogDir dir;
  std::string text;
  // The largest id stands in the middle, so taking the last or the first line's id as the starting
  // point would fail.
  for (int id : {5, 250000, 17}) text += runlog::runlog_entry_compact(llm_entry(std::to_string(id))) + "\n";
  write_text(dir.log(), text);
  shell::App app{shell::AppConfig{}, 2, 2};
  runlog::RunLogStore store = runlog::RunLogStore::start(dir.log(), app.runtime());
  runlog::runlog_current_generation_wait(store);  // the file is loaded before any answer
  runlog::ModelCall call;
  call.run_id = "r";
  // No store is passed in here: the next id comes from state outside the store, which loading the
  // file has to move past 250000.
  runlog::RunLogEntry fresh = runlog::model_call_entry(call);
  EXPECT_GT(std::stoull(fresh.id), 250000u);
}

TEST(RunLogStore, DetailOfARepeatedIdIsTheNewestEntry) {
  RunLogStoreEnv env;
  runlog::RunLogEntry older = llm_entry("7", "older");
  runlog::RunLogEntry newer = llm_entry("7", "newer");
  runlog::runlog_append(*env.store, older, 0);
  runlog::runlog_append(*env.store, newer, 0);
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "7"}})["payload"]["prompt"]["user"]["text"], "newer");
  // A repeated id replaces nothing; both entries stay in the list, and only the detail has to
  // choose between them.
  EXPECT_EQ(env.listed_ids().size(), 2u);
}

TEST(RunLogStore, TheSetupHookStartsTheStoreOverTheDataFolder) {
  RunLogDir dir;
  // The variable must be set before the setup hook runs, as the file is expected under this folder
  // at the end.
  testing::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  ASSERT_TRUE(app_setup_hook(app).ok());
  auto store = app.states().get<runlog::RunLogStore>();
  ASSERT_NE(store, nullptr);
  std::filesystem::create_directories(dir.path() / "com.linvo.translation");
  // The inner wait gives the current generation, so the entry is not taken for one from before a
  // Clear. The second wait lets the write finish before the file is looked for.
  runlog::runlog_append(*store, llm_entry("1"), runlog::runlog_current_generation_wait(*store));
  runlog::runlog_current_generation_wait(*store);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "com.linvo.translation" / "run-logs.jsonl"));
}

// The store keeps large entries compressed and reads them back when asked: whatever it keeps an
// entry as, every answer and the file are those of the store that keeps each entry as its record.
// Each case runs on both roads: every entry kept as its record, and every entry kept compressed
// in pieces of a few kilobytes (so that a large entry makes many, cut inside characters).
runlog::RunLogEntry check_entry_for_the_roads(std::string id) {
  mechanical::MechanicalCheckArgs args;
  args.sourceLang = "en";
  args.targetLang = "zh";
  // The forbidden term stands in all 900 texts. The remainder 7 picks segments 7, 307 and 607, so
  // three of them also hold a secret for the redaction to find.
  for (int i = 0; i < 900; ++i)
    args.segs.push_back({"m" + std::to_string(i), "源文 " + std::to_string(i), i % 300 == 7 ? "坏 password=hunter2" : "坏 译文"});
  records::ForbiddenTerm bad;
  bad.term = "坏";
  args.forbidden = {bad};
  runlog::RunLogEntry e = mechanical::run_mechanical_check_logged(args).entry;
  // Id, time and duration are overwritten with fixed values so that they do not vary from run to
  // run.
  e.id = std::move(id);
  e.ts = 7;
  e.durationMs = 3;
  return e;
}

TEST(RunLogStore, EntriesKeptCompressedAnswerAsTheirRecordsDo) {
  struct Step {
    // A look observes the store in the middle of the steps; every case is observed once more at
    // its end.
    enum { append, clear, look } what;
    runlog::RunLogEntry entry = {};
    std::uint64_t generation = 0;
  };
  const auto add = [](runlog::RunLogEntry e, std::uint64_t generation = 0) {
    return Step{Step::append, std::move(e), generation};
  };
  struct Case {
    std::string name;
    std::string file;  // the log as the program finds it
    std::vector<Step> steps;
  };

  runlog::RunLogEntry secrets = llm_entry("s1", "Authorization: Bearer abc123 and apiKey=k1", "batch-2");
  runlog::RunLogEntry report_secrets = testing::mechanical_entry("s2", {"m1", "m\"2"});
  // The report mixes a secret name over an object, JSON text inside a string, and negative and
  // fractional numbers, so that both roads must redact and write them alike.
  std::get<runlog::MechanicalPayload>(report_secrets.payload).report =
      nlohmann::json{{"apiKey", {{"a", 1}}}, {"note", "{\"token\":\"t\",\"b\":1.50}"}, {"n", -3}, {"x", 0.1}};
  runlog::RunLogEntry bad_bytes = llm_entry("b1", "bad \xff\xfe bytes", "batch-\xc3");
  // These three bytes encode a surrogate, which UTF-8 does not allow. The run id above ends in a
  // lead byte with nothing after it.
  bad_bytes.label = "label \xed\xa0\x80";
  runlog::RunLogEntry bad_key = testing::mechanical_entry("b2");
  std::get<runlog::MechanicalPayload>(bad_key.payload).report = nlohmann::json{{"k\xff", 1}};
  runlog::RunLogEntry deep = testing::mechanical_entry("d1");
  nlohmann::json nested = 1;
  for (int i = 0; i < 130; ++i) nested = nlohmann::json::array({nested});
  std::get<runlog::MechanicalPayload>(deep.payload).report = nested;
  runlog::RunLogEntry large = testing::mechanical_entry("L1");
  auto& large_segs = std::get<runlog::MechanicalPayload>(large.payload).finding_segs;
  // Remainder 1 puts a secret in segments 1, 1001 and 2001, far apart, so they fall in different
  // pieces on the compressed road.
  for (int i = 0; i < 3000; ++i)
    large_segs.push_back(runlog::SegSnap{"seg" + std::to_string(i), runlog::capped_text("一段源文 " + std::to_string(i)),
                                         runlog::capped_text(i % 1000 == 1 ? "token: sk-abcdefghijklmnopqrstuvwx" : "目标")});
  runlog::RunLogEntry agent = agent_entry("agent:e:1", "translate");

  std::string former = read_text(std::filesystem::path(LINVO_FIXTURES_DIR) / "runlog" / "former_checks.jsonl");
  // Three bad lines: an object without its closing brace, two bytes that are not UTF-8, and a line
  // of blanks.
  const std::string unreadable = "{\"id\":\"x\"\n\xff\xff\n   \n";
  std::string many;
  for (int i = 1; i <= 470; ++i) many += runlog::runlog_entry_compact(llm_entry("f" + std::to_string(i))) + "\n";
  std::vector<Step> to_compaction;
  to_compaction.push_back(add(check_entry_for_the_roads("c1")));
  to_compaction.push_back(add(large));
  to_compaction.push_back(add(secrets));
  // With the three entries above these make 64 appends, the number at which a compaction falls
  // due. The run ids alternate, so the export of batch-2 has entries to pick out and others to
  // leave.
  for (int i = 0; i < 61; ++i) to_compaction.push_back(add(llm_entry("g" + std::to_string(i), "t", i % 2 ? "batch-2" : "batch-1")));

  // In the Clear case entry 6 still carries generation 0 and must vanish on both roads, while the
  // three sent with 1 stay. The file of the former build ends with text cut at 2000 bytes, without
  // regard to where a line ends.
  const std::vector<Case> cases = {
      {"small entries of every kind", "", {add(llm_entry("1")), add(agent), add(testing::mechanical_entry("2"))}},
      {"a whole check and a large entry", "", {add(check_entry_for_the_roads("c1")), add(large), add(llm_entry("3"))}},
      {"secrets redacted", "", {add(secrets), add(report_secrets), add(check_entry_for_the_roads("c2"))}},
      {"ill-formed texts, a key that is not UTF-8, a report too deep to read back", "",
       {add(bad_bytes), add(bad_key), add(deep), add(llm_entry("4"))}},
      {"a Clear between entries", "",
       {add(large), add(llm_entry("5")), {Step::look}, {Step::clear}, add(llm_entry("6")), add(secrets, 1), add(large, 1),
        add(agent, 1)}},
      {"a file written by the former build, with lines that do not read", former + unreadable + many.substr(0, 2000),
       {add(large), add(agent)}},
      {"a compaction of a file with large entries", former + many, to_compaction},
  };

  const auto observe = [](RunLogStoreEnv& env, std::vector<std::string>& seen) {
    env.sync();
    // Keeps the answer's raw text, which run would parse, so that member order and number format
    // are compared as well. The prefix tells an accepted answer from a rejection with the same
    // JSON.
    const auto text_of = [&env](std::string name, shell::Json payload) {
      auto a = call(env.app, command_table(), std::move(name), std::move(payload));
      return std::string(a->ok ? "ok " : "rejected ") + a->json;
    };
    seen.push_back(text_of("get_run_logs", shell::Json::object()));
    seen.push_back(text_of("run_log_stats", shell::Json::object()));
    std::vector<std::string> ids = env.listed_ids();
    if (ids.size() > 70) ids.resize(70);  // the newest, which hold every entry of the steps
    // A log of three entries gives ten strings for each observation: list, statistics, three
    // details, four exports and the file.
    for (const auto& id : ids) seen.push_back(text_of("get_run_log_detail", {{"id", id}}));
    for (bool redacted : {false, true}) {
      seen.push_back(text_of("export_run_logs", {{"runId", nullptr}, {"redacted", redacted}}));
      seen.push_back(text_of("export_run_logs", {{"runId", "batch-2"}, {"redacted", redacted}}));
    }
    seen.push_back(read_text(env.dir.log()));
  };
  const auto run_road = [&observe](const Case& c, runlog::PackSizes sizes) {
    // The sizes are set before the store starts, because entries loaded from the file are kept
    // under them too. The inner block ends the environment before the former sizes return.
    const runlog::PackSizes was = runlog::TEST_set_pack_sizes(sizes);
    std::vector<std::string> seen;
    {
      RunLogStoreEnv env(c.file);
      for (const auto& step : c.steps) {
        if (step.what == Step::append) {
          runlog::runlog_append(*env.store, step.entry, step.generation);
        } else if (step.what == Step::clear) {
          seen.push_back(env.run("clear_run_logs").dump());
        } else {
          observe(env, seen);
        }
      }
      observe(env, seen);
    }
    runlog::TEST_set_pack_sizes(was);
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No line reaches the largest size_t, so this road keeps every entry as its record and serves
    // as the reference for the other.
    const auto records = run_road(c, {std::numeric_limits<std::size_t>::max(), 0});
    const auto packed = run_road(c, {1, 4096});
    // The loop below indexes both lists by the length of the first, so a difference in length must
    // stop the test.
    ASSERT_EQ(records.size(), packed.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], packed[i]) << "answer " << i;
  }
}

// A compressed piece that does not decode costs only the entries it holds: a detail of one
// answers as for an unknown entry, an export leaves it out, and a compaction that meets one
// leaves the file as it was and counts a failed write.
TEST(RunLogStore, EntriesWhosePiecesDoNotDecodeAreAnsweredWithout) {
  // The initialisers switch the hooks on and remember the former values. Declared ahead of the
  // environment, this object is destroyed after it, so the store runs under these settings to its
  // end.
  struct Hooks {
    runlog::PackSizes sizes = runlog::TEST_set_pack_sizes({1, 4096});
    bool spoiled = runlog::TEST_spoil_kept_pieces(true);
    ~Hooks() {
      runlog::TEST_spoil_kept_pieces(spoiled);
      runlog::TEST_set_pack_sizes(sizes);
    }
  } hooks;
  const auto exported_ids = [](RunLogStoreEnv& env) {
    auto text = env.run("export_run_logs", {{"redacted", false}, {"runId", nullptr}});
    std::vector<std::string> ids;
    const auto parsed = base::parse_json(text.get<std::string>());
    EXPECT_TRUE(parsed.ok());
    if (parsed.ok())
      for (const auto& e : *parsed) ids.push_back(e["id"].get<std::string>());
    return ids;
  };
  std::vector<runlog::RunLogEntry> loaded;
  for (int i = 1; i <= 500; ++i) loaded.push_back(llm_entry(std::to_string(i)));
  RunLogStoreEnv env(runlog::runlog_render_lines(loaded));
  env.sync();  // loaded, every entry kept in spoiled pieces
  // Pieces are spoiled when they are made, so the 500 loaded entries stay unreadable while those
  // appended from here on decode.
  runlog::TEST_spoil_kept_pieces(false);
  std::vector<std::string> appended;
  // These are 63 appends, one short of the compaction.
  for (int i = 501; i <= 563; ++i) {
    appended.push_back(std::to_string(i));
    runlog::runlog_append(*env.store, llm_entry(appended.back()), 0);
  }
  env.sync();
  // The list still shows the spoiled entries, 500 + 63, because summaries do not depend on the
  // pieces; only detail and export do.
  EXPECT_EQ(env.listed_ids().size(), 563u);
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "1"}}), nullptr);
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "501"}})["id"], "501");
  // An export runs oldest first, the opposite of the list, so it equals the ids in the order of
  // their appends.
  EXPECT_EQ(exported_ids(env), appended);

  // The 64th append makes a compaction due, and the file it reads again is kept spoiled.
  const std::string before = read_text(env.dir.log());
  runlog::TEST_spoil_kept_pieces(true);
  runlog::runlog_append(*env.store, llm_entry("564"), 0);
  env.sync();
  const std::string after = read_text(env.dir.log());
  // The new line was appended and everything before it is untouched, so the failed compaction
  // replaced nothing. The check further down also wants its temporary file gone.
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(runlog::runlog_parse_lines(after).size(), 564u);
  EXPECT_EQ(runlog::runlog_parse_lines(after.substr(before.size())).at(0).id, "564");
  EXPECT_FALSE(std::filesystem::exists(files::fixed_sibling_path(env.dir.log(), "jsonl.tmp")));
  EXPECT_EQ(env.run("run_log_stats")["writeFailures"], 1);
  EXPECT_EQ(env.run("get_run_log_detail", {{"id", "564"}}), nullptr);
  // Entries 501 to 563 could be exported a moment ago. They are missing now because the compaction
  // read the whole file again and kept all of it in spoiled pieces.
  EXPECT_EQ(env.run("export_run_logs", {{"redacted", false}, {"runId", nullptr}}), "[]");
}

TEST(ModelCallLog, EngineDefaultsAndOutcomes) {
  struct Case {
    std::string name;
    runlog::ModelCallEngine engine;
    runlog::EngineInfo want;
  };
  // An unset value falls back by kind of engine: a provider API gets a provider name and a token
  // limit, while cloud and local agent calls get a limit of 0.
  const std::vector<Case> cases = {
      {"provider API without anything", runlog::ModelCallEngine::api(std::nullopt, std::nullopt, std::nullopt),
       {"anthropic", "", 16000}},
      {"provider API configured", runlog::ModelCallEngine::api("deepseek", "deepseek-chat", 8000), {"deepseek", "deepseek-chat", 8000}},
      {"cloud without limits", runlog::ModelCallEngine::cloud(std::nullopt, std::nullopt), {"linvo-cloud", "", 0}},
      {"cloud with model", runlog::ModelCallEngine::cloud("m", 100), {"linvo-cloud", "m", 100}},
      {"local agent", runlog::ModelCallEngine::acp("claude-agent"), {"acp", "claude-agent", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runlog::engine_info_for(c.engine), c.want);
  }

  runlog::ModelCall ok_call;
  ok_call.run_id = "termMine-3";
  ok_call.kind = "termMine";
  ok_call.label = "术语挖掘";
  // One character over the cap of 32000 is cut and marked; the user prompt, at exactly 32000,
  // passes whole and unmarked.
  ok_call.system_prompt = std::string(32001, 's');
  ok_call.user_prompt = std::string(32000, 'u');
  ok_call.outcome = runlog::ModelCallReply{"text", "thought", "end_turn", "stop", 200};
  ok_call.duration_ms = 12;
  runlog::RunLogEntry ok_entry = runlog::model_call_entry(ok_call);
  const auto& p = std::get<runlog::LlmPayload>(ok_entry.payload);
  EXPECT_TRUE(ok_entry.ok);
  EXPECT_EQ(ok_entry.error, std::nullopt);
  EXPECT_TRUE(p.prompt.system.truncated);
  EXPECT_EQ(p.prompt.system.text.size(), 32000u);
  EXPECT_FALSE(p.prompt.user.truncated);
  EXPECT_EQ(p.response.meta, (llm::MetaJson{"end_turn", "stop", 200}));
  EXPECT_EQ(ok_entry.kind, "termMine");
  EXPECT_EQ(ok_entry.durationMs, 12u);
  EXPECT_GT(ok_entry.ts, 1600000000000);

  runlog::ModelCall failed = ok_call;
  // Only the outcome changes from a reply to an error. The entry then holds the error text and an
  // empty response, and gets an id of its own although the rest of the call is the same.
  failed.outcome = base::Error{"HTTP 500"};
  runlog::RunLogEntry bad = runlog::model_call_entry(failed);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "HTTP 500");
  EXPECT_EQ(std::get<runlog::LlmPayload>(bad.payload).response, runlog::ResponsePart{});
  EXPECT_NE(bad.id, ok_entry.id);

  RunLogStoreEnv env;
  // The call carries the store's current generation, as an entry with an older one would be
  // dropped.
  failed.generation = env.sync();
  runlog::runlog_log_llm_call(*env.store, failed);
  nlohmann::json list = env.run("get_run_logs");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ok"], false);
  EXPECT_EQ(list[0]["error"], "HTTP 500");
  // The search text holds only the first 120 characters of the 32000 in the user prompt.
  EXPECT_EQ(list[0]["searchText"].get<std::string>(), std::string(120, 'u'));
}

}  // namespace
}  // namespace linvo::app
