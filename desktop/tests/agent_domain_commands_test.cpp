// The domain command side of the MCP endpoint: catalog and policy, argument refusals, the error
// text rule, handle scope checks, snapshot paging and the rules fingerprint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/domain_commands/args.hpp"
#include "desktop/src/agent/domain_commands/catalog.hpp"
#include "desktop/src/agent/domain_commands/handles.hpp"
#include "desktop/src/agent/domain_commands/snapshot.hpp"
#include "desktop/src/agent/draft_ops/patch.hpp"
#include "desktop/src/agent/mcp_server/jsonrpc.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"
#include "desktop/tests/agent_mcp_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace dc = agent::domain_commands;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// ---- catalog and policy -------------------------------------------------------------------------

TEST(DomainCatalog, DescriptorsMatchTheGoldenFile) {
  // The tool list is rendered afresh and compared as pretty-printed text, so a reordered member, a
  // changed description or a different indent fails the test just as a missing tool does.
  const auto text = base::to_json_text(agent::mcp_server::mcp_tools_list(dc::domain_tool_catalog()),
                                       base::JsonStyle::pretty);
  const auto golden = fs::path(LINVO_FIXTURES_DIR) / "mcp" / "tools_list.json";
  // The variable's mere presence rewrites the golden file before it is read back, so an update run
  // agrees with itself and proves nothing. The real check is the difference in the stored file.
  // The newline is added on both sides because the file ends with one.
  if (std::getenv("LINVO_UPDATE_GOLDEN")) write_text(golden, text + "\n");
  EXPECT_EQ(text + "\n", read_text(golden));
  // Nothing is cached, and nothing changes between builds.
  EXPECT_EQ(base::to_json_text(agent::mcp_server::mcp_tools_list(dc::domain_tool_catalog())),
            base::to_json_text(agent::mcp_server::mcp_tools_list(dc::domain_tool_catalog())));
}

TEST(DomainCatalog, EntriesHaveTheirOrderCodesAndHints) {
  const auto catalog = dc::domain_tool_catalog();
  // Each pair is a tool name and the length of its error code list, in the order the catalog must
  // return them. The two lists are walked by one index below, so inserting a tool in the middle
  // shifts all the rows after it.
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"dataset_ingest", 28}, {"dataset_profile", 10}, {"dataset_sample", 10}, {"candidates_mine", 10},
      {"draft_validate", 9},  {"draft_snapshot", 10},  {"draft_create", 10},   {"draft_propose_patch", 10}};
  ASSERT_EQ(catalog.size(), want.size());
  // The rendered list is indexed together with the catalog, which relies on the renderer keeping
  // the catalog's order and giving one entry per tool.
  const auto tools = agent::mcp_server::mcp_tools_list(catalog);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(catalog[i].mcp_name, want[i].first);
    EXPECT_EQ(catalog[i].error_codes.size(), want[i].second);
    EXPECT_EQ(catalog[i].error_codes.front(), "PARAM_INVALID");
    // The hint is tied to the risk level in both directions: an R0 tool must say it is read-only,
    // and a tool of another level must not.
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], catalog[i].risk == dc::Risk::R0);
    // The member counts catch a field that is added to or dropped from the rendered tool, even
    // where its value is not compared here.
    EXPECT_EQ(tools[i]["_meta"].size(), 6u);
    EXPECT_EQ(tools[i].size(), 5u);
  }
  // A repeated common code keeps its common place.
  auto codes = dc::domain_tool_error_codes({"STORE_ERROR", "X", "X"});
  // The input names a common code once and X twice, so the length pins how repeats are folded.
  // Adding a common code changes this number.
  EXPECT_EQ(codes.size(), 8u);
  EXPECT_EQ(codes.back(), "X");
  // Lookup takes the dotted command name and yields the entry whose MCP name has an underscore.
  // The two spellings belong to one tool.
  EXPECT_EQ(dc::domain_tool_find("draft.propose_patch")->mcp_name, "draft_propose_patch");
  EXPECT_EQ(dc::mcp_tool_descriptions("draft_create"), "Linvo CAT domain command.");
}

