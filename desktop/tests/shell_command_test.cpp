#include <filesystem>
// The dispatcher and the argument and reply rules, as case tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "desktop/tests/test_support.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app {
namespace {

using testing::call;
using testing::as_rejection;

// Returns every payload parameter as the body sees it: the value, or the text "<none>".
base::Result<Json> echo(const CommandDefinition& command, Args& a) {
  Json out = Json::object();
  for (const auto& p : command.params) {
    if (p.sort != Param::Sort::payload) continue;
    out[p.name] = a.has(p.name) ? a.json(p.name) : Json("<none>");
  }
  return out;
}

// Commands of the catalogue registered with their real parameter lists and echo bodies.
class CommandRules : public ::testing::Test {
 protected:
  void SetUp() override {
    register_assembly_states(app.states());
    auto sync = [this](std::string name, std::vector<Param> params) {
      auto command = std::make_shared<CommandDefinition>();
      command->name = name;
      command->kind = CommandKind::sync;
      command->params = params;
      ASSERT_TRUE(table.add({name, CommandKind::sync, params,
                             [command, this](Args& a) -> base::Result<Json> {
                               ++sync_bodies;
                               return echo(*command, a);
                             },
                             {}})
                      .ok());
    };
    auto entry = record_reader("struct DraftEntry", {{"mid", ArgKind::text()},
                                                     {"target", ArgKind::text()},
                                                     {"ts", ArgKind::u64(), true}});
    sync("save_queries", {app_param(), arg("path", ArgKind::text()), arg("data", ArgKind::any())});
    sync("save_plain", {app_param(), arg("path", ArgKind::text()), arg("trans", ArgKind::map()),
                        opt_arg("confMap", ArgKind::map()), opt_arg("unlockedMids", ArgKind::list(ArgKind::text()))});
    sync("pet_set_conversation_full_access", {app_param(), state_param<PetAgentState>("state"),
                                              arg("conversationId", ArgKind::text()), arg("enabled", ArgKind::boolean())});
    sync("pet_create_conversation", {app_param(), state_param<PetAgentState>("state"), opt_arg("title", ArgKind::text())});
    sync("pet_list_messages", {app_param(), state_param<PetAgentState>("state"), arg("conversationId", ArgKind::text()),
                               opt_arg("beforeSeq", ArgKind::i64()), opt_arg("limit", ArgKind::u32())});
    sync("tm_list_pairs", {state_param<JobRegistry>("tm"), arg("offset", ArgKind::i64()), arg("limit", ArgKind::u32()),
                           arg("total", ArgKind::u64())});
    sync("draft_fingerprint", {arg("pairs", ArgKind::list(ArgKind::text_pair()))});
    sync("save_draft", {app_param(), arg("path", ArgKind::text()), arg("file", ArgKind::record(entry))});
    sync("load_queries", {app_param(), arg("path", ArgKind::text())});
    ASSERT_TRUE(table.add(CommandDefinition::async_command(
                              "get_run_log_detail", {arg("id", ArgKind::text())},
                              [](Args a, Reply reply) { reply(Json{{"id", a.text("id")}}); }))
                    .ok());
  }

  std::shared_ptr<testing::Answer> run(const std::string& name, Json payload) {
    return call(app, table, name, std::move(payload));
  }

  void expect_reject(const std::string& name, Json payload, const std::string& text) {
    auto a = run(name, std::move(payload));
    EXPECT_EQ(a->count, 1);
    EXPECT_FALSE(a->ok) << name << " resolved with " << a->json;
    EXPECT_EQ(a->json, as_rejection(text)) << name;
  }

