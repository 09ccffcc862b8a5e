/*
 * Drives shell commands end to end: a JSON or bytes payload goes through the dispatcher, is
 * checked against the command's parameter list, reaches a body and comes back as one answer that
 * the cases compare as text. Most tests register small echo bodies under real catalogue names,
 * because the table refuses a name the catalogue lacks or a kind that differs from it. A second
 * fixture holds one body at a gate to show that calls made meanwhile keep their order on the lane
 * that runs sync bodies. The remaining tests cover throwing bodies, the replies themselves and the
 * catalogue, and end by walking the fully registered table. Answers may come from other threads,
 * so a test has to wait for an answer before reading it.
 */
#include <filesystem>
// The dispatcher and the argument and reply rules, as case tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "desktop/tests/test_support.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/blocking.hpp"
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
base::Result<shell::Json> echo(const shell::CommandDefinition& command, shell::Args& a) {
  shell::Json out = shell::Json::object();
  for (const auto& p : command.params) {
    if (p.sort != shell::Param::Sort::payload) continue;
    out[p.name] = a.has(p.name) ? a.json(p.name) : shell::Json("<none>");
  }
  return out;
}

// Commands of the catalogue registered with their real parameter lists and echo bodies.
class CommandRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // State parameters are looked up in the app by type, so the states must be there before a
    // command that declares one is called.
    register_assembly_states(app.states());
    // Registered under the catalogue's kind: a document write is async, its body still a sync one.
    auto sync = [this](std::string name, std::vector<shell::Param> params) {
      // Holds the name, kind and parameters for `echo`, while the table gets a definition of its
      // own below. The body shares ownership of it because the body runs long after this lambda's
      // locals are gone.
      auto command = std::make_shared<shell::CommandDefinition>();
      command->name = name;
      // A name the catalogue lacks falls back to sync here, but that does not let it through:
      // `table.add` refuses it as unknown and the assertion below fails.
      command->kind = shell::catalog_kind(name).value_or(shell::CommandKind::sync);
      command->params = params;
      shell::SyncBody body = [command, this](shell::Args& a) -> base::Result<shell::Json> {
        // Counted on entry, after the arguments have been taken, so a call rejected for its
        // arguments leaves the number as it was.
        ++sync_bodies;
        return echo(*command, a);
      };
      if (command->kind == shell::CommandKind::async) {
        // ASSERT_TRUE returns from this lambda alone, so SetUp goes on to the next registration.
        // The failure is still fatal, and GoogleTest then skips the test's body.
        ASSERT_TRUE(table.add(shell::file_command(name, params, shell::FileAccess{true, {"path"}}, body)).ok());
      } else {
        ASSERT_TRUE(table.add({name, shell::CommandKind::sync, params, body, {}}).ok());
      }
    };
    // The `true` on `ts` makes that field optional: a record without it is accepted and reads as
    // null. Field order matters, since a record may also come as an array read by position, so
    // {"1", "t", 9} gives mid "1", target "t", ts 9.
    auto entry = shell::record_reader("struct DraftEntry", {{"mid", shell::ArgKind::text()},
                                                     {"target", shell::ArgKind::text()},
                                                     {"ts", shell::ArgKind::u64(), true}});
    // The order of the parameters in these lists is what the error cases check, so reordering them
    // changes which key a rejection names. The app and state entries take nothing from the
    // payload, even when it holds keys called `app` or `state`.
    sync("save_queries", {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::arg("data", shell::ArgKind::any())});
    sync("save_plain", {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::arg("trans", shell::ArgKind::map()),
                        shell::opt_arg("confMap", shell::ArgKind::map()), shell::opt_arg("unlockedMids", shell::ArgKind::list(shell::ArgKind::text()))});
    sync("pet_set_conversation_full_access", {shell::app_param(), shell::state_param<shell::PetAgentState>("state"),
                                              shell::arg("conversationId", shell::ArgKind::text()), shell::arg("enabled", shell::ArgKind::boolean())});
    sync("pet_create_conversation", {shell::app_param(), shell::state_param<shell::PetAgentState>("state"), shell::opt_arg("title", shell::ArgKind::text())});
    sync("pet_list_messages", {shell::app_param(), shell::state_param<shell::PetAgentState>("state"), shell::arg("conversationId", shell::ArgKind::text()),
                               shell::opt_arg("beforeSeq", shell::ArgKind::i64()), shell::opt_arg("limit", shell::ArgKind::u32())});
    // One command carries all three integer kinds, so the range cases can spoil a single number
    // and keep the other two valid.
    sync("tmx_file_size", {shell::state_param<llm::JobRegistry>("tm"), shell::arg("offset", shell::ArgKind::i64()), shell::arg("limit", shell::ArgKind::u32()),
                           shell::arg("total", shell::ArgKind::u64())});
    sync("draft_fingerprint", {shell::arg("pairs", shell::ArgKind::list(shell::ArgKind::text_pair()))});
    sync("save_draft", {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::arg("file", shell::ArgKind::record(entry))});
    sync("load_queries", {shell::app_param(), shell::arg("path", shell::ArgKind::text())});
    // Registered apart from the helper because this one has a true async body: it receives its
    // Args by value and answers through `reply`, and it does not add to `sync_bodies`.
    ASSERT_TRUE(table.add(shell::CommandDefinition::async_command(
                              "get_run_log_detail", {shell::arg("id", shell::ArgKind::text())},
                              [](shell::Args a, shell::Reply reply) { reply(shell::Json{{"id", a.text("id")}}); }))
                    .ok());
  }

  // Tests read the answer's fields as soon as this returns and do no waiting of their own, unlike
  // with `send` in the SyncLane fixture.
  std::shared_ptr<testing::Answer> run(const std::string& name, shell::Json payload) {
    return call(app, table, name, std::move(payload));
  }

  void expect_reject(const std::string& name, shell::Json payload, const std::string& text) {
    auto a = run(name, std::move(payload));
    EXPECT_EQ(a->count, 1);
    EXPECT_FALSE(a->ok) << name << " resolved with " << a->json;
    EXPECT_EQ(a->json, as_rejection(text)) << name;
  }

  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
  // Counts runs of the bodies registered through the `sync` helper, whichever kind the catalogue
  // gives them. Atomic because those bodies run on other threads than the test that reads it.
  std::atomic<int> sync_bodies{0};
};

