/*
 * Exercises the draft commands: the view, patches, proposals, the list, validation and the
 * refusals for cohorts and unknown items. DraftFixture writes each draft at revision 1, and
 * proposals are stored by calling draft_propose_patch directly, after which the commands work on
 * the same database. The revision links the steps: a patch or proposal names the one it was made
 * against, and once a patch creates the next, proposals on the older one can no longer be applied.
 */
#include "desktop/src/agent/commands/drafts.hpp"

#include "desktop/src/agent/commands/tests/draft_fixture.hpp"
#include "desktop/src/agent/draft_ops/proposals.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
using nlohmann::json;

// Builds a patch with a single operation, as text. For "k1" and "accepted" it gives
// {"ops":[{"decision":"accepted","item_key":"k1","op":"set_decision"}]}.
std::string decision_patch(const std::string& key, const std::string& decision) {
  return json{{"ops", {{{"op", "set_decision"}, {"item_key", key}, {"decision", decision}}}}}.dump();
}

// The view of a draft: its header, each item's own form with its badge, the assignment in force,
// and the proposals pending at the current revision (a purged body lists as null).
TEST(DraftCommands, DraftViewShowsItemsAssignmentsAndPendingProposals) {
  DraftFixture f;
  auto a = fixture_item("k1", "源", "tgt");
  a.decision = "pending";
  const std::string d = f.draft("terms", {a, fixture_item("k2", "s2", "t2")}, {{"__default__", "tb"}});
  // Both proposals target revision 1, so they are pending side by side. The first keeps its patch
  // for comparison and the second loses it below.
  auto p1 = agent::draft::draft_propose_patch(f.env.db_path(), f.conv, d, 1, decision_patch("k1", "accepted"));
  auto p2 = agent::draft::draft_propose_patch(f.env.db_path(), f.conv, d, 1, decision_patch("k1", "rejected"));
  ASSERT_TRUE(p1.ok() && p2.ok()) << error_of(p1) << error_of(p2);
  const std::string purged = (*p2)["proposalId"];
  // Puts the second proposal's stored patch into the purged state: unpinned first, then emptied
  // and given a purge time. The proposal row itself is untouched, so it must still be listed, with
  // a null patch.
  exec(f, "UPDATE sensitive_blob SET pinned=0 WHERE blob_ref=(SELECT patch_ref FROM draft_patch_proposal "
          "WHERE id='" + purged + "')");
  exec(f, "UPDATE sensitive_blob SET content=NULL, purged_at=1 WHERE blob_ref=(SELECT patch_ref FROM "
          "draft_patch_proposal WHERE id='" + purged + "')");

  auto r = cmd::pet_get_draft(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->rfind("{\"meta\":{\"draftId\":\"" + d + "\",\"conversationId\":", 0), 0u) << *r;
  const json v = json::parse(*r);
  EXPECT_EQ(v["meta"]["currentRevision"], 1);
  EXPECT_EQ(v["meta"]["kind"], "terms");
  ASSERT_EQ(v["items"].size(), 2u);
  EXPECT_EQ(v["items"][0]["itemKey"], "k1");
  EXPECT_EQ(v["items"][0]["decision"], "pending");
  EXPECT_EQ(v["items"][0]["evidenceBadge"], "none");
  // Without evidence the reason is left out altogether, not sent as null.
  EXPECT_FALSE(v["items"][0].contains("evidenceReason"));
  EXPECT_EQ(v["assignments"], json({{"__default__", "tb"}}));
  ASSERT_EQ(v["proposals"].size(), 2u);
  EXPECT_EQ(v["proposals"][0]["proposalId"], (*p1)["proposalId"]);
  EXPECT_TRUE(v["proposals"][0]["patch"].is_string());
  EXPECT_TRUE(v["proposals"][1]["patch"].is_null());
  // The whole view byte for byte: the header in its member order, the items and proposals with
  // their keys ascending, as they were written.
  EXPECT_EQ(*r, "{\"meta\":{\"draftId\":\"" + d + "\",\"conversationId\":\"" + f.conv +
                    "\",\"kind\":\"terms\",\"state\":\"" + v["meta"]["state"].get<std::string>() +
                    "\",\"currentRevision\":1},\"items\":" + v["items"].dump() +
                    ",\"assignments\":{\"__default__\":\"tb\"},\"proposals\":" + v["proposals"].dump() + "}");

  // Another conversation sees the same refusal as for an id that does not exist.
  auto other = cmd::pet_create_conversation(f.env.app, f.env.pet(), std::nullopt);
  ASSERT_TRUE(other.ok());
  const std::string other_id = json::parse(*other).at("id");
  // The first pair is a real draft asked for by the wrong conversation, the second an unknown id
  // asked for by the right one. Equal messages keep the reply from revealing that the draft
  // exists.
  for (const auto& [conv, draft] : {std::pair{other_id, d}, std::pair{f.conv, std::string("nope")}}) {
    auto denied = cmd::pet_get_draft(f.env.app, f.env.pet(), conv, draft);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "CAPABILITY_DENIED: 未知 draft_id");
  }
}

