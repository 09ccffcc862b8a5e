// Intake grants: the token rule, issue, validation in its order, and the folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/store/intake.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
// This is a well-formed UUID, which the issue needs before it will put a token folder under a
// thread's outputs. The thread id that running_turn leaves has the form "thread-" plus the session
// id, and IssueOnceAndFolders shows it refused.
const std::string kIntakeThread = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The advice ends the stale-epoch refusal, and the inactive refusal when the conversation has
// another turn in progress. The tests compare whole messages, so a change of wording or spacing in
// the store has to be made here too.
const std::string kHint =
    "请回到本回合用户消息末尾的「灵沃数据入境·本回合凭证」块,取其中凭证序号最大的那条 intake_token,在 "
    "/mnt/user-data/outputs/linvo-intake/<新 token>/ 下重新 mkdir -p 并写一份 .ready.jsonl,再用新 token "
    "起头的 intake_path 重试;不要在旧 token 目录里重试。";

TEST(AgentStoreIntake, TokenRule) {
  struct Case {
    std::string token;
    bool ok;
  };
  // Both sides of the length bound are tried: 64 characters pass and 65 fail. Letters, digits, '-'
  // and '_' pass, while the dot and the slash, which would matter in a folder name, do not.
  const Case cases[] = {{std::string(64, 'a'), true}, {"A-z_09", true},  {std::string(65, 'a'), false},
                        {"", false},                  {"a.b", false},    {"a/b", false},
                        {"a b", false},               {"é", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(store::intake_token_charset_ok(c.token), c.ok);
    // No grant exists in this new store, yet the answer is the charset error and not
    // INTAKE_TOKEN_UNKNOWN, so the shape of a token is checked before it is looked up.
    if (!c.ok) {
      StoreEnv env;
      EXPECT_EQ(err(store::intake_token_validate(env.conn(), c.token)), "INTAKE_TOKEN_INVALID: token 字符集非法");
    }
  }
}

TEST(AgentStoreIntake, IssueOnceAndFolders) {
  StoreEnv env;
  TempDir state{"state"};
  const auto t = env.running_turn("c1");
  // Without a state directory the folder goes beside the database, under agent-intake, and the
  // thread id is not needed.
  auto a = store::intake_grant_issue(env.conn(), env.path(), std::nullopt, t.execution_id);
  ASSERT_OK(a);
  EXPECT_THAT(a->token, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(a->expires_at - a->created_at, store::kIntakeGrantTtlMs);
  EXPECT_EQ(a->owner_epoch, 2);
  const auto host_dir = env.path().parent_path() / "agent-intake" / a->token;
  EXPECT_TRUE(std::filesystem::is_directory(host_dir));  // the test thread id is no UUID: never a path
  std::filesystem::remove(host_dir);
  // The same execution is refused once a state directory is given, because the thread id would
  // then become part of the path.
  auto b = store::intake_grant_issue(env.conn(), env.path(), state.path(), t.execution_id);
  EXPECT_EQ(err(b), "INTAKE_THREAD_ID_INVALID:thread-" + t.session_id);

  const auto u = env.open_turn("c2");
  // The bind has to come before the issue, which takes the folder's thread from the session.
  ASSERT_OK(agent::ledger_bind_session_thread(env.store, u.session_id, kIntakeThread, "1.0.0", kDigest));
  auto g = store::intake_grant_issue(env.conn(), env.path(), state.path(), u.execution_id);
  ASSERT_OK(g);
  EXPECT_TRUE(std::filesystem::is_directory(store::intake_outputs_dir(state.path(), kIntakeThread) / g->token));
  auto again = store::intake_grant_issue(env.conn(), env.path(), state.path(), u.execution_id);
  EXPECT_EQ(again->token, g->token);
  // Five calls would be too many rows: t's first grant and u's first grant are stored, while t's
  // refused call and u's repeated call add nothing.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM intake_grant"), 2);
  // The resolver gives the folder that holds the token folders, not the token's own. For an
  // unknown token it falls back to the folder beside the database, even though a state directory
  // was passed.
  auto dir = store::intake_token_dir_resolve(env.conn(), env.path(), state.path(), g->token);
  EXPECT_EQ(*dir, store::intake_outputs_dir(state.path(), kIntakeThread));
  EXPECT_EQ(*store::intake_token_dir_resolve(env.conn(), env.path(), state.path(), "unknown"),
            env.path().parent_path() / "agent-intake");
  EXPECT_EQ(err(store::intake_grant_issue(env.conn(), env.path(), std::nullopt, "nope")),
            "INTAKE_EXECUTION_UNKNOWN:nope");
  // A folder that cannot be made fails the grant: here a file stands where the token folder goes.
  const auto v = env.open_turn("c3");
  // The first issue is needed to learn the token, since the folder is named after it. The second
  // call reuses that grant and tries to make the same folder again.
  auto issued = store::intake_grant_issue(env.conn(), env.path(), std::nullopt, v.execution_id);
  ASSERT_OK(issued);
  std::filesystem::remove(env.path().parent_path() / "agent-intake" / issued->token);
  write_text(env.path().parent_path() / "agent-intake" / issued->token, "in the way");
  EXPECT_THAT(err(store::intake_grant_issue(env.conn(), env.path(), std::nullopt, v.execution_id)),
              ::testing::StartsWith("INTAKE_DIR_CREATE_FAILED:"));
}

TEST(AgentStoreIntake, ValidationOrder) {
  StoreEnv env;
  const auto t = env.running_turn("c1");
  env.exec("UPDATE acl_execution SET state = 'RUNNING' WHERE execution_id = '" + t.execution_id + "'");
  auto g = store::intake_grant_issue(env.conn(), env.path(), std::nullopt, t.execution_id);
  ASSERT_OK(g);
  EXPECT_OK(store::intake_token_validate(env.conn(), g->token));
  // "abc" passes the charset rule, so this refusal comes from the lookup.
  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "abc")), "INTAKE_TOKEN_UNKNOWN: 凭证不存在");

  // Grants stand in as rows with chosen times and epochs (rows are immutable, so each case adds one).
  auto grant = [&](const std::string& token, std::int64_t expires, std::int64_t epoch, const std::string& exec) {
    env.exec("INSERT INTO intake_grant VALUES ('" + token + "', 'c1', '" + exec + "', " + std::to_string(epoch) +
             ", 0, " + std::to_string(expires) + ")");
  };
  // A million milliseconds is over sixteen minutes, so these grants cannot expire while the test
  // runs.
  const auto far = agent::agent_now_unix_ms() + 1'000'000;
  const auto finished = env.open_turn("c1");
  env.exec("UPDATE acl_execution SET state = 'COMPLETED' WHERE execution_id = '" + finished.execution_id + "'");
  grant("done", far, 2, finished.execution_id);
  const auto interrupted = env.open_turn("c1");
  env.exec("UPDATE acl_execution SET state = 'INTERRUPTED' WHERE execution_id = '" + interrupted.execution_id + "'");
  grant("intr", far, 2, interrupted.execution_id);
  const auto old = env.open_turn("c1");
  // Expiry and execution are in order here, which leaves epoch 1 against the current 2 as the one
  // reason to refuse.
  grant("old", far, 1, old.execution_id);
  const auto expired = env.open_turn("c1");
  grant("exp", agent::agent_now_unix_ms() - 1, 1, expired.execution_id);  // expired and stale: expiry wins

  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "exp")), "INTAKE_TOKEN_EXPIRED: 凭证已过期");
  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "old")),
            "INTAKE_TOKEN_STALE_EPOCH: grant@1 current@2 —— 灵沃运行时已换代,换代前签发的凭证全部作废。" + kHint);
  const std::string live = "这张凭证属于已经结束的上一个回合,已作废;本会话此刻另有进行中的回合。" + kHint;
  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "done")),
            "INTAKE_TOKEN_INACTIVE: execution state=COMPLETED —— " + live);
  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "intr")),
            "INTAKE_TOKEN_INACTIVE: execution state=INTERRUPTED —— " + live);
  // The finished execution is left out and stays COMPLETED. The grant "done" is then refused for
  // the same state as before, and only the second half of the message changes: with no turn in
  // progress it says to stop retrying instead of to fetch a newer token.
  for (const auto& e : {t.execution_id, interrupted.execution_id, old.execution_id, expired.execution_id})
    env.exec("UPDATE acl_execution SET state = 'FAILED' WHERE execution_id = '" + e + "'");
  EXPECT_EQ(err(store::intake_token_validate(env.conn(), "done")),
            "INTAKE_TOKEN_INACTIVE: execution state=COMPLETED —— "
            "这张凭证属于已经结束的上一个回合,已作废;本会话此刻也没有进行中的回合——本次调用不属于任何回合,"
            "换 token 也没用,请停止重试。");
}

}  // namespace
}  // namespace linvo::app::testing
