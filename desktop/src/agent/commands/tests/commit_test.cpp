/*
 * Covers the way from accepted draft items to a written library file and its receipt: the command
 * table, argument ranges, preparing, requesting approval, approving, reconciling and listing
 * receipts. Most tests start from PreparedCommit, whose constructor already takes a draft through
 * prepare; request() then obtains an attempt for the plan and approve() uses it. The order is
 * fixed, because approval needs the attempt id, challenge and plan hash that the request returned.
 * Results are checked as raw text where member order counts, as parsed JSON elsewhere, and against
 * the termbase on disk for the commit itself.
 */
#include "desktop/src/agent/commands/commit.hpp"

#include "desktop/src/agent/commands/commands.hpp"
#include "desktop/src/agent/commands/precheck.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/agent/commands/tests/draft_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
using nlohmann::json;

// A terms draft of two accepted items for the termbase "tb", prepared into its one plan.
struct PreparedCommit {
  DraftFixture f;
  std::string draft;
  json plan;
  // The termbase starts with one term, so a commit of the two items must leave three. The checks
  // are EXPECT because gtest's ASSERT macros return from the function and can't be used in a
  // constructor.
  PreparedCommit() {
    f.termbase("tb", {{"name", "TB"}, {"terms", {{{"source", "old"}, {"target", "x"}}}}});
    // Both items fall under the one `__default__` assignment to "tb", which is why a single plan
    // is expected below.
    draft = f.draft("terms", {fixture_item("k1", "源一", "one"), fixture_item("k2", "源二", "two")},
                    {{"__default__", "tb"}});
    auto plans = cmd::pet_prepare_commit(f.env.app, f.env.pet(), f.conv, draft);
    EXPECT_TRUE(plans.ok()) << error_of(plans);
    // A failed prepare turns into an empty array here, so the size check reports it and `plan`
    // stays null, with no value read from a failed result.
    const json list = plans.ok() ? json::parse(*plans) : json::array();
    EXPECT_EQ(list.size(), 1u);
    if (!list.empty()) plan = list[0];
  }
};

// The draft and commit commands register under their catalogued names and kinds.
TEST(CommitCommands, RegisteredUnderTheirCatalogueNames) {
  shell::CommandTable t;
  agent::commands::register_agent_commands(t);
  // Comparing with an empty vector, not just asking whether it is empty, makes gtest print the
  // entries when there are any.
  EXPECT_EQ(t.failures(), std::vector<std::string>{});
  for (const char* name :
       {"pet_list_drafts", "pet_get_draft", "pet_apply_patch", "pet_apply_proposal", "pet_reject_proposal",
        "pet_validate_draft", "pet_verify_item", "pet_draft_retry_cohort", "pet_draft_cancel_cohort",
        "pet_draft_abandon_cohort", "pet_precheck_commit", "pet_prepare_commit", "pet_request_approval",
        "pet_approve_commit", "pet_reconcile_now", "pet_receipts", "pet_list_receipts"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(t.find(name), nullptr);
  }
}

// Revisions are signed 64-bit numbers and the message page's limit an unsigned 64-bit one: the
// values the front end may send are taken, the ones outside those ranges or of another kind refused
// before any body runs.
TEST(CommitCommands, RevisionAndLimitArgumentsKeepTheirRanges) {
  CommandsEnv env;
  shell::CommandTable t;
  agent::commands::register_agent_commands(t);
  const json base_patch = {{"conversationId", "c"}, {"draftId", "d"}, {"patch", json::object()}};
  const json base_verify = {{"conversationId", "c"}, {"draftId", "d"}, {"itemKey", "k"}};
  // Each case adds one `key` and `value` to a payload that already holds the other arguments. For
  // a signed revision, -1 is taken, while 9223372036854775808 is one above the largest 64-bit
  // value and gives "invalid value"; the text "3" and the fraction 2.5 are of the wrong kind and
  // give "invalid type". For the limit, 4294967296 is one more than 32 bits can hold and must
  // still pass, -1 is out of range, and null is accepted.
  struct Case {
    const char* command;
    json payload;
    const char* key;
    json value;
    const char* refusal;  // empty: taken
  } cases[] = {
      {"pet_apply_patch", base_patch, "expectedRevision", 3, ""},
      {"pet_apply_patch", base_patch, "expectedRevision", "3", "invalid type"},
      {"pet_apply_patch", base_patch, "expectedRevision", -1, ""},
      {"pet_apply_patch", base_patch, "expectedRevision", 2.5, "invalid type"},
      {"pet_verify_item", base_verify, "revision", std::numeric_limits<std::int64_t>::max(), ""},
      {"pet_verify_item", base_verify, "revision", 9223372036854775808ull, "invalid value"},
      {"pet_list_messages", {{"conversationId", "c"}}, "limit", 4294967296ull, ""},
      {"pet_list_messages", {{"conversationId", "c"}}, "limit", std::numeric_limits<std::uint64_t>::max(), ""},
      {"pet_list_messages", {{"conversationId", "c"}}, "limit", -1, "invalid value"},
      {"pet_list_messages", {{"conversationId", "c"}}, "limit", 2.5, "invalid type"},
      {"pet_list_messages", {{"conversationId", "c"}}, "limit", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.value.dump());
    // The case is const and its base payload serves several rows, so the value under test goes
    // into a copy.
    json payload = c.payload;
    payload[c.key] = c.value;
    const shell::CommandDefinition* def = t.find(c.command);
    ASSERT_NE(def, nullptr);
    // The ids "c", "d" and "k" belong to no stored rows, and the accepted cases still pass: what
    // is tested is the decoding of the arguments.
    auto args = shell::take_args(env.app, *def, shell::Payload::json(payload));
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(args.ok()) << error_of(args);
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_THAT(args.error(), ::testing::StartsWith("invalid args `" + std::string(c.key) + "` for command `" +
                                                      c.command + "`: " + c.refusal));
    }
  }
}