TEST_F(CommandRules, ArgumentErrorsNameTheFirstFailingParameterInOrder) {
  struct Case {
    const char* command;
    shell::Json payload;
    // Empty marks a call that must be accepted; `detail` is then not looked at.
    std::string key;
    std::string detail;
  };
  // Several rows hold more than one mistake to pin down the order: with path 5 and trans 1, both
  // of the wrong type, the rejection names path. The pair holding a number is built with
  // Json::array on purpose, because nlohmann's brace lists turn a list of two-element arrays that
  // start with a string into an object, so {{"a", 1}} would be sent as {"a":1} and test something
  // else.
  const std::vector<Case> cases = {
      // Missing keys: the first in parameter order; `app` and states never.
      {"save_queries", shell::Json::object(), "path", "command save_queries missing required key path"},
      {"save_queries", {{"data", 1}}, "path", "command save_queries missing required key path"},
      {"save_queries", {{"path", "a"}}, "data", "command save_queries missing required key data"},
      {"pet_set_conversation_full_access", {{"app", 1}, {"state", 2}}, "conversationId",
       "command pet_set_conversation_full_access missing required key conversationId"},
      {"pet_set_conversation_full_access", {{"conversationId", "c"}}, "enabled",
       "command pet_set_conversation_full_access missing required key enabled"},
      // Keys are exact and case-sensitive.
      {"save_queries", {{"Path", "a"}, {"data", 1}}, "path", "command save_queries missing required key path"},
      // Type errors stop at the first bad parameter, before later ones are looked at.
      {"save_plain", {{"path", "p"}, {"trans", shell::Json::array()}}, "trans", "invalid type: sequence, expected a map"},
      {"save_plain", {{"path", 5}, {"trans", 1}}, "path", "invalid type: integer `5`, expected a string"},
      {"save_plain", {{"path", "p"}, {"trans", shell::Json::object()}, {"confMap", "x"}}, "confMap",
       "invalid type: string \"x\", expected a map"},
      {"save_plain", {{"path", "p"}, {"trans", shell::Json::object()}, {"unlockedMids", {"a", 2}}}, "unlockedMids",
       "invalid type: integer `2`, expected a string"},
      {"save_plain", {{"path", "p"}, {"trans", shell::Json::object()}, {"unlockedMids", "a"}}, "unlockedMids",
       "invalid type: string \"a\", expected a sequence"},
      {"pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", "true"}}, "enabled",
       "invalid type: string \"true\", expected a boolean"},
      {"pet_set_conversation_full_access", {{"conversationId", nullptr}, {"enabled", true}}, "conversationId",
       "invalid type: null, expected a string"},
      {"save_queries", {{"path", {{"a", 1}}}, {"data", 1}}, "path", "invalid type: map, expected a string"},
      {"save_queries", {{"path", true}, {"data", 1}}, "path", "invalid type: boolean `true`, expected a string"},
      {"save_queries", {{"path", "say \"hi\"\n"}, {"data", 1}}, "", ""},  // accepted
      // Integers: range is a value error, a fraction a type error.
      {"tmx_file_size", {{"offset", 9223372036854775808ull}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"tmx_file_size", {{"offset", 5.0}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: floating point `5.0`, expected i64"},
      {"tmx_file_size", {{"offset", 1.5}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: floating point `1.5`, expected i64"},
      {"tmx_file_size", {{"offset", "5"}, {"limit", 1}, {"total", 1}}, "offset",
       "invalid type: string \"5\", expected i64"},
      {"tmx_file_size", {{"offset", 1}, {"limit", -1}, {"total", 1}}, "limit",
       "invalid value: integer `-1`, expected u32"},
      {"tmx_file_size", {{"offset", 1}, {"limit", 4294967296ull}, {"total", 1}}, "limit",
       "invalid value: integer `4294967296`, expected u32"},
      {"tmx_file_size", {{"offset", 1}, {"limit", 1}, {"total", -3}}, "total",
       "invalid value: integer `-3`, expected u64"},
      {"tmx_file_size", {{"offset", 1}, {"limit", 1}, {"total", 1e20}}, "total",
       "invalid type: floating point `1e20`, expected u64"},
      {"tmx_file_size", {{"offset", 1}, {"limit", 1}, {"total", 0.000125}}, "total",
       "invalid type: floating point `0.000125`, expected u64"},
      {"tmx_file_size", {{"offset", INT64_MIN}, {"limit", 4294967295u}, {"total", UINT64_MAX}}, "", ""},
      // Pairs of texts and records.
      {"draft_fingerprint", {{"pairs", {{"a", "b", "c"}}}}, "pairs", "invalid length 3, expected fewer elements in array"},
      {"draft_fingerprint", {{"pairs", {{"a"}}}}, "pairs", "invalid length 1, expected a tuple of size 2"},
      {"draft_fingerprint", {{"pairs", shell::Json::array({shell::Json::array({"a", 1})})}}, "pairs", "invalid type: integer `1`, expected a string"},
      {"draft_fingerprint", {{"pairs", {"ab"}}}, "pairs", "invalid type: string \"ab\", expected a tuple of size 2"},
      {"save_draft", {{"path", "p"}, {"file", {{"mid", "1"}}}}, "file", "missing field `target`"},
      {"save_draft", {{"path", "p"}, {"file", {"1"}}}, "file", "invalid length 1, expected struct DraftEntry with 3 elements"},
      {"save_draft", {{"path", "p"}, {"file", 7}}, "file", "invalid type: integer `7`, expected struct DraftEntry"},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.payload);
    // Fatal, because the fields read below mean nothing unless exactly one answer arrived.
    ASSERT_EQ(a->count, 1);
    if (c.key.empty()) {
      EXPECT_TRUE(a->ok) << c.command << " " << c.payload.dump() << " -> " << a->json;
      continue;
    }
    EXPECT_FALSE(a->ok) << c.command << " " << c.payload.dump();
    // The whole message is compared, prefix included: a limit of -1 must give "invalid args
    // `limit` for command `tmx_file_size`: invalid value: integer `-1`, expected u32".
    EXPECT_EQ(a->json, as_rejection("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail))
        << c.payload.dump();
  }
}

TEST_F(CommandRules, BodyIsNotCalledWhenAnArgumentFails) {
  // The first argument is valid and `enabled` is missing, so a dispatcher that ran the body before
  // checking every parameter would raise the count. The complete call after it shows that the
  // counter does move, from 0 to 1.
  run("pet_set_conversation_full_access", {{"conversationId", "c"}});
  EXPECT_EQ(sync_bodies.load(), 0);
  run("pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", false}});
  EXPECT_EQ(sync_bodies.load(), 1);
}

TEST_F(CommandRules, NullAndAbsentOptionalsBothReachTheBodyAsNone) {
  struct Case {
    const char* command;
    shell::Json payload;
    shell::Json expected;
  };
  const std::vector<Case> cases = {
      {"pet_create_conversation", shell::Json::object(), {{"title", "<none>"}}},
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
    // Parsed before comparing, so the check is on values and not on key order or spacing in the
    // reply.
    EXPECT_EQ(shell::Json::parse(a->json), c.expected) << c.payload.dump();
  }
}

TEST_F(CommandRules, AStateIsHandedToTheBodyOnlyAsTheTypeItWasRegisteredAs) {
  // Built by hand and given straight to `take_args`, so no table, catalogue check or body is
  // involved. The empty payload is enough because the single parameter is a state.
  shell::CommandDefinition command;
  command.name = "pet_create_conversation";
  command.params = {shell::state_param<shell::PetAgentState>("state")};
  auto args = shell::take_args(app, command, shell::Payload::json(shell::Json::object()));
  ASSERT_TRUE(args.ok()) << args.error();
  // Pointer equality, here and in the next line: the body must get the very object the app
  // manages, since a copy would lose whatever the body changes in it.
  EXPECT_EQ(args->state_ptr<shell::PetAgentState>("state"), app.states().get<shell::PetAgentState>());
  EXPECT_EQ(&args->state<shell::PetAgentState>("state"), app.states().get<shell::PetAgentState>().get());
  // Another type, or a name the parameters lack, stops the program instead of reading the wrong
  // object.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its abort leaves this test alive. In the threadsafe
  // style the child starts the test program afresh and runs this test up to here, so everything
  // above is executed again there.
  EXPECT_DEATH((void)args->state_ptr<shell::RuntimeService>("state"), "not taken as the type asked for");
  // The type is right this time and the name is wrong: the command declares `state` and no
  // `session`.
  EXPECT_DEATH((void)args->state_ptr<shell::PetAgentState>("session"), "not taken as the type asked for");
}

TEST_F(CommandRules, BytesPayloadFailsAtTheFirstPayloadKeyOnly) {
  // Both `path` and `data` are payload keys and neither can be read from bytes. The rejection
  // names `path`, the first one; the app parameter ahead of it is passed over because it needs no
  // payload.
  auto a = call(app, table, "save_queries", shell::Payload::raw("\x01\x02"));
  EXPECT_EQ(a->json, as_rejection("invalid args `path` for command `save_queries`: command save_queries expected a value "
                            "for key path but the IPC call used a bytes payload"));
  // A command without payload parameters does not look at the payload.
  shell::CommandTable real;
  // The full table is used here because the fixture's own does not register `client_version`.
  register_all_commands(real);
  auto b = call(app, real, "client_version", shell::Payload::raw("xyz"));
  EXPECT_TRUE(b->ok);
}

TEST_F(CommandRules, AsyncArgumentsAreTakenInsideTheTask) {
  auto caller = std::this_thread::get_id();
  auto bad = run("get_run_log_detail", {{"id", 5}});
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json, as_rejection("invalid args `id` for command `get_run_log_detail`: invalid type: integer `5`, expected a string"));
  // The rejection itself arrives on another thread, which shows that the arguments were checked
  // inside the task and not by the dispatching thread before it started one.
  EXPECT_NE(bad->thread, caller);
  auto good = run("get_run_log_detail", {{"id", "r1"}});
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->json, R"({"id":"r1"})");
  EXPECT_NE(good->thread, caller);
}