  App app{AppConfig{}, 2, 2};
  CommandTable table;
  std::atomic<int> sync_bodies{0};
};

TEST_F(CommandRules, ArgumentErrorsNameTheFirstFailingParameterInOrder) {
  struct Case {
    const char* command;
    Json payload;
    std::string key;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // Missing keys: the first in parameter order; `app` and states never.
      {"save_queries", Json::object(), "path", "command save_queries missing required key path"},
      {"save_queries", {{"data", 1}}, "path", "command save_queries missing required key path"},
      {"save_queries", {{"path", "a"}}, "data", "command save_queries missing required key data"},
      {"pet_set_conversation_full_access", {{"app", 1}, {"state", 2}}, "conversationId",
       "command pet_set_conversation_full_access missing required key conversationId"},
      {"pet_set_conversation_full_access", {{"conversationId", "c"}}, "enabled",
       "command pet_set_conversation_full_access missing required key enabled"},
      // Keys are exact and case-sensitive.
      {"save_queries", {{"Path", "a"}, {"data", 1}}, "path", "command save_queries missing required key path"},
      // Type errors stop at the first bad parameter, before later ones are looked at.
      {"save_plain", {{"path", "p"}, {"trans", Json::array()}}, "trans", "invalid type: sequence, expected a map"},
      {"save_plain", {{"path", 5}, {"trans", 1}}, "path", "invalid type: integer `5`, expected a string"},
      {"save_plain", {{"path", "p"}, {"trans", Json::object()}, {"confMap", "x"}}, "confMap",
       "invalid type: string \"x\", expected a map"},
      {"save_plain", {{"path", "p"}, {"trans", Json::object()}, {"unlockedMids", {"a", 2}}}, "unlockedMids",
       "invalid type: integer `2`, expected a string"},
      {"save_plain", {{"path", "p"}, {"trans", Json::object()}, {"unlockedMids", "a"}}, "unlockedMids",
       "invalid type: string \"a\", expected a sequence"},
      {"pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", "true"}}, "enabled",
       "invalid type: string \"true\", expected a boolean"},
      {"pet_set_conversation_full_access", {{"conversationId", nullptr}, {"enabled", true}}, "conversationId",
       "invalid type: null, expected a string"},
      {"save_queries", {{"path", {{"a", 1}}}, {"data", 1}}, "path", "invalid type: map, expected a string"},
      {"save_queries", {{"path", true}, {"data", 1}}, "path", "invalid type: boolean `true`, expected a string"},
      {"save_queries", {{"path", "say \"hi\"\n"}, {"data", 1}}, "", ""},  // accepted
      // Integers: range is a value error, a fraction a type error.
      {"tm_list_pairs", {{"offset", 9223372036854775808ull}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"tm_list_pairs", {{"offset", 5.0}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: floating point `5.0`, expected i64"},
      {"tm_list_pairs", {{"offset", 1.5}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: floating point `1.5`, expected i64"},
      {"tm_list_pairs", {{"offset", "5"}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: string \"5\", expected i64"},
      {"tm_list_pairs", {{"offset", 1}, {"limit", -1}, {"total", 1}}, "limit",
       "invalid value: integer `-1`, expected u32"},
      {"tm_list_pairs", {{"offset", 1}, {"limit", 4294967296ull}, {"total", 1}}, "limit",
       "invalid value: integer `4294967296`, expected u32"},
      {"tm_list_pairs", {{"offset", 1}, {"limit", 1}, {"total", -3}}, "total",
       "invalid value: integer `-3`, expected u64"},
      {"tm_list_pairs", {{"offset", 1}, {"limit", 1}, {"total", 1e20}}, "total",
       "invalid type: floating point `1e20`, expected u64"},
      {"tm_list_pairs", {{"offset", 1}, {"limit", 1}, {"total", 0.000125}}, "total",
       "invalid type: floating point `0.000125`, expected u64"},
      {"tm_list_pairs", {{"offset", INT64_MIN}, {"limit", 4294967295u}, {"total", UINT64_MAX}}, "", ""},
      // Pairs of texts and records.
      {"draft_fingerprint", {{"pairs", {{"a", "b", "c"}}}}, "pairs", "invalid length 3, expected fewer elements in array"},
      {"draft_fingerprint", {{"pairs", {{"a"}}}}, "pairs", "invalid length 1, expected a tuple of size 2"},
      {"draft_fingerprint", {{"pairs", Json::array({Json::array({"a", 1})})}}, "pairs", "invalid type: integer `1`, expected a string"},
      {"draft_fingerprint", {{"pairs", {"ab"}}}, "pairs", "invalid type: string \"ab\", expected a tuple of size 2"},
      {"save_draft", {{"path", "p"}, {"file", {{"mid", "1"}}}}, "file", "missing field `target`"},
      {"save_draft", {{"path", "p"}, {"file", {"1"}}}, "file", "invalid length 1, expected struct DraftEntry with 3 elements"},
      {"save_draft", {{"path", "p"}, {"file", 7}}, "file", "invalid type: integer `7`, expected struct DraftEntry"},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.payload);
    ASSERT_EQ(a->count, 1);
    if (c.key.empty()) {
      EXPECT_TRUE(a->ok) << c.command << " " << c.payload.dump() << " -> " << a->json;
      continue;
    }
    EXPECT_FALSE(a->ok) << c.command << " " << c.payload.dump();
    EXPECT_EQ(a->json, as_rejection("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail))
        << c.payload.dump();
  }
}

TEST_F(CommandRules, BodyIsNotCalledWhenAnArgumentFails) {
  run("pet_set_conversation_full_access", {{"conversationId", "c"}});
  EXPECT_EQ(sync_bodies.load(), 0);
  run("pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", false}});
  EXPECT_EQ(sync_bodies.load(), 1);
}

TEST_F(CommandRules, NullAndAbsentOptionalsBothReachTheBodyAsNone) {
  struct Case {
    const char* command;
    Json payload;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"pet_create_conversation", Json::object(), {{"title", "<none>"}}},
      {"pet_create_conversation", {{"title", nullptr}}, {{"title", "<none>"}}},
      {"pet_create_conversation", {{"title", ""}}, {{"title", ""}}},
      {"pet_list_messages", {{"conversationId", "c"}, {"beforeSeq", nullptr}},
       {{"conversationId", "c"}, {"beforeSeq", "<none>"}, {"limit", "<none>"}}},
      {"pet_list_messages", {{"conversationId", "c"}, {"limit", 7}, {"unknownKey", 1}},
       {{"conversationId", "c"}, {"beforeSeq", "<none>"}, {"limit", 7}}},
      // "any" passes null through as a value.
      {"save_queries", {{"path", "p"}, {"data", nullptr}}, {{"path", "p"}, {"data", nullptr}}},
      // Records: the object and the array of fields in declared order read alike.
      {"save_draft", {{"path", "p"}, {"file", {{"mid", "1"}, {"target", "t"}, {"extra", 1}}}},
       {{"path", "p"}, {"file", {{"mid", "1"}, {"target", "t"}, {"ts", nullptr}}}}},
      {"save_draft", {{"path", "p"}, {"file", {"1", "t", 9}}},
       {{"path", "p"}, {"file", {{"mid", "1"}, {"target", "t"}, {"ts", 9}}}}},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.payload);
    ASSERT_TRUE(a->ok) << c.command << " " << a->json;
    EXPECT_EQ(Json::parse(a->json), c.expected) << c.payload.dump();
  }
}

TEST_F(CommandRules, BytesPayloadFailsAtTheFirstPayloadKeyOnly) {
  auto a = call(app, table, "save_queries", Payload::raw("\x01\x02"));
  EXPECT_EQ(a->json, as_rejection("invalid args `path` for command `save_queries`: command save_queries expected a value "
                            "for key path but the IPC call used a bytes payload"));
  // A command without payload parameters does not look at the payload.
  CommandTable real;
  register_all_commands(real);
  auto b = call(app, real, "client_version", Payload::raw("xyz"));
  EXPECT_TRUE(b->ok);
}

TEST_F(CommandRules, AsyncArgumentsAreTakenInsideTheTask) {
  auto caller = std::this_thread::get_id();
  auto bad = run("get_run_log_detail", {{"id", 5}});
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json, as_rejection("invalid args `id` for command `get_run_log_detail`: invalid type: integer `5`, expected a string"));
  EXPECT_NE(bad->thread, caller);
  auto good = run("get_run_log_detail", {{"id", "r1"}});
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->json, R"({"id":"r1"})");
  EXPECT_NE(good->thread, caller);
}