// A patch becomes one revision; a stale revision is refused and stores nothing; applying the
// proposal of an older revision is refused with its state once the new revision expired it.
TEST(DraftCommands, PatchesAndProposalsMoveTheRevision) {
  DraftFixture f;
  auto item = fixture_item("k1", "s", "t");
  item.decision = "pending";
  const std::string d = f.draft("terms", {item}, {});
  // Stored before the patch below, so that the patch leaves it behind at revision 1.
  auto old = agent::draft::draft_propose_patch(f.env.db_path(), f.conv, d, 1, decision_patch("k1", "rejected"));
  ASSERT_TRUE(old.ok());

  auto applied = cmd::pet_apply_patch(f.env.app, f.env.pet(), f.conv, d, 1, decision_patch("k1", "accepted"));
  ASSERT_TRUE(applied.ok()) << error_of(applied);
  // The command returns the number of the new revision, here 1 + 1 = 2, and later patches have to
  // name that one.
  EXPECT_EQ(*applied, 2);
  auto stale = cmd::pet_apply_patch(f.env.app, f.env.pet(), f.conv, d, 1, decision_patch("k1", "rejected"));
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error(), ::testing::StartsWith("REVISION_CONFLICT"));
  // The stale case named a revision below the current 2; this one names the largest possible
  // number and must end in the same conflict.
  auto huge = cmd::pet_apply_patch(f.env.app, f.env.pet(), f.conv, d, std::numeric_limits<std::int64_t>::max(), decision_patch("k1", "rejected"));
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error(), ::testing::StartsWith("REVISION_CONFLICT"));

  auto view = cmd::pet_get_draft(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_TRUE(view.ok());
  const json v = json::parse(*view);
  EXPECT_EQ(v["meta"]["currentRevision"], 2);
  // The item is still accepted, so neither refused patch changed it.
  EXPECT_EQ(v["items"][0]["decision"], "accepted");
  EXPECT_EQ(v["proposals"], json::array());
  // The expired proposal is gone from the view, yet its id is still known: applying it reports its
  // state and not an unknown id.
  auto expired = cmd::pet_apply_proposal(f.env.app, f.env.pet(), f.conv, (*old)["proposalId"].get<std::string>());
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), "PROPOSAL_EXPIRED");

  // Made against revision 2, so it is pending and can be rejected, but only once.
  auto fresh = agent::draft::draft_propose_patch(f.env.db_path(), f.conv, d, 2, decision_patch("k1", "rejected"));
  ASSERT_TRUE(fresh.ok());
  const std::string fresh_id = (*fresh)["proposalId"];
  ASSERT_TRUE(cmd::pet_reject_proposal(f.env.app, f.env.pet(), f.conv, fresh_id).ok());
  auto again = cmd::pet_reject_proposal(f.env.app, f.env.pet(), f.conv, fresh_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "PROPOSAL_NOT_PENDING");

  auto list = cmd::pet_list_drafts(f.env.app, f.env.pet(), f.conv);
  ASSERT_TRUE(list.ok()) << error_of(list);
  const json l = json::parse(*list);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["draftId"], d);
  // The one item counts as decided through the applied patch; rejecting a proposal to change it
  // has no effect on that. No proposal is pending, as the first expired and the other was
  // rejected.
  EXPECT_EQ(l[0]["progressDecided"], 1);
  EXPECT_EQ(l[0]["pendingProposalCount"], 0);
}

TEST(DraftCommands, ValidationAndCohortRefusalsPassThrough) {
  DraftFixture f;
  // No library file is written for "tb" in this test, and validation must still answer with a
  // report. The draft keeps the default state OPEN, which the two cohort refusals below depend on.
  const std::string d = f.draft("terms", {fixture_item("k1", "s", "t")}, {{"__default__", "tb"}});
  auto report = cmd::pet_validate_draft(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_TRUE(report.ok()) << error_of(report);
  const json v = json::parse(*report);
  EXPECT_EQ(v["revision"], 1);
  EXPECT_EQ(v["accepted"], 1);
  // Keys in ascending order.
  EXPECT_EQ(report->rfind("{\"accepted\":", 0), 0u) << *report;

  auto cancel = cmd::pet_draft_cancel_cohort(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_FALSE(cancel.ok());
  EXPECT_THAT(cancel.error(), ::testing::StartsWith("DRAFT_NOT_COMMITTING"));
  auto retry = cmd::pet_draft_retry_cohort(f.env.app, f.env.pet(), f.conv, d);
  ASSERT_FALSE(retry.ok());
  EXPECT_THAT(retry.error(), ::testing::StartsWith("DRAFT_OPEN"));
  // Revision 1 is the current one, so the refusal can only be about the key "zz", which the draft
  // doesn't contain.
  auto verify = cmd::pet_verify_item(f.env.app, f.env.pet(), f.conv, d, 1, "zz");
  ASSERT_FALSE(verify.ok());
  EXPECT_THAT(verify.error(), ::testing::StartsWith("ITEM_NOT_FOUND"));
}

}  // namespace
}  // namespace linvo::app::testing