// The first prepare runs inside PreparedCommit. The second finds the draft already committing and
// must be refused, so one draft can't be prepared twice at the same time.
TEST(CommitCommands, PrepareGivesOnePlanPerLibraryAndMovesTheDraft) {
  PreparedCommit c;
  EXPECT_EQ(c.plan["libraryId"], "tb");
  EXPECT_EQ(c.plan["itemCount"], 2);
  EXPECT_EQ(c.plan["state"], "ACTIVE");
  EXPECT_EQ(c.plan["draftId"], c.draft);
  auto again = cmd::pet_prepare_commit(c.f.env.app, c.f.env.pet(), c.f.conv, c.draft);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), ::testing::StartsWith("DRAFT_COMMITTING"));
}

TEST(CommitCommands, ApprovalRequestGivesAChallengeForFiveMinutes) {
  PreparedCommit c;
  // The clock is read on both sides of the call, so the expiry can be checked without a guessed
  // tolerance. With readings of 1000 and 1004, it must lie between 301000 and 301004.
  const std::int64_t before = agent::agent_now_unix_ms();
  auto r = cmd::pet_request_approval(c.f.env.app, c.f.env.pet(), c.f.conv, c.plan["planId"].get<std::string>());
  const std::int64_t after = agent::agent_now_unix_ms();
  ASSERT_TRUE(r.ok()) << error_of(r);
  // The first member is checked in the text, since parsing into `json` sorts the keys and loses
  // the order in which they were sent.
  EXPECT_EQ(r->rfind("{\"attemptId\":", 0), 0u) << *r;
  const json a = json::parse(*r);
  // The keys come out ascending whatever the reply's order was, so this comparison pins the exact
  // set: an added or a missing member fails it.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attemptId", "challenge", "expiresAt", "items", "libraryId", "plan",
                                            "planHash", "validation"}));
  EXPECT_EQ(a["attemptId"].get<std::string>().size(), 32u);
  EXPECT_EQ(a["challenge"].get<std::string>().size(), 32u);
  EXPECT_NE(a["attemptId"], a["challenge"]);
  EXPECT_EQ(a["plan"], c.plan["planId"]);
  EXPECT_EQ(a["planHash"], c.plan["planHash"]);
  EXPECT_EQ(a["items"], 2);
  EXPECT_EQ(a["libraryId"], "tb");
  EXPECT_GE(a["expiresAt"].get<std::int64_t>(), before + 300000);
  EXPECT_LE(a["expiresAt"].get<std::int64_t>(), after + 300000);
  EXPECT_EQ(a["validation"]["accepted"], 2);

  // Another conversation's plan is refused.
  auto other = cmd::pet_create_conversation(c.f.env.app, c.f.env.pet(), std::nullopt);
  ASSERT_TRUE(other.ok());
  auto denied = cmd::pet_request_approval(c.f.env.app, c.f.env.pet(), json::parse(*other).at("id").get<std::string>(),
                                          c.plan["planId"].get<std::string>());
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error(), ::testing::StartsWith("CAPABILITY_DENIED"));
}