TEST_F(CommandRules, UnknownNamesAreRejectedByTheShellWithoutReadingThePayload) {
  // Registered: the shortest and the longest names of the catalogue are found.
  ASSERT_TRUE(table.add(CommandDefinition::async_command("auth_me", {}, [](Args, Reply r) { r(Json(1)); })).ok());
  EXPECT_TRUE(run("auth_me", Json::object())->ok);
  EXPECT_TRUE(run("pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", true}})->ok);
  for (std::string name : {std::string(""), std::string("auth_m"), std::string("AUTH_ME"), std::string("auth_me "),
                           std::string("Save_queries"), std::string(33, 'a'), std::string(28, 'a'), std::string(31, 'a'),
                           std::string("no_such_command")}) {
    auto a = run(name, {{"path", 1}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, as_rejection("Command " + name + " not found"));
  }
  // A catalogued name without a registered body is unknown as well.
  auto a = call(app, table, "open_sdlxliff", Payload::raw("bytes"));
  EXPECT_EQ(a->json, as_rejection("Command open_sdlxliff not found"));
}

TEST(CommandReplies, AThrowingBodyIsRejectedNotFatal) {
  App app{AppConfig{}, 2, 2};
  CommandTable t;
  ASSERT_TRUE(t.add({"client_version", CommandKind::sync, {},
                     [](Args&) -> base::Result<Json> { throw std::runtime_error("boom"); }, {}}).ok());
  ASSERT_TRUE(t.add(CommandDefinition::async_command("auth_me", {}, [](Args, Reply) { throw std::runtime_error("late"); })).ok());
  EXPECT_EQ(call(app, t, "client_version")->json, as_rejection("COMMAND_FAILED:client_version: boom"));
  auto a = call(app, t, "auth_me");
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->json, as_rejection("COMMAND_FAILED:auth_me: late"));
}