// A record argument reaches the body as the same record and the same JSON value whether the
// call hands its payload over (the dispatcher, sync and async) or the caller keeps it (take_args
// of a kept payload, which stays whole).
TEST_F(CommandRules, RecordArgumentsAreTheSameWhetherThePayloadIsHandedOverOrKept) {
  using Names = std::vector<std::string>;
  // A plain function pointer, to which a lambda without captures converts, so the record's type is
  // fixed by the signature. A body has to ask for that same type, as `record<Names>` does below.
  base::Result<Names> (*read_names)(const shell::Json&) = [](const shell::Json& v) -> base::Result<Names> {
    if (!v.is_array()) return base::Error{"expected a list"};
    Names out;
    for (const auto& x : v) {
      if (!x.is_string()) return base::Error{"expected a text"};
      out.push_back(x.get<std::string>());
    }
    return out;
  };
  std::vector<shell::Param> params = {shell::arg("segs", shell::record_arg(read_names)),
                                      shell::arg("sourceLang", shell::ArgKind::text())};
  // Reads one argument twice, as the typed record and as JSON, from a const Args. Both forms
  // therefore have to be present together, even when the payload was moved in.
  auto seen = [](const shell::Args& a) {
    return shell::Json{{"record", a.record<Names>("segs")}, {"json", a.json("segs")}, {"lang", a.text("sourceLang")}};
  };
  // The same parameters and the same reading are registered once per kind. The two names are
  // chosen by their catalogue kind, sync here and async below, as the table refuses a mismatch.
  ASSERT_TRUE(table.add({"preview_rule", shell::CommandKind::sync, params,
                         [seen](shell::Args& a) -> base::Result<shell::Json> { return seen(a); }, {}})
                  .ok());
  ASSERT_TRUE(table.add(shell::CommandDefinition::async_command(
                            "mechanical_check", params, [seen](shell::Args a, shell::Reply reply) { reply(seen(a)); }))
                  .ok());
  // The undeclared `unused` key must not disturb the arguments, and it must still be there when
  // the kept payload is compared at the end. The list mixes non-ASCII, plain and empty texts.
  const shell::Json payload = {{"segs", {"一", "two", ""}}, {"sourceLang", "zh-CN"}, {"unused", {1, 2}}};
  const shell::Json want = {{"record", {"一", "two", ""}}, {"json", {"一", "two", ""}}, {"lang", "zh-CN"}};
  for (const char* name : {"preview_rule", "mechanical_check"}) {
    // `run` takes its payload by value, so each round gets a copy and `payload` is intact for the
    // next command and for the kept case below.
    auto a = run(name, payload);
    EXPECT_TRUE(a->ok) << name << ": " << a->json;
    // Parsing with exceptions off turns a malformed reply into a discarded value, which compares
    // unequal to `want`: the test reports a failure instead of throwing.
    EXPECT_EQ(shell::Json::parse(a->json, nullptr, false), want) << name;
  }
  // A named const payload cannot be moved from, which selects the path that copies. Passing a
  // temporary, as the dispatcher's hand-over does, would test the other one.
  const shell::Payload kept = shell::Payload::json(payload);
  auto args = shell::take_args(app, *table.find("preview_rule"), kept);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(seen(args.value()), want);
  EXPECT_EQ(kept.value, payload);
}