// Needs a plan from a successful PreparedCommit. It returns a value, which rules out ASSERT, so a
// refusal is recorded as a failure and an empty object is handed back.
json request(PreparedCommit& c) {
  auto r = cmd::pet_request_approval(c.f.env.app, c.f.env.pet(), c.f.conv, c.plan["planId"].get<std::string>());
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r.ok() ? json::parse(*r) : json::object();
}

// An empty `challenge` stands for the one in the request's reply `a`; a test passes another text
// to provoke a mismatch. The attempt id and plan hash are taken from `a` in either case.
base::Result<std::string> approve(PreparedCommit& c, const json& a, const std::string& challenge = "") {
  return cmd::pet_approve_commit(c.f.env.app, c.f.env.pet(), c.f.conv, a["attemptId"].get<std::string>(),
                                 challenge.empty() ? a["challenge"].get<std::string>() : challenge,
                                 a["planHash"].get<std::string>());
}

// The same attempt, challenge and plan hash approved twice writes the library once: the second
// call replays the committed operation with its summary receipt.
TEST(CommitCommands, ApprovingTwiceWritesOnceAndReplays) {
  PreparedCommit c;
  const json a = request(c);
  // The wrong challenge has the 32 characters of a real one, so it is refused for its value and
  // not its length. It is tried first on purpose: the same attempt must still be usable for the
  // approval that follows.
  auto wrong = approve(c, a, std::string(32, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), ::testing::StartsWith("CHALLENGE_MISMATCH"));

  auto first = approve(c, a);
  ASSERT_TRUE(first.ok()) << error_of(first);
  EXPECT_EQ(first->rfind("{\"afterDigest\":", 0), 0u) << *first;
  const json one = json::parse(*first);
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["libraryId"], "tb");
  // The member is absent from a first commit rather than false; only the replayed answer below
  // carries it.
  EXPECT_FALSE(one.contains("replayed"));
  EXPECT_NE(one["beforeDigest"], one["afterDigest"]);
  const auto tb_path = c.f.termbases() / "tb.json";
  const json written = json::parse(std::ifstream(tb_path));
  // One term was there before and two were committed. The old term keeps index 0, so the first new
  // one is at index 1.
  ASSERT_EQ(written["terms"].size(), 3u);
  EXPECT_EQ(written["terms"][1]["source"], "源一");
  ASSERT_EQ(written["assetOperations"].size(), 1u);

  auto second = approve(c, a);
  ASSERT_TRUE(second.ok()) << error_of(second);
  const json two = json::parse(*second);
  EXPECT_EQ(two["ok"], true);
  EXPECT_EQ(two["replayed"], true);
  EXPECT_EQ(two["operationId"], one["operationId"]);
  EXPECT_FALSE(two["result"].is_null());
  // The whole parsed file is compared, the `assetOperations` record included, so a second write
  // would show even if the terms came out the same.
  EXPECT_EQ(json::parse(std::ifstream(tb_path)), written);

  auto receipts = cmd::pet_receipts(c.f.env.app, c.f.env.pet(), c.f.conv);
  ASSERT_TRUE(receipts.ok()) << error_of(receipts);
  const json r = json::parse(*receipts);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["operationId"], one["operationId"]);
  EXPECT_EQ(r[0]["libraryId"], "tb");
  // The receipt holds the same summary that the replay returned as `result`, which ties the two
  // read paths to one stored record.
  EXPECT_EQ(r[0]["detail"], two["result"]);
  EXPECT_TRUE(r[0]["createdAt"].is_number_integer());
}