TEST(CommandReplies, ValuesErrorsAndTheWriterFailure) {
  struct Case {
    base::Result<Json> result;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Json(), true, "null"},
      {Json{{"b", 1}, {"a", {1, 2.5, "x"}}}, true, R"({"a":[1,2.5,"x"],"b":1})"},
      {Json("0.1.0"), true, R"("0.1.0")"},
      {base::Error{"PLAN_STATE_CONFLICT:expected=ACTIVE,current="}, false, R"("PLAN_STATE_CONFLICT:expected=ACTIVE,current=")"},
      {base::Error{"修订冲突:盘上 revision=3"}, false, "\"修订冲突:盘上 revision=3\""},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<testing::Answer>();
    Invocation inv = testing::make_call("x", Payload{}, a);
    inv.responder.answer(c.result);
    inv.responder.answer(Json("second answer is dropped"));
    inv.responder.reject_text("so is this");
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->ok, c.ok);
    EXPECT_EQ(a->json, c.json);
  }
  // A value that cannot be written rejects with the writer's message.
  auto a = std::make_shared<testing::Answer>();
  testing::make_call("x", Payload{}, a).responder.answer(Json(std::string("\xff")));
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->json, R"("invalid UTF-8 in a text value at byte 1 of the reply")");
  // A rejection text that is not UTF-8 still reaches the front end as one valid JSON string.
  EXPECT_EQ(rejection_json("E:\xff!"), "\"E:\xEF\xBF\xBD!\"");
}