// Texts, flags, maps, pairs and any values are moved to their arguments when the payload is
// handed over: the body sees what a kept payload's copies give it, and a kept payload stays.
TEST_F(CommandRules, ValuesTakenAsTheyAreAreTheSameWhetherThePayloadIsHandedOverOrKept) {
  // The keys sort as text, "1", "10", "2", and the values include markup with quotes, an empty
  // text and non-ASCII text, so a value lost or swapped on the move would show.
  const shell::Json trans = {{"1", "A <g id=\"2\">b</g>"}, {"10", ""}, {"2", "译文"}};
  const struct {
    const char* command;
    shell::Json payload;
  } cases[] = {
      {"save_plain", {{"path", "/d/a.sdlxliff"}, {"trans", trans}, {"confMap", {{"1", "Translated"}}},
                      {"unlockedMids", {"1", "2"}}}},
      {"save_plain", {{"path", "p"}, {"trans", shell::Json::object()}, {"confMap", nullptr}}},
      {"save_queries", {{"path", "q"}, {"data", {{"nested", {1, "two", nullptr, {{"x", 3.5}}}}}}}},
      {"save_queries", {{"path", "q"}, {"data", nullptr}}},
      {"pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", false}}},
      {"draft_fingerprint", {{"pairs", shell::Json::array({shell::Json::array({"a", "b"}), shell::Json::array({"", "c"})})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const shell::CommandDefinition& command = *table.find(c.command);
    // The kept payload goes first and is compared with the original right after its arguments are
    // taken. The temporary made from the same case then goes through the moving path, and the two
    // echoes must agree.
    const shell::Payload kept = shell::Payload::json(c.payload);
    auto from_kept = shell::take_args(app, command, kept);
    ASSERT_TRUE(from_kept.ok()) << from_kept.error();
    EXPECT_EQ(kept.value, c.payload);
    auto handed_over = shell::take_args(app, command, shell::Payload::json(c.payload));
    ASSERT_TRUE(handed_over.ok()) << handed_over.error();
    const auto want = echo(command, from_kept.value());
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(echo(command, handed_over.value()).value(), *want);
    for (const auto& [key, value] : c.payload.items()) {
      if (value.is_null()) continue;
      EXPECT_EQ(want->at(key), value) << key;
    }
  }
}

TEST_F(CommandRules, UnknownNamesAreRejectedByTheShellWithoutReadingThePayload) {
  // Registered: the shortest and the longest names of the catalogue are found.
  ASSERT_TRUE(table.add(shell::CommandDefinition::async_command("auth_me", {}, [](shell::Args, shell::Reply r) { r(shell::Json(1)); })).ok());
  EXPECT_TRUE(run("auth_me", shell::Json::object())->ok);
  EXPECT_TRUE(run("pet_set_conversation_full_access", {{"conversationId", "c"}, {"enabled", true}})->ok);
  // The lengths sit around those in the catalogue, whose names have 7 to 32 characters and none of
  // 28 to 31: "auth_m" has 6, the runs of 'a' have 33, 28 and 31. The others differ from a real
  // name by case or a trailing space.
  for (std::string name : {std::string(""), std::string("auth_m"), std::string("AUTH_ME"), std::string("auth_me "),
                           std::string("Save_queries"), std::string(33, 'a'), std::string(28, 'a'), std::string(31, 'a'),
                           std::string("no_such_command")}) {
    // The number under `path` would be a type error for a command that takes a text there; the
    // reply must speak of the name alone.
    auto a = run(name, {{"path", 1}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, as_rejection("Command " + name + " not found"));
  }
  // A catalogued name without a registered body is unknown as well.
  auto a = call(app, table, "open_sdlxliff", shell::Payload::raw("bytes"));
  // The name is in the catalogue, but this fixture does not register it. The answer is the same as
  // for an invented name and says nothing about the bytes payload.
  EXPECT_EQ(a->json, as_rejection("Command open_sdlxliff not found"));
}

// ---- the sync lane ---------------------------------------------------------------------------

// A gate a body waits at until the test opens it. The bound only keeps a dispatcher that runs the
// body inside the call (and so never lets the test open it) from hanging the suite.
struct BodyGate {
  std::promise<void> opened;
  // Must stay below `opened`: members are initialised in declaration order, and this initialiser
  // takes the promise's future. It is shared so that `wait` can be const and called more than
  // once.
  std::shared_future<void> open_seen = opened.get_future().share();
  // False means that the minute ran out, which the waiting body turns into an error answer.
  bool wait() const { return open_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  // Call it once per gate; a promise throws when it is set a second time.
  void open() { opened.set_value(); }
};

// A toy conversation store under the catalogue's names: creates append, lists read; the first
// create waits at a gate.
class SyncLane : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes `mu` itself, so a body must call it before locking `mu` for its own work: the mutex is
    // not recursive and a nested lock would hang.
    auto record = [this](const std::string& what) {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      journal.push_back(what);
    };
    ASSERT_TRUE(table.add({"pet_create_conversation", shell::CommandKind::sync,
                           {shell::opt_arg("title", shell::ArgKind::text())},
                           [this, record](shell::Args& a) -> base::Result<shell::Json> {
                             std::string title = a.opt_text("title").value_or("");
                             // Waits before `mu` is taken, so a held body does not block others
                             // that need the lock. A title other than "held" passes straight
                             // through.
                             if (title == "held" && !gate.wait()) return base::Error{"the gate was never opened"};
                             record("create " + title);
                             std::lock_guard lk(mu);
                             titles.push_back(title);
                             return shell::Json(title);
                           },
                           {}})
                    .ok());
    ASSERT_TRUE(table.add({"pet_list_conversations", shell::CommandKind::sync, {},
                           [this, record](shell::Args&) -> base::Result<shell::Json> {
                             record("list");
                             std::lock_guard lk(mu);
                             return shell::Json(titles);
                           },
                           {}})
                    .ok());
    // An async reader: it must see the creates called before it too.
    ASSERT_TRUE(table.add(shell::CommandDefinition::async_command("pet_list_timeline", {}, [this](shell::Args, shell::Reply reply) {
                  // Leaves `journal` and `threads` alone. They describe the sync bodies, and an
                  // entry from this async body would upset the check that one thread ran them all.
                  std::lock_guard lk(mu);
                  reply(shell::Json(titles));
                })).ok());
  }

  // Returns as soon as the dispatch does, without waiting, so that several calls can be queued
  // behind a held body. The caller has to wait on the answer before reading it.
  std::shared_ptr<testing::Answer> send(const std::string& name, shell::Json payload = shell::Json::object()) {
    auto a = std::make_shared<testing::Answer>();
    shell::handle_invocation(app, table, testing::make_call(name, shell::Payload::json(std::move(payload)), a));
    return a;
  }

  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
  BodyGate gate;
  // Guards `titles`, `journal` and `threads` while bodies may run. The test reads the last two
  // without it, after the lane has gone idle.
  std::mutex mu;
  std::vector<std::string> titles;
  // What the sync bodies did, in the order they ran. A call rejected before its body leaves no
  // entry.
  std::vector<std::string> journal;
  std::set<std::thread::id> threads;
};

// The dispatch returns while a body still waits, so the window's thread goes on; the calls made
// meanwhile, sync or async, take effect after it and in their order, and each is answered once
// with what it answered when the window ran the bodies itself.
TEST_F(SyncLane, CallsMadeWithoutWaitingTakeEffectInCallOrderOffTheCallingThread) {
  struct Sent {
    std::string name;
    shell::Json payload;
    bool ok;
    std::string json;
    std::shared_ptr<testing::Answer> answer = nullptr;
  };
  // Each reply depends on exactly the creates sent before it: the first list must show "held" and
  // "b" but not "c". The title 7 and the unknown name are rejected in their turn and change
  // nothing for the calls behind them.
  std::vector<Sent> sent = {
      {"pet_create_conversation", {{"title", "held"}}, true, R"("held")"},
      {"pet_create_conversation", {{"title", "b"}}, true, R"("b")"},
      {"pet_list_conversations", {}, true, R"(["held","b"])"},
      {"pet_create_conversation", {{"title", 7}}, false,
       as_rejection("invalid args `title` for command `pet_create_conversation`: invalid type: integer `7`, expected a string")},
      {"pet_no_such_command", {}, false, as_rejection("Command pet_no_such_command not found")},
      {"pet_create_conversation", {{"title", "c"}}, true, R"("c")"},
      {"pet_list_conversations", {}, true, R"(["held","b","c"])"},
      {"pet_list_timeline", {}, true, R"(["held","b","c"])"},
  };
  // The answer is written by another thread, so its count is read under the answer's own mutex.
  auto count = [](testing::Answer& a) {
    std::lock_guard lk(a.mu);
    return a.count;
  };
  for (auto& s : sent) s.answer = send(s.name, s.payload);
  // Every dispatch has returned with the first body still at its gate: none is answered yet.
  for (const auto& s : sent) EXPECT_EQ(count(*s.answer), 0) << s.name << " answered before the body ahead of it";
  gate.open();
  for (auto& s : sent) {
    ASSERT_TRUE(s.answer->wait()) << s.name;
    EXPECT_EQ(s.answer->ok, s.ok) << s.name;
    EXPECT_EQ(s.answer->json, s.json) << s.name;
  }
  // Each call has been answered by now. Letting the lane run dry first gives a second answer time
  // to appear before the counts are checked, and it ends the writes to `journal` and `threads`.
  ASSERT_TRUE(app.sync_lane().wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (const auto& s : sent) EXPECT_EQ(count(*s.answer), 1) << s.name;
  // Five entries for eight calls: the two rejected calls reached no body, and the async timeline
  // does not record itself.
  EXPECT_EQ(journal, (std::vector<std::string>{"create held", "create b", "list", "create c", "list"}));
  // One thread ran every sync body, and not the caller's.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  // The two rejections are included, so names and arguments are also checked on the lane in turn,
  // not by the caller at dispatch. The timeline is left out because its body is async.
  for (std::size_t i = 1; i < sent.size(); ++i)
    if (sent[i].name != "pet_list_timeline") EXPECT_EQ(sent[i].answer->thread, *threads.begin()) << sent[i].name;
}

// With nothing queued an async call is handed off on the calling thread at once, not through the
// lane, and a sync call that throws still lets the ones behind it run.
TEST_F(SyncLane, AnIdleLaneHoldsNothingBackAndAThrowStopsNothingBehindIt) {
  auto timeline = send("pet_list_timeline");
  ASSERT_TRUE(timeline->wait());
  EXPECT_EQ(timeline->json, "[]");
  bool ran_on_caller = false;
  // The flag is a plain local read on the next line, without any wait, so the check passes only if
  // the callback ran inside this call.
  app.sync_lane().after_queued([&] { ran_on_caller = true; });
  EXPECT_TRUE(ran_on_caller);

  std::promise<void> reached;
  // Signals before it throws, so the `get` at the end proves that the throwing task really ran.
  // Without that, the create behind it would succeed even if the task had been dropped.
  app.sync_lane().post([&] {
    reached.set_value();
    throw std::runtime_error("a task that throws");
  });
  auto after = send("pet_create_conversation", {{"title", "after"}});
  ASSERT_TRUE(after->wait());
  EXPECT_EQ(after->json, R"("after")");
  reached.get_future().get();
}

TEST(CommandReplies, AThrowingBodyIsRejectedNotFatal) {
  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable t;
  ASSERT_TRUE(t.add({"client_version", shell::CommandKind::sync, {},
                     [](shell::Args&) -> base::Result<shell::Json> { throw std::runtime_error("boom"); }, {}}).ok());
  // Throws without having replied, so the answer has to come from the dispatcher. The count below
  // shows that there is exactly one.
  ASSERT_TRUE(t.add(shell::CommandDefinition::async_command("auth_me", {}, [](shell::Args, shell::Reply) { throw std::runtime_error("late"); })).ok());
  EXPECT_EQ(call(app, t, "client_version")->json, as_rejection("COMMAND_FAILED:client_version: boom"));
  auto a = call(app, t, "auth_me");
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->json, as_rejection("COMMAND_FAILED:auth_me: late"));
}

TEST(CommandReplies, ValuesErrorsAndTheWriterFailure) {
  struct Case {
    base::Result<shell::Json> result;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {shell::Json(), true, "null"},
      {shell::Json{{"b", 1}, {"a", {1, 2.5, "x"}}}, true, R"({"a":[1,2.5,"x"],"b":1})"},
      {shell::Json("0.1.0"), true, R"("0.1.0")"},
      {base::Error{"PLAN_STATE_CONFLICT:expected=ACTIVE,current="}, false, R"("PLAN_STATE_CONFLICT:expected=ACTIVE,current=")"},
      {base::Error{"修订冲突:盘上 revision=3"}, false, "\"修订冲突:盘上 revision=3\""},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<testing::Answer>();
    // The responder is used directly, with no dispatch, so the name "x" need not be a catalogued
    // command.
    shell::Invocation inv = testing::make_call("x", shell::Payload{}, a);
    // The first answer settles the call. The two after it, one value and one rejection, must
    // change neither the count nor the stored text, whether the first was a success or an error.
    inv.responder.answer(c.result);
    inv.responder.answer(shell::Json("second answer is dropped"));
    inv.responder.reject_text("so is this");
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->ok, c.ok);
    EXPECT_EQ(a->json, c.json);
  }
  // A value that cannot be written rejects with the writer's message.
  auto a = std::make_shared<testing::Answer>();
  testing::make_call("x", shell::Payload{}, a).responder.answer(shell::Json(std::string("\xff")));
  EXPECT_FALSE(a->ok);
  // Written as JSON the text opens with a quote at offset 0, which puts the 0xff byte at offset 1.
  EXPECT_EQ(a->json, R"("invalid UTF-8 in a text value at byte 1 of the reply")");
  // A rejection text that is not UTF-8 still reaches the front end as one valid JSON string.
  EXPECT_EQ(shell::rejection_json("E:\xff!"), "\"E:\xEF\xBF\xBD!\"");
}