// A pass with nothing due changes nothing; after a committed operation it still finds nothing to
// settle.
TEST(CommitCommands, ReconcileNowWithNothingDueCountsNothing) {
  // The draft is prepared and its plan is not yet approved. That alone must not count as work for
  // the reconcile pass.
  PreparedCommit c;
  const std::string zero = R"({"committed":0,"aborted":0,"deferred":0,"escalated":0,"outboxCancelled":0})";
  auto before = cmd::pet_reconcile_now(c.f.env.app, c.f.env.pet());
  ASSERT_TRUE(before.ok()) << error_of(before);
  EXPECT_EQ(*before, zero);
  ASSERT_TRUE(approve(c, request(c)).ok());
  auto after = cmd::pet_reconcile_now(c.f.env.app, c.f.env.pet());
  ASSERT_TRUE(after.ok()) << error_of(after);
  EXPECT_EQ(*after, zero);
}

// Rows sort by anchor and then by id, not by time: r0 was inserted third but has anchor 2 and
// leads, while r2 (time 20) stays ahead of r1 (time 10) because it was inserted earlier at the
// same anchor 5. The row of the conversation 'elsewhere' must not appear, which leaves three.
TEST(CommitCommands, ReceiptEventsInAnchorOrderWithUnparsableDetailAsNull) {
  DraftFixture f;
  auto none = cmd::pet_receipts(f.env.app, f.env.pet(), f.conv);
  ASSERT_TRUE(none.ok()) << error_of(none);
  EXPECT_EQ(*none, "[]");
  exec(f, "INSERT INTO receipt_event(conversation_id,kind,ref_id,anchor_seq,detail,occurred_at) VALUES ('" + f.conv +
              "','b','r2',5,'{\"z\":1,\"a\":2}',20), ('" + f.conv + "','a','r1',5,'not json',10), ('" + f.conv +
              "','c','r0',2,'[]',30), ('elsewhere','d','r9',1,'{}',1)");
  auto r = cmd::pet_list_receipts(f.env.app, f.env.pet(), f.conv);
  ASSERT_TRUE(r.ok()) << error_of(r);
  const json l = json::parse(*r);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["refId"], "r0");
  EXPECT_EQ(l[1]["refId"], "r2");  // same anchor: the older id first
  EXPECT_EQ(l[2]["refId"], "r1");
  EXPECT_TRUE(l[2]["detail"].is_null());
  EXPECT_NE(r->find(R"({"id":)"), std::string::npos);
  // The detail keeps the stored order of its members, "z" before "a". A detail passed through a
  // sorting JSON type would fail here.
  EXPECT_NE(r->find(R"("kind":"b","refId":"r2","anchorSeq":5,"occurredAt":20,"detail":{"z":1,"a":2}})"),
            std::string::npos)
      << *r;
  // The whole reply, byte for byte (the ids are the rows' own).
  auto id = [&](std::size_t i) { return std::to_string(l[i]["id"].get<std::int64_t>()); };
  // The insert names no ids, so they are read back from the parsed reply; everything else in the
  // text is fixed.
  EXPECT_EQ(*r, "[{\"id\":" + id(0) + R"(,"kind":"c","refId":"r0","anchorSeq":2,"occurredAt":30,"detail":[]},)" +
                    "{\"id\":" + id(1) +
                    R"(,"kind":"b","refId":"r2","anchorSeq":5,"occurredAt":20,"detail":{"z":1,"a":2}},)" +
                    "{\"id\":" + id(2) + R"(,"kind":"a","refId":"r1","anchorSeq":5,"occurredAt":10,"detail":null}])");
}

}  // namespace
}  // namespace linvo::app::testing
