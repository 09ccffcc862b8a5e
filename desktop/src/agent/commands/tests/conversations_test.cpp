/*
 * Runs the conversation, timeline, quota and intake commands against an agent database in a
 * temporary data folder. Each test builds its own CommandsEnv and most then create a conversation
 * through created_id(), so no state passes between tests. Replies are compared as text or parsed,
 * and renames also against the events that the recording shell collected. The quota and card tests
 * open the database directly as well, either to read the stored columns or to insert rows that the
 * commands should then show.
 */
#include "desktop/src/agent/commands/conversations.hpp"

#include "desktop/src/agent/commands/intake.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/runlog/store.hpp"
#include "base/unicode.hpp"
#include <unistd.h>

#include <limits>
#include <tuple>

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;

// On failure this records a test failure and returns an empty id; the calling test carries on.
std::string created_id(CommandsEnv& env, const std::optional<std::string>& title = std::nullopt) {
  auto r = cmd::pet_create_conversation(env.app, env.pet(), title);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r.ok() ? nlohmann::json::parse(*r).at("id").get<std::string>() : "";
}

// The sign used here takes three bytes in UTF-8, so 32 of them are 96 bytes and still accepted,
// while 33 are refused: the limit counts characters. Trimming comes before the length check, so
// three spaces count as an empty title.
TEST(ConversationCommands, RenameTrimsAndCountsCharactersNotBytes) {
  CommandsEnv env;
  const std::string id = created_id(env);
  struct Case {
    std::string title;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"   ", false}, {"", false}, {repeat("译", 32), true}, {repeat("译", 33), false}, {"  名字  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Empties the record, so the events counted below come from this rename alone.
    env.shell.take();
    auto r = cmd::pet_rename_conversation(env.app, env.pet(), id, c.title);
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "TITLE_LENGTH_INVALID");
      EXPECT_TRUE(env.shell.take().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j.at("title").get<std::string>(), std::string(base::unicode_trim(c.title)));
    auto events = env.shell.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "pet-conversation-updated");
    // The event carries the same text as the reply, so a listener and the caller see one form of
    // the record.
    EXPECT_EQ(events[0].second, *r);
  }
  // The same title again changes nothing and still answers with the event.
  auto again = cmd::pet_rename_conversation(env.app, env.pet(), id, "名字");
  // The last case above left the title trimmed to "名字", so this rename asks for the value already
  // stored.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(env.shell.take().size(), 1u);
}

// Only an absent title gets the default. A given empty text is kept as it is, although a rename to
// an empty title is refused.
TEST(ConversationCommands, CreateKeepsTheGivenTitleAndDefaultsToNewConversation) {
  CommandsEnv env;
  auto a = cmd::pet_create_conversation(env.app, env.pet(), std::nullopt);
  auto b = cmd::pet_create_conversation(env.app, env.pet(), std::string(""));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(nlohmann::json::parse(*a).at("title"), "新会话");
  EXPECT_EQ(nlohmann::json::parse(*b).at("title"), "");
  // Keys in the record's own order.
  EXPECT_EQ(a->rfind("{\"id\":", 0), 0u);
  auto list = cmd::pet_list_conversations(env.app, env.pet());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(nlohmann::json::parse(*list).size(), 2u);
}

TEST(ConversationCommands, ArchiveTwiceIsRefusedAndMessagesPageWithinLimits) {
  CommandsEnv env;
  const std::string id = created_id(env);
  auto none = cmd::pet_list_messages(env.app, env.pet(), id, std::nullopt, 0);
  ASSERT_TRUE(none.ok()) << error_of(none);
  EXPECT_EQ(*none, "[]");
  auto busy = cmd::pet_conversation_busy(env.app, env.pet(), id);
  ASSERT_TRUE(busy.ok()) << error_of(busy);
  EXPECT_FALSE(*busy);
  // The message page and the busy flag are read before this, while the conversation is still
  // active. The second archive gets an error that covers both an archived and an unknown
  // conversation.
  ASSERT_TRUE(cmd::pet_archive_conversation(env.app, env.pet(), id).ok());
  auto twice = cmd::pet_archive_conversation(env.app, env.pet(), id);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "CONVERSATION_NOT_FOUND_OR_ARCHIVED");
}