// The table crosses the outcome kinds with both callers. A known command can be forbidden or
// denied to one caller, while an empty name or one with a different capital is not known at all.
// So Dataset.ingest gives Unknown, whereas dataset.sample asked by the Ui gives CallerDenied.
TEST(DomainCatalog, PolicyAnswersByCommandAndCaller) {
  using K = dc::CommandPolicyOutcome::Kind;
  const struct {
    const char* command;
    dc::CallerKind caller;
    K kind;
  } cases[] = {
      {"assets.commit", dc::CallerKind::Ui, K::Forbidden},      {"draft.apply_patch", dc::CallerKind::Mcp, K::CallerDenied},
      {"", dc::CallerKind::Mcp, K::Unknown},                    {"Dataset.ingest", dc::CallerKind::Mcp, K::Unknown},
      {"dataset.sample", dc::CallerKind::Ui, K::CallerDenied},  {"draft.snapshot", dc::CallerKind::Mcp, K::Allowed},
      {"approve_commit", dc::CallerKind::Ui, K::Allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto out = dc::domain_command_policy(c.command, c.caller);
    EXPECT_EQ(out.kind, c.kind);
    // The caller's text is compared just for CallerDenied, the outcome that has to say who was
    // turned away. The table demands nothing of that field for the other kinds.
    if (c.kind == K::CallerDenied) {
      EXPECT_EQ(out.caller, dc::caller_kind_text(c.caller));
    }
  }
}

// ---- argument reading and the error text rule ------------------------------------------------------

TEST(DomainArgs, RefusalsCarryTheReadersExactTexts) {
  // Handles such as "a" and "d" do not exist in this environment. A PARAM_INVALID answer therefore
  // shows that the arguments are read before the handle is looked up, since an unknown handle
  // would give CAPABILITY_DENIED.
  McpEnv env;
  const struct {
    const char* tool;
    const char* args;
    const char* message;
  } cases[] = {
      {"draft_validate", "{}", "missing field `draft_id`"},
      {"dataset_ingest", "{}", "missing field `kind`"},
      {"draft_validate", R"({"draft_id":"   "})", "value must not be empty"},
      {"draft_validate", R"({"draft_id":7})", "invalid type: integer `7`, expected a string"},
      {"dataset_sample", R"({"artifact_id":"a","selector":{"page":0}})", "selector is outside the frozen bounds"},
      {"draft_snapshot", R"({"draft_id":"d","page_size":-1})", "invalid value: integer `-1`, expected u64"},
      {"draft_propose_patch", R"({"draft_id":"d","expected_revision":0,"patch":{"ops":[]}})",
       "expected_revision must be at least 1"},
      {"draft_propose_patch", R"({"draft_id":"d","expected_revision":1.5,"patch":{"ops":[]}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"draft_propose_patch", R"({"draft_id":"d","expected_revision":"3","patch":{"ops":[]}})",
       "invalid type: string \"3\", expected i64"},
      {"draft_propose_patch", R"({"draft_id":"d","expected_revision":1,"patch":{"op":[]}})",
       "unknown field `op`, expected `ops`"},
      {"draft_propose_patch", R"({"draft_id":"d","expected_revision":1,"patch":{"ops":{}}})",
       "invalid type: map, expected a sequence"},
      {"dataset_profile", R"({"foo":1})", "unknown field `foo`, expected `artifact_id`"},
      {"draft_snapshot", R"({"zzz":1})",
       "unknown field `zzz`, expected one of `draft_id`, `cursor`, `page_size`"},
      // The schemas say object: a positional array is refused as any other non-object.
      {"draft_validate", R"(["d1"])", "arguments must be an object"},
      {"draft_validate", R"(["d1",2])", "arguments must be an object"},
      {"draft_validate", "[]", "arguments must be an object"},
      {"draft_create", R"("x")", "arguments must be an object"},
      {"draft_create", R"({"kind":"corrections","source_artifact_id":"a"})", "当前仅支持创建术语审核表或规则审核表"},
      {"dataset_ingest", R"({"kind":"correction_pairs","intake_path":"t/a","source_label":"l"})",
       "当前仅支持术语提取与规则蒸馏所需的数据类型"},
  };
  // The rows also fix which fault is reported first. An object holding just foo is refused for the
  // unknown field and not for the missing artifact_id, and a revision of 0 is reported although
  // the ops list beside it is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    auto r = env.call(c.tool, parse(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "PARAM_INVALID");
    // The message is compared whole, because the caller sees this text: backquotes, the JSON type
    // named and the list of expected fields are all part of the contract.
    EXPECT_EQ(r.error().message, c.message);
  }
  // What the readers accept passes on to the handle checks; 1.0 is the integer the schema lets by.
  for (const char* args : {R"({"draft_id":" d1 "})"}) {
    SCOPED_TRACE(args);
    // The padded id passes the reader, unlike the blank one in the table, and fails at the next
    // stage because no such draft exists. The changed code is the proof that reading succeeded.
    EXPECT_EQ(env.call("draft_validate", parse(args)).error().code, "CAPABILITY_DENIED");
  }
  // The call still fails further on, as its one op is an empty object. The test requires just that
  // the refusal is not about the number's type, so the wording of the later error stays free to
  // change.
  EXPECT_THAT(env.call("draft_propose_patch", parse(R"({"draft_id":"d","expected_revision":1.0,"patch":{"ops":[{}]}})"))
                  .error()
                  .message,
              ::testing::Not(HasSubstr("expected i64")));
  // A floating number with no fraction serves as a u64 too, so 10.0 gets as far as the handle
  // check, while the -1 in the table does not.
  EXPECT_EQ(env.call("draft_snapshot", parse(R"({"draft_id":"d","page_size":10.0})")).error().code, "CAPABILITY_DENIED");
  // A text of white space alone, which every reader refuses, is refused by every schema too.
  const auto tools = agent::mcp_server::mcp_tools_list(dc::domain_tool_catalog());
  // A minimum length counts spaces as characters, so it would let a blank text through. Each
  // property that demands at least one character must therefore also carry a pattern. Properties
  // with no minLength read as 0 here and are passed over.
  for (const auto& tool : tools)
    for (const auto& [name, prop] : tool["inputSchema"]["properties"].items())
      if (prop.value("minLength", 0) >= 1) {
        SCOPED_TRACE(tool["name"].get<std::string>() + "." + name);
        EXPECT_TRUE(prop.contains("pattern"));
      }
  // An explicit null selector is treated like an absent one: the call goes on to the handle check
  // and is not refused for its type.
  EXPECT_EQ(env.call("dataset_sample", parse(R"({"artifact_id":"a","selector":null})")).error().code,
            "CAPABILITY_DENIED");
  // The ids s0 to s200 make 201 entries, one more than the selector may hold. Removing the first
  // leaves 200, which is accepted, so the two calls together fix the bound on both sides.
  json ids = json::array();
  for (int i = 0; i < 201; ++i) ids.push_back("s" + std::to_string(i));
  EXPECT_EQ(env.call("dataset_sample", json{{"artifact_id", "a"}, {"selector", {{"sourceIds", ids}}}}).error().message,
            "selector is outside the frozen bounds");
  ids.erase(ids.begin());
  EXPECT_EQ(env.call("dataset_sample", json{{"artifact_id", "a"}, {"selector", {{"sourceIds", ids}}}}).error().code,
            "CAPABILITY_DENIED");
}