TEST(CommandCatalogue, HoldsTheFixedNamesAndKinds) {
  const auto& cat = shell::command_catalog();
  // Fatal and exact: adding or removing a command means changing this number, the number of
  // distinct names and, for a sync one, the sync count below.
  ASSERT_EQ(cat.size(), 155u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& e : cat) {
    names.insert(e.name);
    if (e.kind == shell::CommandKind::sync) ++sync;
    EXPECT_GE(e.name.size(), 7u) << e.name;
    EXPECT_LE(e.name.size(), 32u) << e.name;
    // Keeps 28 to 31 empty between the shorter names and those of 32 characters. The unknown-name
    // test uses lengths 28 and 31 as ones that no command has.
    EXPECT_FALSE(e.name.size() >= 28 && e.name.size() <= 31) << e.name;
    EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << e.name;
  }
  // Equal to the catalogue's size, so no name occurs twice. With 95 sync entries, the other 60 are
  // async.
  EXPECT_EQ(names.size(), 155u);
  EXPECT_EQ(sync, 95u);
  EXPECT_EQ(shell::catalog_kind("translate_batch"), shell::CommandKind::async);
  EXPECT_EQ(shell::catalog_kind("pet_create_conversation"), shell::CommandKind::sync);
  EXPECT_EQ(shell::catalog_kind("export_preset"), shell::CommandKind::async);
  EXPECT_EQ(shell::catalog_kind("auth_me"), shell::CommandKind::async);
  EXPECT_EQ(shell::catalog_kind("read_sheet_text"), shell::CommandKind::async);
  // These must stay async: a sync body runs on the one lane, where the calls queued behind it wait
  // until it has finished.
  for (const char* slow : {"tm_list_pairs", "tm_rebuild_confirm", "read_tmx_pairs", "tm_delete_pair", "tm_observe_source",
                           "verify_file", "detect_sections", "open_sdlxliff", "open_sdlxliff_document", "file_fingerprint",
                           "save_plain", "apply_fixes", "export_target"})
    EXPECT_EQ(shell::catalog_kind(slow), shell::CommandKind::async) << slow;
}