TEST(CommandCatalogue, HoldsTheFixedNamesAndKinds) {
  const auto& cat = command_catalog();
  ASSERT_EQ(cat.size(), 155u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& e : cat) {
    names.insert(e.name);
    if (e.kind == CommandKind::sync) ++sync;
    EXPECT_GE(e.name.size(), 7u) << e.name;
    EXPECT_LE(e.name.size(), 32u) << e.name;
    EXPECT_FALSE(e.name.size() >= 28 && e.name.size() <= 31) << e.name;
    EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << e.name;
  }
  EXPECT_EQ(names.size(), 155u);
  EXPECT_EQ(sync, 117u);
  EXPECT_EQ(catalog_kind("translate_batch"), CommandKind::async);
  EXPECT_EQ(catalog_kind("pet_create_conversation"), CommandKind::sync);
  EXPECT_EQ(catalog_kind("export_preset"), CommandKind::async);
  EXPECT_EQ(catalog_kind("auth_me"), CommandKind::async);
  EXPECT_EQ(catalog_kind("read_sheet_text"), CommandKind::async);
}

TEST(CommandTableRules, RegistrationKeepsToTheCatalogue) {
  CommandTable t;
  SyncBody body = [](Args&) -> base::Result<Json> { return Json(); };
  EXPECT_EQ(t.add({"not_a_command", CommandKind::sync, {}, body, {}}).error(), "COMMAND_UNKNOWN:not_a_command");
  EXPECT_EQ(t.add({"translate_batch", CommandKind::sync, {}, body, {}}).error(), "COMMAND_KIND_MISMATCH:translate_batch");
  EXPECT_EQ(t.add({"client_version", CommandKind::sync, {}, {}, {}}).error(), "COMMAND_BODY_MISSING:client_version");
  EXPECT_TRUE(t.add({"client_version", CommandKind::sync, {}, body, {}}).ok());
  EXPECT_EQ(t.add({"client_version", CommandKind::sync, {}, body, {}}).error(), "COMMAND_DUPLICATE:client_version");
  EXPECT_EQ(t.failures().size(), 4u);
}

// Driven by the real table: for every registered command, each required payload parameter left
// out (after valid values for the earlier ones) is the one the rejection names, and the body is
// not reached; `app` and states never appear.
TEST(CommandTableRules, EveryRegisteredCommandRejectsItsMissingKeysInOrder) {
  App app{AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  // States that the setup hook registers (no body runs here: every call lacks a key).
  const testing::TempDir temp("unused");
  app.states().manage<tm::TmState>(tm::tm_state_new((temp.dir / "tm.sqlite").string()));
  app.states().manage<RunLogStore>(
      std::make_shared<RunLogStore>(RunLogStore::start(temp.dir / "run-logs.jsonl", app.runtime())));
  CommandTable table;
  auto errors = register_all_commands(table);
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto sample = [](const ArgKind& k) -> std::optional<Json> {
    switch (k.type) {
      case ArgKind::Type::text: return Json("x");
      case ArgKind::Type::boolean: return Json(true);
      case ArgKind::Type::i64:
      case ArgKind::Type::u32:
      case ArgKind::Type::u64: return Json(1);
      case ArgKind::Type::any: return Json(nullptr);
      case ArgKind::Type::map: return Json::object();
      case ArgKind::Type::list: return Json::array();
      case ArgKind::Type::text_pair: return Json{"a", "b"};
      case ArgKind::Type::record: return std::nullopt;
    }
    return std::nullopt;
  };
  int checked = 0;
  for (const CommandDefinition* command : table.all()) {
    Json payload = Json::object();
    for (const auto& p : command->params) {
      if (p.sort != Param::Sort::payload) continue;
      if (!p.optional) {
        // Commands whose body has effects outside the call (fe_restart) have no payload keys.
        auto a = call(app, table, command->name, payload);
        EXPECT_EQ(a->json, as_rejection("invalid args `" + p.name + "` for command `" + command->name + "`: command " +
                                  command->name + " missing required key " + p.name));
        ++checked;
      }
      auto v = sample(p.kind);
      if (!v) break;
      payload[p.name] = *v;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace linvo::app