// The text is split at its first colon when the part before it has the form of a code, and the
// spaces after the colon are dropped. "Code:x" has small letters in front, so the whole text
// becomes the message under the general code. "CODE:   " has nothing after the colon, so the code
// is taken but the full text is kept as the message. The purged body text has no colon and is
// recognised by its wording.
TEST(DomainArgs, OperationTextsBecomeCodeAndMessage) {
  const struct {
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"PLAN_STATE_CONFLICT:expected=ACTIVE,current=", "PLAN_STATE_CONFLICT", "expected=ACTIVE,current="},
      {"CODE:   ", "CODE", "CODE:   "},
      {"Code:x", "DOMAIN_COMMAND_FAILED", "Code:x"},
      {"no colon", "DOMAIN_COMMAND_FAILED", "no colon"},
      {"", "DOMAIN_COMMAND_FAILED", ""},
      {"draft item body purged", "DRAFT_BODY_PURGED", "draft item body purged"},
      {"CAPABILITY_DENIED: 未知 artifact_id", "CAPABILITY_DENIED", "未知 artifact_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dc::domain_error_from_text(c.text), dc::domain_error_new(c.code, c.message));
  }
}

TEST(DomainDispatch, ResultTestTurnsOkFalseIntoErrors) {
  // With no error member the general code serves as both code and message. With an error but no
  // message, the next case, the code is repeated as the message, so the caller gets a text in
  // either case.
  EXPECT_EQ(dc::domain_result_test(parse(R"({"ok":false})")).error(),
            dc::domain_error_new("DOMAIN_COMMAND_FAILED", "DOMAIN_COMMAND_FAILED"));
  EXPECT_EQ(dc::domain_result_test(parse(R"({"ok":false,"error":"EMPTY_DRAFT"})")).error(),
            dc::domain_error_new("EMPTY_DRAFT", "EMPTY_DRAFT"));
  EXPECT_EQ(dc::domain_result_test(parse(R"({"ok":false,"error":"E","message":"m"})")).error(),
            dc::domain_error_new("E", "m"));
  // Just the boolean false marks a failure. The string "false", an array and an object without the
  // member all pass through as results.
  for (const char* passes : {R"({"ok":"false"})", R"({"ok":true})", "[1]", R"({"x":1})"}) {
    SCOPED_TRACE(passes);
    EXPECT_TRUE(dc::domain_result_test(parse(passes)).ok());
  }
}