// No conversation is created here, because the test needs the database file to be absent.
TEST(ConversationCommands, TimelineBeforeTheDatabaseExistsIsEmptyAndNeedsTheSwitch) {
  CommandsEnv env;
  auto runlog = runlog::RunLogStore::start(env.temp.path() / "run-logs.jsonl", env.app.runtime());
  auto r = cmd::pet_list_timeline(env.app, runlog, "c1");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(*r, "[]");
  // Listing must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(env.db_path()));
  // The switch must be a JSON boolean: the text "true" counts as off. The command sees the changed
  // file on its next call, with the same app still running.
  env.set_settings(R"({"state":{"petAgentEnabled":"true"}})");
  auto off = cmd::pet_list_timeline(env.app, runlog, "c1");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "PET_AGENT_DISABLED");
  runlog.close();
}

TEST(QuotaCommand, NegativeAmountsAddNothingAndTotalsSaturate) {
  CommandsEnv env;
  const std::string id = created_id(env);
  // Each read opens a new connection and so sees what the command committed. The typeof columns
  // are there because SQLite turns an integer addition that overflows into a floating-point value,
  // which column_int64 alone would hide.
  auto read = [&] {
    auto conn = agent::agent_db_connect(env.db_path());
    auto st = conn->sql().prepare(
        "SELECT extra_calls, extra_chars, typeof(extra_calls), typeof(extra_chars) FROM egress_quota_ext "
        "WHERE conversation_id = ?1");
    (void)st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return std::make_tuple(st->column_int64(0), st->column_int64(1), st->column_text(2), st->column_text(3));
  };
  // The calls add up to 5 + 5 = 10. The characters get -100 and then 0, and must stay at 0 rather
  // than drop below it.
  ASSERT_TRUE(cmd::pet_extend_quota(env.app, env.pet(), id, 5, -100).ok());
  ASSERT_TRUE(cmd::pet_extend_quota(env.app, env.pet(), id, 5, 0).ok());
  EXPECT_EQ(read(), std::make_tuple(std::int64_t{10}, std::int64_t{0}, std::string("integer"), std::string("integer")));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The calls go from 10 past the maximum and must stop there, while the characters reach it
  // exactly from 0. The next call adds to two totals that are already full, by the maximum and by
  // just 1.
  ASSERT_TRUE(cmd::pet_extend_quota(env.app, env.pet(), id, kMax, kMax).ok());
  ASSERT_TRUE(cmd::pet_extend_quota(env.app, env.pet(), id, kMax, 1).ok());
  EXPECT_EQ(read(), std::make_tuple(kMax, kMax, std::string("integer"), std::string("integer")));
}

TEST(IntakeCommands, EmptyConversationsListNothing) {
  CommandsEnv env;
  const std::string id = created_id(env);
  EXPECT_EQ(error_of(cmd::pet_list_intake_cards(env.app, env.pet(), id)), "<ok>");
  EXPECT_EQ(*cmd::pet_list_intake_cards(env.app, env.pet(), id), "[]");
  EXPECT_EQ(*cmd::pet_egress_log(env.app, env.pet(), id), "[]");
  // CommandsEnv has written this file, so the refusal is about where it lies and not about a
  // missing file.
  auto inside = cmd::pet_stage_file(env.app, env.pet(), id, (env.data_dir / "settings.json").string());
  ASSERT_FALSE(inside.ok());
  EXPECT_THAT(inside.error(), ::testing::StartsWith("HOST_PATH_IN_LINVO_TREE"));
}