// A catalogued name without a body would only show when a user clicks it: every name of the
// catalogue is registered under its kind, with the body that kind runs.
TEST(CommandCatalogue, EveryNameHasARegisteredBody) {
  shell::CommandTable table;
  const auto errors = register_all_commands(table);
  EXPECT_EQ(errors, std::vector<std::string>{});
  for (const auto& e : shell::command_catalog()) {
    SCOPED_TRACE(std::string(e.name));
    const shell::CommandDefinition* def = table.find(e.name);
    // Fatal because the checks below dereference `def`.
    ASSERT_NE(def, nullptr) << "no body registered";
    EXPECT_EQ(def->kind, e.kind);
    // A command with file access is async by kind yet carries a sync body, so kind alone does not
    // tell which body to expect. Either form, returning a value or text, will do.
    if (e.kind == shell::CommandKind::sync || def->files)
      EXPECT_TRUE(def->sync_body || def->sync_text_body);
    else
      EXPECT_TRUE(def->async_body || def->async_text_body);
  }
  // The loop found each catalogue name in the table; equal sizes then rule out extra entries.
  EXPECT_EQ(table.all().size(), shell::command_catalog().size());
}

TEST(CommandTableRules, RegistrationKeepsToTheCatalogue) {
  shell::CommandTable t;
  shell::SyncBody body = [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(); };
  // Each refused definition breaks one rule and is valid otherwise, so the error names that rule:
  // an unknown name, sync for a command the catalogue holds as async, an empty body and, after one
  // success, the same name again.
  EXPECT_EQ(t.add({"not_a_command", shell::CommandKind::sync, {}, body, {}}).error(), "COMMAND_UNKNOWN:not_a_command");
  EXPECT_EQ(t.add({"translate_batch", shell::CommandKind::sync, {}, body, {}}).error(), "COMMAND_KIND_MISMATCH:translate_batch");
  EXPECT_EQ(t.add({"client_version", shell::CommandKind::sync, {}, {}, {}}).error(), "COMMAND_BODY_MISSING:client_version");
  EXPECT_TRUE(t.add({"client_version", shell::CommandKind::sync, {}, body, {}}).ok());
  EXPECT_EQ(t.add({"client_version", shell::CommandKind::sync, {}, body, {}}).error(), "COMMAND_DUPLICATE:client_version");
  // The four refusals are kept by the table and the successful registration adds nothing.
  EXPECT_EQ(t.failures().size(), 4u);
}