TEST(DomainDispatch, NamesResolveExactlyAndEveryCallNeedsACaller) {
  McpEnv env;
  // Names are matched with their case, and the refusal carries the name as it was sent, so a
  // misspelling can be seen in the message.
  auto unknown = env.call("Draft_create", json::object());
  EXPECT_EQ(unknown.error(), dc::domain_error_new("UNKNOWN_TOOL", "Draft_create"));
  // The policy knows this command and denies it to the MCP caller, but the dispatcher offers no
  // tool of that name. The answer is therefore UNKNOWN_TOOL and not a denial.
  EXPECT_EQ(env.call("draft.apply_patch", json::object()).error().code, "UNKNOWN_TOOL");
  const auto source = env.artifact("candidates", McpEnv::candidates(3));
  // The underscore and the dotted spelling reach the same command. Both replies report revision 1
  // and the three candidates of the source artifact.
  for (const char* name : {"draft_create", "draft.create"}) {
    SCOPED_TRACE(name);
    auto r = env.call(name, json{{"kind", "terms"}, {"source_artifact_id", source}});
    ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
    EXPECT_EQ(r.value()["ok"], true);
    EXPECT_EQ(r.value()["revision"], 1);
    EXPECT_EQ(r.value()["items"], 3);
  }
  // Without the caller's grant nothing runs, not even a read.
  auto r = dc::domain_dispatch(env.state, "dataset_profile", json{{"artifact_id", source}}, std::nullopt);
  EXPECT_EQ(r.error().code, "CALLER_SCOPE_DENIED");
}

// ---- handle checks ---------------------------------------------------------------------------------

TEST(DomainHandles, ScopeChecksRefuseMissingDeadAndForeignHandles) {
  McpEnv env;
  const auto own = env.artifact("candidates", McpEnv::candidates(2));
  const auto idle = env.artifact("candidates", McpEnv::candidates(2), "c2");  // c2 has no execution
  // The caller is taken once, before c2 is granted an execution, and is used for all the checks
  // below. It stands for c1 throughout.
  auto caller = env.caller();
  // On success the check returns the conversation that owns the handle, not a plain yes.
  EXPECT_EQ(dc::domain_caller_scope_check(env.path(), caller, dc::HandleKind::Artifact, own).value(), "c1");
  EXPECT_EQ(dc::domain_caller_scope_check(env.path(), caller, dc::HandleKind::Artifact, "nope").error(),
            dc::domain_error_new("CAPABILITY_DENIED", "未知 artifact_id"));
  EXPECT_EQ(dc::domain_caller_scope_check(env.path(), caller, dc::HandleKind::Draft, "nope").error().message,
            "未知 draft_id");
  // The liveness of the owning conversation is judged before its identity. While c2 has no
  // execution the refusal says so, and the mismatch with c1 is reported once that first condition
  // is met.
  EXPECT_EQ(dc::domain_caller_scope_check(env.path(), caller, dc::HandleKind::Artifact, idle).error(),
            dc::domain_error_new("CALLER_SCOPE_DENIED", "句柄所属会话此刻没有本代活执行:c2"));
  // c2 gets a live execution: c1's caller still may not touch its handles.
  env.grant("c2");
  EXPECT_EQ(dc::domain_caller_scope_check(env.path(), caller, dc::HandleKind::Artifact, idle).error(),
            dc::domain_error_new("CALLER_SCOPE_DENIED", "句柄属会话 c2,调用方作用域是 c1"));
  // The same refusal must come out of the dispatcher, which shows that the tool call really runs
  // the scope check.
  EXPECT_EQ(env.call("dataset_profile", json{{"artifact_id", idle}}).error().code, "CALLER_SCOPE_DENIED");
}