// Stored texts reach the page as they are, but for ill-formed UTF-8, which becomes U+FFFD once per
// ill-formed sequence; the members keep their places and absent texts are null.
TEST(IntakeCommands, CardsAndEgressRecordsAreWrittenInTheirOrderWithIllFormedTextsReplaced) {
  CommandsEnv env;
  const std::string id = created_id(env);
  {
    // The inner block ends this connection's life before the commands read the rows.
    auto conn = agent::agent_db_connect(env.db_path());
    ASSERT_TRUE(conn.ok()) << error_of(conn);
    ASSERT_TRUE(conn->sql().exec("PRAGMA foreign_keys = OFF").ok());
    // The label contains the first two bytes of a three-byte character, cut off by the dot, and
    // the provider ends in 0xFF, a byte that UTF-8 never uses. Each must come out as one U+FFFD,
    // the bytes EF BF BD. A hex escape in C++ takes in every hex digit that follows, so text
    // placed right after one must not begin with such a digit.
    const std::string rows =
        "INSERT INTO artifact (id, conversation_id, kind, path, content_hash, size, complete, producer_version, "
        "params_hash, created_at) VALUES ('a1', '" + id + "', 'units', 'p', 'h', 1, 1, 'v', 'ph', 5);"
        "INSERT INTO artifact_provenance (artifact_id, origin, source_label, normalized_content_hash, kind, rows, "
        "intake_id, supersedes_artifact_id, created_at, verification_status) VALUES ('a1', 'o', 'terms\xE4\xB8.xlsx', "
        "'nh', 'glossary', 2, 'tok', NULL, 7, 'ok');"
        "INSERT INTO model_egress (id, conversation_id, provider, request_hash, request_chars, source_count, "
        "artifact_ids, call_seq, state, created_at) VALUES ('e1', '" + id + "', 'cloud\xFF', 'rh', 12, 1, "
        "'[\"a1\"]', 1, 'ACKED', 9);";
    ASSERT_TRUE(conn->sql().exec(rows).ok());
  }
  auto cards = cmd::pet_list_intake_cards(env.app, env.pet(), id);
  ASSERT_TRUE(cards.ok()) << error_of(cards);
  // `contentHash` and `createdAt` come from the provenance row ("nh" and 7), not from the artifact
  // row ("h" and 5).
  EXPECT_EQ(*cards,
            "[{\"artifactId\":\"a1\",\"artifactKind\":\"units\",\"ingestKind\":\"glossary\","
            "\"sourceLabel\":\"terms\xEF\xBF\xBD.xlsx\",\"rows\":2,\"contentHash\":\"nh\",\"intakeId\":\"tok\","
            "\"supersedesArtifactId\":null,\"supersededBy\":null,\"createdAt\":7,\"complete\":true,"
            "\"verificationStatus\":\"ok\"}]");
  auto egress = cmd::pet_egress_log(env.app, env.pet(), id);
  ASSERT_TRUE(egress.ok()) << error_of(egress);
  // `artifactIds` remains a string that holds JSON text, hence the escaped quotes. Unlike the
  // card's, these members are in ascending order.
  EXPECT_EQ(*egress,
            "[{\"artifactIds\":\"[\\\"a1\\\"]\",\"callSeq\":1,\"createdAt\":9,\"id\":\"e1\","
            "\"provider\":\"cloud\xEF\xBF\xBD\",\"requestChars\":12,\"requestHash\":\"rh\",\"sourceCount\":1,"
            "\"state\":\"ACKED\"}]");
}

// The kernel's trees hand out this very process's environment (provider keys included): staging
// never takes them into a conversation, by any of their names.
TEST(IntakeCommands, StagingRefusesTheKernelsPseudoFiles) {
  CommandsEnv env;
  const std::string id = created_id(env);
  // The first two paths name the same file, once through "self" and once through the process id,
  // so a check on one spelling alone would fail.
  for (const std::string& path : {std::string("/proc/self/environ"), "/proc/" + std::to_string(::getpid()) + "/environ",
                                 std::string("/proc/self/cmdline"), std::string("/sys/kernel/mm/transparent_hugepage/enabled")}) {
    SCOPED_TRACE(path);
    auto staged = cmd::pet_stage_file(env.app, env.pet(), id, path);
    ASSERT_FALSE(staged.ok());
    EXPECT_THAT(staged.error(), ::testing::StartsWith("HOST_PATH_SENSITIVE_SURFACE"));
  }
  // The refused calls must leave no card behind.
  EXPECT_EQ(*cmd::pet_list_intake_cards(env.app, env.pet(), id), "[]");
}

}  // namespace
}  // namespace linvo::app::testing