// A payload key declared twice would reach its second parameter as null (take_args moves the
// value out to the first): the command is refused when it is registered.
TEST(CommandTableRules, RegistrationRefusesAPayloadKeyDeclaredTwice) {
  shell::SyncBody body = [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(); };
  struct Case {
    const char* label;
    std::vector<shell::Param> params;
    std::string error;  // empty: registered
  };
  // The repeats differ in what surrounds them: side by side, separated by another key with a
  // different kind and optional flag, and behind an app parameter. The error gives the command
  // first and then the key, as in "COMMAND_KEY_REPEATED:client_version:b".
  const std::vector<Case> cases = {
      {"distinct keys", {shell::arg("a", shell::ArgKind::text()), shell::arg("b", shell::ArgKind::text())}, ""},
      {"one key twice", {shell::arg("a", shell::ArgKind::text()), shell::arg("a", shell::ArgKind::text())},
       "COMMAND_KEY_REPEATED:client_version:a"},
      {"apart, other kinds",
       {shell::arg("a", shell::ArgKind::text()), shell::arg("b", shell::ArgKind::any()),
        shell::opt_arg("a", shell::ArgKind::boolean())},
       "COMMAND_KEY_REPEATED:client_version:a"},
      {"after the app", {shell::app_param(), shell::opt_arg("b", shell::ArgKind::any()), shell::arg("b", shell::ArgKind::any())},
       "COMMAND_KEY_REPEATED:client_version:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh table for each case, since a second `client_version` in the same one would be
    // refused as a duplicate instead.
    shell::CommandTable t;
    auto r = t.add({"client_version", shell::CommandKind::sync, c.params, body, {}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_NE(t.find("client_version"), nullptr);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // A refused command must not be callable, and its error must be the single failure on
      // record.
      EXPECT_EQ(t.find("client_version"), nullptr);
      EXPECT_EQ(t.failures(), std::vector<std::string>{c.error});
    }
  }
}

// Driven by the real table: for every registered command, each required payload parameter left
// out (after valid values for the earlier ones) is the one the rejection names, and the body is
// not reached; `app` and states never appear.
TEST(CommandTableRules, EveryRegisteredCommandRejectsItsMissingKeysInOrder) {
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  // States that the setup hook registers (no body runs here: every call lacks a key).
  const testing::TempDir temp("unused");
  app.states().manage<tm::TmState>(tm::tm_state_new((temp.path() / "tm.sqlite").string()));
  app.states().manage<runlog::RunLogStore>(
      std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(temp.path() / "run-logs.jsonl", app.runtime())));
  shell::CommandTable table;
  auto errors = register_all_commands(table);
  // `errors.front()` is evaluated only when the check fails, because the macro skips the streamed
  // part on success; the list is then not empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Gives a value that passes for the kind, or none where no general one exists. Null serves for
  // `any` because it counts as present there, and 1 fits all three integer kinds.
  auto sample = [](const shell::ArgKind& k) -> std::optional<shell::Json> {
    switch (k.type) {
      case shell::ArgKind::Type::text: return shell::Json("x");
      case shell::ArgKind::Type::boolean: return shell::Json(true);
      case shell::ArgKind::Type::i64:
      case shell::ArgKind::Type::u32:
      case shell::ArgKind::Type::u64: return shell::Json(1);
      case shell::ArgKind::Type::any: return shell::Json(nullptr);
      case shell::ArgKind::Type::map: return shell::Json::object();
      case shell::ArgKind::Type::list: return shell::Json::array();
      case shell::ArgKind::Type::text_pair: return shell::Json{"a", "b"};
      // A record's valid value depends on its reader: the keys after it go unchecked.
      case shell::ArgKind::Type::record:
      case shell::ArgKind::Type::parsed: return std::nullopt;
    }
    return std::nullopt;
  };
  // Counts the rejections checked, so the test cannot pass by finding no required key at all.
  int checked = 0;
  for (const shell::CommandDefinition* command : table.all()) {
    // Grows by one key per parameter. For required keys a and b the calls carry {} and then {"a":
    // ...}, and must be rejected for a and then for b. Optional keys are filled in too, though no
    // call is made for them.
    shell::Json payload = shell::Json::object();
    for (const auto& p : command->params) {
      if (p.sort != shell::Param::Sort::payload) continue;
      if (!p.optional) {
        // Commands whose body has effects outside the call (fe_restart) have no payload keys.
        auto a = call(app, table, command->name, payload);
        EXPECT_EQ(a->json, as_rejection("invalid args `" + p.name + "` for command `" + command->name + "`: command " +
                                  command->name + " missing required key " + p.name));
        ++checked;
      }
      auto v = sample(p.kind);
      if (!v) break;
      // Added after the call for this parameter, so each call lacks the very key it is checked for
      // and no body starts.
      payload[p.name] = *v;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace linvo::app