TEST(DomainHandles, IntakePathMustBeTheCallersOwnExecution) {
  McpEnv env;
  auto caller = env.caller();
  // The first part of the intake path is the token of an execution. The grant is decided by whose
  // token it is, so the file name after the slash plays no part in these cases.
  EXPECT_TRUE(dc::domain_intake_grant(env.path(), caller, env.token + "/a.ready.jsonl").ok());
  EXPECT_TRUE(dc::domain_intake_grant(env.path(), caller, "unknown-token").ok());  // the ingest refuses it
  const auto other_conv = env.grant("c2");
  EXPECT_EQ(dc::domain_intake_grant(env.path(), caller, other_conv + "/a.ready.jsonl").error().message,
            "入境凭证属会话 c2,调用方作用域是 c1");
  // A second execution of the same conversation has its own token.
  env.exec("UPDATE acl_execution SET state = 'COMPLETED' WHERE execution_id = '" + env.execution_id + "'");
  const auto later = env.grant("c1");
  // The caller was captured under the first execution, while the path is a token of the later one.
  // Both belong to c1, so a comparison of conversations alone would let this through. The
  // execution itself has to match.
  auto r = dc::domain_intake_grant(env.path(), caller, later);
  EXPECT_EQ(r.error().code, "CALLER_SCOPE_DENIED");
  EXPECT_THAT(r.error().message, HasSubstr("入境凭证属执行"));
}

TEST(DomainHandles, DraftRevisionMustMatchTheExpectedOne) {
  McpEnv env;
  const auto d = env.term_draft(2);
  EXPECT_EQ(dc::domain_draft_revision(env.state, env.caller(), d, 1).value(), "c1");
  // The wrong values lie on both sides of the current revision 1, so neither an older nor a newer
  // expectation is accepted. The message names both numbers so that the caller can load the draft
  // again.
  for (std::int64_t wrong : {0, 2}) {
    auto r = dc::domain_draft_revision(env.state, env.caller(), d, wrong);
    EXPECT_EQ(r.error(), dc::domain_error_new("REVISION_CONFLICT", "draft_id=" + d + " expected=" +
                                                                       std::to_string(wrong) + " current=1"));
  }
}

// ---- draft snapshots -------------------------------------------------------------------------------

TEST(DomainSnapshot, PagesAtThePinnedRevisionAndReportsStale) {
  McpEnv env;
  // With 120 rows and a default page of 50, the pages hold rows 0 to 49, 50 to 99 and 100 to 119.
  // The last one is short, which exercises the end of the list.
  const auto d = env.term_draft(120);
  auto first = env.call("draft_snapshot", json{{"draft_id", d}});
  ASSERT_TRUE(first.ok()) << first.error().code << first.error().message;
  EXPECT_EQ(first.value()["items"].size(), 50u);
  EXPECT_EQ(first.value()["total"], 120);
  EXPECT_EQ(first.value()["items"][0].size(), 7u);
  auto cursor = first.value()["nextCursor"].get<std::string>();
  // The cursor is base64 over a small JSON object. It names the last row delivered, 49, and not
  // the next one, and it carries the revision, which keeps later pages on the same list.
  EXPECT_EQ(parse(base::base64_decode(cursor).value()),
            json({{"draft_id", d}, {"last_index", 49}, {"snapshot_revision", 1}}));

  // The draft moves on between pages.
  const auto key = first.value()["items"][0]["itemKey"].get<std::string>();
  // This edit goes straight to the draft layer as a user's change and raises the draft to revision
  // 2 while the reader still holds a cursor for revision 1.
  auto p = agent::draft::draft_apply_patch(
      env.path(), "c1", d, 1,
      json{{"ops", json::array({{{"op", "set_decision"}, {"item_key", key}, {"decision", "accepted"}}})}}.dump(),
      "user_ui");
  ASSERT_OK(p);

  auto second = env.call("draft_snapshot", json{{"draft_id", d}, {"cursor", cursor}});
  ASSERT_TRUE(second.ok());
  // The second page starts one row after the cursor's 49 and is still read at revision 1. The
  // change is reported through currentRevision and stale, so the reader can finish a consistent
  // list and then decide to start again.
  EXPECT_EQ(second.value()["items"][0]["index"], 50);
  EXPECT_EQ(second.value()["snapshotRevision"], 1);
  EXPECT_EQ(second.value()["currentRevision"], 2);
  EXPECT_EQ(second.value()["stale"], true);
  auto third = env.call("draft_snapshot", json{{"draft_id", d}, {"cursor", second.value()["nextCursor"]}});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value()["items"].size(), 20u);
  EXPECT_EQ(third.value()["items"][19]["index"], 119);
  // Row 119 is the last of 120, so the cursor is left out altogether. Its absence is the signal to
  // stop, and a client need not fetch an empty page to learn it.
  EXPECT_FALSE(third.value().contains("nextCursor"));

  // Page sizes are clamped, never refused.
  for (auto [size, rows] : {std::pair<int, std::size_t>{0, 1}, {500, 100}}) {
    // A request for 0 rows is raised to 1 and one for 500 is lowered to 100. With 120 rows in the
    // draft the upper limit is what cuts the page, not the end of the data.
    auto r = env.call("draft_snapshot", json{{"draft_id", d}, {"page_size", size}});
    EXPECT_EQ(r.value()["items"].size(), rows);
  }
}

TEST(DomainSnapshot, CursorFaultsAreRefused) {
  McpEnv env;
  const auto d = env.term_draft(3);
  const auto other = env.term_draft(3);
  // A page size of 1 on a draft of three rows leaves rows behind, so the reply is bound to contain
  // a cursor that can be offered to the wrong draft.
  const auto of_other = dc::DraftSnapshotArgs{other, std::nullopt, 1};
  auto other_page = dc::domain_draft_snapshot(env.state, env.caller(), of_other);
  const auto foreign_cursor = other_page.value()["nextCursor"].get<std::string>();
  std::string unpadded;
  // Base64 ends in "=" when the byte count is not a multiple of three. If the one-digit positions
  // happen to need no padding, going from 9 to 10 adds a byte and forces it, so the search ends at
  // 10 at the latest. The padding is then cut off to give a text whose single fault is the missing
  // "=".
  for (std::int64_t last = 0; unpadded.empty() || unpadded.back() != '='; ++last)
    unpadded = agent::records::snapshot_cursor_encode(agent::records::SnapshotCursor{d, 1, last});
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const struct {
    std::string cursor;
    const char* code;
  } cases[] = {
      {foreign_cursor, "PARAM_INVALID"},
      {"not base64!", "CURSOR_INVALID"},
      {base::base64_encode("[1,2]"), "CURSOR_INVALID"},
      {unpadded, "CURSOR_INVALID"},
  };
  // A cursor that decodes well but names another draft is a wrong parameter, while one that cannot
  // be decoded to the expected object is an invalid cursor. The codes must stay distinct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto r = env.call("draft_snapshot", json{{"draft_id", d}, {"cursor", c.cursor}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(env.call("draft_snapshot", json{{"draft_id", d}, {"cursor", foreign_cursor}}).error().message,
            "cursor does not match draft_id");
  // Positions before or past the list give empty pages; -1 gives the first page.
  for (auto [last, rows] : {std::pair<std::int64_t, std::size_t>{-5, 0}, {9, 0}, {-1, 3}}) {
    auto r = env.call("draft_snapshot",
                      json{{"draft_id", d}, {"cursor", agent::records::snapshot_cursor_encode(agent::records::SnapshotCursor{d, 1, last})}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["items"].size(), rows);
    EXPECT_FALSE(r.value().contains("nextCursor"));
  }
  auto gone = env.call("draft_snapshot",
                       json{{"draft_id", d}, {"cursor", agent::records::snapshot_cursor_encode(agent::records::SnapshotCursor{d, 7, -1})}});
  // Revision 7 was never written, yet the call succeeds: it finds no rows and is marked stale
  // because the draft stands at another revision.
  EXPECT_EQ(gone.value()["total"], 0);
  EXPECT_EQ(gone.value()["stale"], true);
}

TEST(DomainSnapshot, VersionTwoRowsCarryTheirTypedMembers) {
  McpEnv env;
  auto d = agent::draft::draft_rules_source_check(
      env.path(), "c1", "", env.artifact("rule_candidates", DraftEnv::rules_payload({"Use the serial comma."})));
  ASSERT_OK(d);
  auto r = env.call("draft_snapshot", json{{"draft_id", d->id}});
  ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
  const auto& row = r.value()["items"][0];
  EXPECT_EQ(row["item_type"], "review_rule");
  EXPECT_EQ(row["rule_text"], "Use the serial comma.");
  EXPECT_EQ(row["scope_key"], "k1");
  // The target is present and null, while the members checked below are missing entirely. A client
  // may rely on the key being there, so the two forms of absence must not be exchanged.
  EXPECT_TRUE(row.contains("effective_target"));
  EXPECT_TRUE(row["effective_target"].is_null());
  EXPECT_FALSE(row.contains("evidence_summary"));
  EXPECT_FALSE(row.contains("quotes_summary"));
  EXPECT_FALSE(row.contains("operation"));
}

// The snapshot reply byte for byte (keys ascending, as every json object): a term page with its
// cursor, and a typed row with the members it has and the null target it has none for.
TEST(DomainSnapshot, RepliesByteForByte) {
  McpEnv env;
  const auto terms = env.term_draft(3);
  const auto rules = agent::draft::draft_rules_source_check(
      env.path(), "c1", "",
      env.artifact("rule_candidates",
                   json{{"meta", {{"scope_key", "k1"}, {"tenant", "t"}, {"domain", "d"}, {"src_lang", "zh"},
                                  {"tgt_lang", "en"}}},
                        {"rows", json::array({{{"item_id", "r0"},
                                               {"item_type", "review_rule"},
                                               {"rule_text", "Use the serial comma."},
                                               {"rule_label", "comma"},
                                               {"quotes", json::array()},
                                               {"origins", {"imported"}}}})}}
                       .dump()));
  ASSERT_OK(rules);
  // The expected row is built from the stored item, so generated keys need not be written into the
  // test. The blobs are loaded anew for each row, and at() throws if the draft has fewer items
  // than the case assumes.
  auto row = [&](const std::string& draft, std::size_t i) {
    const auto loaded = agent::draft::draft_load_item_blobs(env.path(), "c1", draft);
    // A non-fatal check is used because the lambda returns a value, and the fatal ASSERT macros
    // can be used just where the function returns void.
    EXPECT_TRUE(loaded.ok());
    const auto item = loaded->items.at(i);
    return json{{"index", i},           {"itemKey", item.itemKey},     {"source", item.source},
                {"target", item.target}, {"decision", item.decision}, {"lifecycle", item.lifecycle},
                {"evidenceBadge", "none"}};
  };
  json rule_row = row(rules->id, 0);
  // The typed members are laid over the seven common ones. The rule was stored with an empty
  // quotes list, and no quotes member is expected in the reply.
  rule_row.update(json{{"item_type", "review_rule"},
                       {"rule_text", "Use the serial comma."},
                       {"rule_label", "comma"},
                       {"scope_key", "k1"},
                       {"effective_target", nullptr}});
  // Two of three rows are asked for first, so the last row delivered is 1. The same text is the
  // cursor expected in the first reply and the input of the second case, which must then return
  // row 2 alone.
  const std::string cursor = agent::records::snapshot_cursor_encode(agent::records::SnapshotCursor{terms, 1, 1});
  const struct {
    json args;
    std::string want;
  } cases[] = {
      {json{{"draft_id", terms}, {"page_size", 2}},
       R"({"currentRevision":1,"draftId":")" + terms + R"(","items":[)" + row(terms, 0).dump() + "," +
           row(terms, 1).dump() + R"(],"nextCursor":")" + cursor +
           R"(","ok":true,"snapshotRevision":1,"stale":false,"total":3})"},
      {json{{"draft_id", terms}, {"cursor", cursor}},
       R"({"currentRevision":1,"draftId":")" + terms + R"(","items":[)" + row(terms, 2).dump() +
           R"(],"ok":true,"snapshotRevision":1,"stale":false,"total":3})"},
      {json{{"draft_id", rules->id}},
       R"({"currentRevision":1,"draftId":")" + rules->id + R"(","items":[)" + rule_row.dump() +
           R"(],"ok":true,"snapshotRevision":1,"stale":false,"total":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = env.call("draft_snapshot", c.args);
    ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
    EXPECT_EQ(r.value().dump(), c.want);
  }
}

// ---- rules fingerprint -----------------------------------------------------------------------------

struct AssetRoots {
  // The directory must stay the first member: tb and rl are built from its path, and members are
  // initialised in the order of their declaration.
  TempDir dir{"assets"};
  fs::path tb = dir.path() / "assets" / "termbases";
  fs::path rl = dir.path() / "rulelibs";
  AssetRoots() {
    fs::create_directories(tb / "sub");
    fs::create_directories(rl);
    write_text(tb / "a.json", "A");
    write_text(tb / "sub" / "b.json", "B");
    write_text(rl / "r.json", "R");
  }
  std::string fp() {
    auto r = dc::domain_rules_fingerprint(tb, rl);
    // The check is non-fatal, since this function returns a value. After a failure it hands back
    // an empty string, and the caller's comparison runs on.
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : std::string();
  }
};

TEST(DomainRules, FingerprintCoversNamesAndBytesInPathOrder) {
  AssetRoots roots;
  std::string buffer;
  // The expected input is built by hand: the name under its root, a zero byte, the content and an
  // FF byte, for each file. The termbases come before the rule libraries, so the order of the
  // roots is fixed and is not alphabetical.
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"termbases/a.json", "A"},
                             {"termbases/sub/b.json", "B"},
                             {"rulelibs/r.json", "R"}}) {
    buffer += name;
    // The separators keep the name and content apart. Without them, moving a character from the
    // end of a name to the start of its content would leave the fingerprint unchanged.
    buffer.push_back('\0');
    buffer += bytes;
    buffer.push_back('\xFF');
  }
  const auto base_fp = roots.fp();
  EXPECT_EQ(base_fp, base::sha256_hex(buffer));
  EXPECT_EQ(roots.fp(), base_fp);
  write_text(roots.rl / "r.json", "R2");
  EXPECT_NE(roots.fp(), base_fp);
  // The content is restored before the rename, so the second difference can come from the name
  // alone.
  write_text(roots.rl / "r.json", "R");
  fs::rename(roots.rl / "r.json", roots.rl / "s.json");
  EXPECT_NE(roots.fp(), base_fp);
  // Roots that do not exist are no error. They add nothing, and the result is the hash of no
  // input.
  EXPECT_EQ(dc::domain_rules_fingerprint(roots.dir.path() / "none", roots.dir.path() / "none2").value(),
            base::sha256_hex(""));
}

TEST(DomainRules, LinksBelowTheRootsFailAndARootLinkIsAccepted) {
  AssetRoots roots;
  const auto linked_root = roots.dir.path() / "tb-link";
  // The root itself may be reached through a link, and this is tried before a link is placed
  // inside the tree, which would make the call fail for the other reason.
  fs::create_directory_symlink(roots.tb, linked_root);
  EXPECT_TRUE(dc::domain_rules_fingerprint(linked_root, roots.rl).ok());
  // The link points to an ordinary, readable file, so the refusal is due to the link and not to a
  // failed read.
  fs::create_symlink(roots.rl / "r.json", roots.tb / "sub" / "link.json");
  auto r = dc::domain_rules_fingerprint(roots.tb, roots.rl);
  EXPECT_EQ(r.error(), dc::domain_error_new("RULES_UNREADABLE", "asset tree contains a symbolic link"));
}

TEST(DomainRules, AFileThatVanishesAfterTheListingIsReadAgainOnce) {
  AssetRoots roots;
  const auto before = roots.fp();
  write_text(roots.rl / "r.json.tmp", "half");
  std::vector<int> listings;
  // The callback runs after each listing and before the files are read. Removing the temporary
  // file there leaves a listed name with nothing behind it, which forces one new listing. The
  // fingerprint must then equal the one taken before the file existed.
  auto r = dc::domain_rules_fingerprint(roots.tb, roots.rl, [&](int attempt) {
    listings.push_back(attempt);
    if (attempt == 1) fs::remove(roots.rl / "r.json.tmp");  // the atomic write renamed it away
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), before);
  EXPECT_EQ(listings, (std::vector<int>{1, 2}));
  // A file that vanishes again after the second listing is not hidden.
  write_text(roots.rl / "t1.tmp", "x");
  // Attempt 1 deletes t1 and writes t2, so the second listing contains t2, which attempt 2 then
  // deletes. Both listings thus meet a vanished file, and the error shows that the retry is not
  // repeated without end.
  auto twice = dc::domain_rules_fingerprint(roots.tb, roots.rl, [&](int attempt) {
    fs::remove(roots.rl / ("t" + std::to_string(attempt) + ".tmp"));
    write_text(roots.rl / ("t" + std::to_string(attempt + 1) + ".tmp"), "x");
  });
  EXPECT_EQ(twice.error().code, "RULES_UNREADABLE");
}

}  // namespace
}  // namespace linvo::app::testing
