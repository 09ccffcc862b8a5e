// Drafts: the store, creation and reuse, the patch operations, limits, content hashes,
// proposals and validation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/hashes.hpp"
#include "desktop/src/agent/draft_ops/proposals.hpp"
#include "desktop/src/agent/draft_ops/review.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace draft = agent::draft;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AgentDraft, CreationLimitAndScopedLoad) {
  DraftEnv env;
  // The limit is inclusive: 5000 items are stored, and 5001 are refused further down with both
  // numbers in the message.
  auto ok = env.term_draft(5000);
  EXPECT_EQ(ok.items, 5000u);
  EXPECT_EQ(ok.revision, 1);
  EXPECT_EQ(env.items(ok.id).size(), 5000u);

  const auto big = env.artifact("candidates", DraftEnv::candidates(5001));
  // The count is taken before the oversized creation, so the comparison after it shows that the
  // refusal left no draft row behind.
  const auto before = env.count("SELECT COUNT(*) FROM draft");
  EXPECT_EQ(err(draft::draft_create(env.path(), "c1", "", "terms", big)),
            "DRAFT_LIMIT_EXCEEDED: 条目数 5001 超上限 5000");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft"), before);

  // Another conversation's draft reads exactly like an unknown one.
  const auto other = env.term_draft(1, "c2");
  // The foreign and the unknown id give the same text, so an answer does not reveal whether a
  // draft exists in another conversation. Patching goes through the same rule.
  EXPECT_EQ(err(draft::draft_load_for_conversation(env.path(), "c1", other.id)), "CAPABILITY_DENIED: 未知 draft_id");
  EXPECT_EQ(err(draft::draft_load_for_conversation(env.path(), "c1", "nope")), "CAPABILITY_DENIED: 未知 draft_id");
  EXPECT_EQ(err(env.patch(other.id, 1, json::array())), "CAPABILITY_DENIED: 未知 draft_id");
  // The two receipts belong to the draft of 5000 items and to the one in c2. The refused creation
  // wrote none.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event WHERE kind='DRAFT_CREATED'"), 2);
  // The receipt's detail, byte for byte, in its member order.
  EXPECT_EQ(env.one("SELECT detail FROM receipt_event WHERE kind='DRAFT_CREATED' AND ref_id='" + other.id + "'"),
            R"({"items":1,"sourceArtifactId":")" +
                env.one("SELECT source_artifact_id FROM draft WHERE id='" + other.id + "'") + R"("})");
}

TEST(AgentDraft, TermItemsFromCandidates) {
  DraftEnv env;
  // The candidates are deliberately irregular: a confidence out of range, a negative and a
  // fractional frequency, an empty kind, missing members and an entry that is not an object.
  // Creation accepts them all and brings each to a storable value.
  const json cands = json::array({
      {{"sourceDisplay", "a"}, {"target", "b"}, {"freq", 12}, {"kind", "gloss"}, {"confidence", 300}},
      {{"sourceDisplay", "c"}, {"target", "d"}, {"freq", -3}, {"kind", ""}, {"confidence", 0.9}},
      {{"sourceDisplay", "e"}, {"target", "f"}, {"freq", 2.7},
       {"verification", {{"status", "supported"}, {"method", "m"}}}},
      7,
  });
  auto d = draft::draft_create(env.path(), "c1", "", "terms", env.artifact("candidates", cands.dump()));
  ASSERT_OK(d);
  const auto items = env.items(d->id);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].freq, 12u);
  ASSERT_TRUE(items[0].freqEvidence);
  EXPECT_EQ(items[0].freqEvidence->pairCount, 12u);
  // The confidence is kept in the range of one byte, so 300 becomes 300 - 256 = 44. The 0.9 of the
  // next candidate loses its fraction and becomes 0.
  EXPECT_EQ(items[0].confidence, 44);
  EXPECT_EQ(items[0].group, "gloss");
  // A frequency of -3 becomes 0, and an item without a positive count gets no frequency evidence.
  // The 2.7 of the third candidate is cut to 2, not rounded.
  EXPECT_EQ(items[1].freq, 0u);
  EXPECT_FALSE(items[1].freqEvidence);
  EXPECT_EQ(items[1].group, "other");
  EXPECT_EQ(items[1].confidence, 0);
  EXPECT_EQ(items[2].freq, 2u);
  // The bare number 7 is not dropped. It becomes an item with empty source and target, and its key
  // is the ordinary id of that empty pair.
  EXPECT_EQ(items[3].itemKey, agent::dataset_ingest::term_candidate_id("", ""));
  // The query takes a single value, and the row found belongs to the third candidate, the one that
  // came with a verification.
  EXPECT_EQ(env.one("SELECT level || '|' || outcome || '|' || item_key FROM draft_item_verification"),
            "attested|supported|" + items[2].itemKey);

  // Two candidates with one id make the whole creation fail.
  const json twice = json::array({{{"candidateId", "x"}}, {{"candidateId", "x"}}});
  EXPECT_FALSE(draft::draft_create(env.path(), "c1", "", "terms", env.artifact("candidates", twice.dump())).ok());
  // The count is still the one draft created above, so the repeated id did not leave a draft with
  // part of its items.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft"), 1);
  // The payload must be an array, and an empty object is refused instead of being read as an empty
  // list.
  EXPECT_FALSE(draft::draft_create(env.path(), "c1", "", "terms", env.artifact("candidates", "{}")).ok());
}

TEST(AgentDraft, RulesDraftReuseAndRefusals) {
  DraftEnv env;
  const auto art = env.artifact("rule_candidates", DraftEnv::rules_payload({"保持术语一致", "数字用阿拉伯数字"}));
  auto first = draft::draft_rules_source_check(env.path(), "c1", "", art);
  ASSERT_OK(first);
  // The event list is saved before the second call. Reuse must return the same draft and also
  // write nothing to the conversation's history.
  const auto events = env.events_of("c1");
  auto again = draft::draft_rules_source_check(env.path(), "c1", "", art);
  ASSERT_OK(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->items, 2u);
  EXPECT_EQ(env.events_of("c1"), events);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft"), 1);
  // Once the draft leaves OPEN the next request makes a new one.
  env.exec("UPDATE draft SET state='ARCHIVED'");
  // The artifact is unchanged, so the draft's state alone decides between reuse and a new draft.
  auto third = draft::draft_rules_source_check(env.path(), "c1", "", art);
  ASSERT_OK(third);
  EXPECT_NE(third->id, first->id);

  // The old flow's kind has its own refusal with an explanation, while another wrong kind gets the
  // general text naming what was needed and what was found.
  EXPECT_THAT(err(draft::draft_rules_source_check(env.path(), "c1", "", env.artifact("correction_pairs", "[]"))),
              StartsWith("LEGACY_ARTIFACT_KIND: 「correction_pairs」是旧流程的产物"));
  EXPECT_EQ(err(draft::draft_rules_source_check(env.path(), "c1", "", env.artifact("candidates", "[]"))),
            "WRONG_ARTIFACT_KIND: rules 草稿需要 rule_candidates,得到 candidates");
  EXPECT_EQ(err(draft::draft_rules_source_check(env.path(), "c1", "",
                                                env.artifact("rule_candidates", DraftEnv::rules_payload({})))),
            "EMPTY_RULES: 蒸馏未产出可入库规则");
  // The artifact belongs to c1. Asked for from c2 it is reported as unknown, the same rule that
  // drafts follow.
  EXPECT_EQ(err(draft::draft_rules_source_check(env.path(), "c2", "", art)), "CAPABILITY_DENIED: 未知 artifact_id");
}

TEST(AgentDraft, ContentHashOfTypedItems) {
  agent::records::DraftItemV2 ft;
  ft.item_type = "forbidden_term";
  ft.term = "  foo \u3000bar ";
  ft.scope_key = "k1";
  // The hashed text is the type, the term and the scope, each closed by a zero byte. The term is
  // trimmed and its inner white space, including the wide U+3000, shrinks to one space. The zeros
  // are added as characters, because a zero inside a string literal would end the text early.
  const std::string bytes = std::string("forbidden_term") + '\0' + "foo bar" + '\0' + "k1" + '\0';
  EXPECT_EQ(*draft::draft_item_v2_content_hash(ft), base::sha256_hex(bytes));

  agent::records::DraftItemV2 rule;
  rule.item_type = "review_rule";
  rule.rule_scope = "a";
  rule.rule_text = "b";
  rule.scope_key = "k";
  const auto h = *draft::draft_item_v2_content_hash(rule);
  // Exchanging scope and text gives the same letters in other places. The hash must differ, so
  // each field has its own position in the input.
  auto swapped = rule;
  swapped.rule_scope = "b";
  swapped.rule_text = "a";
  EXPECT_NE(*draft::draft_item_v2_content_hash(swapped), h);
  // The label is for display and is no part of the identity, so renaming a rule keeps its hash.
  auto labelled = rule;
  labelled.rule_label = "x";
  EXPECT_EQ(*draft::draft_item_v2_content_hash(labelled), h);
  auto quoted = rule;
  quoted.quotes = {{"c", 2, 0, 3, "one"}, {"a", 1, 0, 1, "two"}};
  auto reordered = rule;
  // Compared with the first list, the order is reversed, the excerpts differ and one location is
  // repeated. None of that may change the hash: quotes count as a set of locations.
  reordered.quotes = {{"a", 1, 0, 1, "other excerpt"}, {"c", 2, 0, 3, "x"}, {"a", 1, 0, 1, "again"}};
  EXPECT_EQ(*draft::draft_item_v2_content_hash(quoted), *draft::draft_item_v2_content_hash(reordered));
  // The first quote now ends one place later, while the third still repeats the old location. The
  // list therefore gains a location that the other lacks, and the hashes part.
  reordered.quotes[0].char_end = 2;
  EXPECT_NE(*draft::draft_item_v2_content_hash(quoted), *draft::draft_item_v2_content_hash(reordered));

  agent::records::DraftItemV2 ct;
  ct.item_type = "correction_term";
  ct.operation = "replace";
  // This is an e followed by a combining accent, and the other spelling is the single composed
  // letter. They look the same and must hash the same, so the text is normalised first.
  ct.old = "e\u0301";
  ct.new_ = "x";
  ct.scope_key = "k";
  auto composed = ct;
  composed.old = "\u00e9";
  EXPECT_EQ(*draft::draft_item_v2_content_hash(ct), *draft::draft_item_v2_content_hash(composed));
  // The scope key is taken as it stands. A trailing space, which would be trimmed from a term,
  // makes a different identity here.
  composed.scope_key = "k ";
  EXPECT_NE(*draft::draft_item_v2_content_hash(ct), *draft::draft_item_v2_content_hash(composed));
  // Types are matched exactly, with their case, and an unknown one is refused before any hash is
  // produced. The refused text is repeated in the message.
  for (std::string bad : {"Review_rule", "", "term"}) {
    auto b = rule;
    b.item_type = bad;
    EXPECT_EQ(err(draft::draft_item_v2_content_hash(b)), "PAYLOAD_INVALID: 未知 item_type " + bad);
  }
}

TEST(AgentDraft, TermPatchOperations) {
  struct Case {
    std::string name;
    json ops;
    std::string want;  // "" = applies
  };
  // A first draft is made just to learn the key of item 0, which the table needs before the
  // per-case environments exist.
  DraftEnv probe;
  const auto d0 = probe.term_draft(3);
  const auto k0 = probe.key(d0.id, 0);
  // Several rows fix an order of checks. The misspelled decision names an item that does not
  // exist, yet the decision is reported. In the re-key row the second op already sees the result
  // of the first, so the old key is superseded within the same patch. Dropping an unknown group
  // and an empty list of ops are both accepted.
  const std::vector<Case> cases = {
      {"decision", json::array({{{"op", "set_decision"}, {"item_key", k0}, {"decision", "accepted"}}}), ""},
      {"decision case", json::array({{{"op", "set_decision"}, {"item_key", "zz"}, {"decision", "Accepted"}}}),
       "PATCH_INVALID: 未知 decision Accepted"},
      {"unknown item", json::array({{{"op", "set_decision"}, {"item_key", "zz"}, {"decision", "accepted"}}}),
       "ITEM_NOT_FOUND: 条目「zz」不在草稿当前修订(可能已被编辑/替代/删除)"},
      {"re-key then old key",
       json::array({{{"op", "edit_item"}, {"item_key", k0}, {"source", "new"}},
                    {{"op", "set_decision"}, {"item_key", k0}, {"decision", "accepted"}}}),
       "ITEM_SUPERSEDED: 条目「" + k0 + "」已被替代,只读不可改"},
      {"typed field on term", json::array({{{"op", "edit_item"}, {"item_key", k0}, {"term", "x"}}}),
       "PATCH_INVALID: 类型化编辑字段(item_type/operation/old/new/term/rule_*)仅用于新制(v2)条目"},
      {"kind", json::array({{{"op", "set_kind"}, {"item_key", k0}, {"kind", "gloss"}}}), ""},
      {"bad kind", json::array({{{"op", "set_kind"}, {"item_key", k0}, {"kind", "Gloss"}}}),
       "PATCH_INVALID: 未知 kind Gloss"},
      {"drop unknown group", json::array({{{"op", "drop_group"}, {"group", "none"}}}), ""},
      {"library", json::array({{{"op", "assign_library"}, {"library_id", "tb"}}}), ""},
      {"assign_target on terms", json::array({{{"op", "assign_target"}, {"selector", "term_default"}}}),
       "PATCH_INVALID: assign_target 仅用于错题集/规则整理(v2)草稿;术语草稿请用 assign_library"},
      {"unknown field", json::array({{{"op", "drop_group"}, {"group", "g"}, {"x", 1}}}), "PATCH_INVALID: "},
      {"empty", json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so it can expect revision 1 and is not affected by patches
    // that succeeded before it.
    DraftEnv env;
    const auto d = env.term_draft(3);
    // Term candidate ids are pure functions of the pair, so every fresh draft has the same keys.
    ASSERT_EQ(env.key(d.id, 0), k0);
    auto r = env.patch(d.id, 1, c.ops);
    if (c.want.empty()) {
      ASSERT_OK(r);
      // A patch that applies makes a new revision even if it changed no item, as with the empty
      // list or the unknown group.
      EXPECT_EQ(r->revision, 2);
      EXPECT_EQ(env.count("SELECT current_revision FROM draft"), 2);
    } else {
      EXPECT_THAT(err(r), StartsWith(c.want));
      // The one row is the creation's. A patch is stored as a whole or not at all, so an op that
      // succeeded before the failing one leaves no trace.
      EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft_revision"), 1);
    }
  }
}

TEST(AgentDraft, PatchEffects) {
  DraftEnv env;
  const auto d = env.term_draft(3);
  const auto k0 = env.key(d.id, 0), k1 = env.key(d.id, 1);
  // The ops run in order on one working list. The item k1 is accepted first and then rejected by
  // the drop. The edit of k0 creates a new item in the same group, which the drop also reaches.
  auto r = env.patch(d.id, 1,
                     json::array({{{"op", "set_decision"}, {"item_key", k1}, {"decision", "accepted"}},
                                  {{"op", "edit_item"}, {"item_key", k0}, {"source", "S"}, {"note", "n"}},
                                  {{"op", "assign_library"}, {"group", "other"}, {"library_id", "tb1"}},
                                  {{"op", "drop_group"}, {"group", "other"}}}));
  ASSERT_OK(r);
  EXPECT_EQ(*r, (draft::PatchOutcome{2, 6}));
  const auto items = env.items(d.id);
  // The edit does not replace its row: the old item stays at place 0 as superseded, and its
  // successor is appended as the fourth.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].lifecycle, "superseded");
  // The patch gave a new source and no target, so the key is computed from "S" and the old target
  // t0.
  EXPECT_EQ(items[3].itemKey, agent::dataset_ingest::term_candidate_id("S", "t0"));
  EXPECT_EQ(items[3].supersedesCandidateId, k0);
  EXPECT_EQ(items[3].note, "n");
  EXPECT_EQ(items[3].decision, "rejected");
  EXPECT_EQ(items[1].decision, "rejected");
  auto map = draft::draft_target_assignments(env.path(), d.id, 2);
  ASSERT_OK(map);
  // The assignment belongs to the group and outlasts the rejection of the group's items. It is
  // stored per revision, which is why revision 1 still has none.
  EXPECT_EQ(*map, (draft::TargetAssignmentMap{{"group:other", "tb1"}}));
  EXPECT_TRUE(draft::draft_target_assignments(env.path(), d.id, 1)->empty());
  EXPECT_EQ(env.one("SELECT from_state || '>' || to_state FROM agent_event WHERE event_type='DRAFT_REVISION'"), "1>2");
  EXPECT_EQ(err(env.patch(d.id, 1, json::array())),
            "REVISION_CONFLICT: 期望修订 1 但当前是 2;请刷新后重试");
  env.exec("UPDATE draft SET state='COMMITTED'");
  // The revision is right and the patch is empty, so the final state alone causes the refusal.
  EXPECT_EQ(err(env.patch(d.id, 2, json::array())), "DRAFT_COMMITTED: 草稿已终态");
}

TEST(AgentDraft, RevisionLimit) {
  DraftEnv env;
  const auto d = env.term_draft(1);
  // The revision is set directly in the database, which avoids 499 real patches just to reach the
  // limit.
  env.exec("UPDATE draft SET current_revision=500");
  // Revision 500 has no item rows of its own: the patch works on an empty list.
  EXPECT_EQ(err(env.patch(d.id, 500, json::array())), "DRAFT_LIMIT_EXCEEDED: 修订数 501 超上限 500");
  // From 499 the patch produces revision 500, which is still allowed. With the refusal of 501
  // above, this fixes the limit at exactly 500.
  env.exec("UPDATE draft SET current_revision=499");
  ASSERT_OK(env.patch(d.id, 499, json::array()));
  // An add_items of an artifact the draft already has ends in the no-op rule and still succeeds.
  const auto input = env.one("SELECT artifact_id FROM draft_artifact_input");
  auto noop = env.patch(d.id, 500, json::array({{{"op", "add_items"}, {"source_artifact_id", input}}}));
  ASSERT_OK(noop);
  // The outcome keeps revision 500 and counts no changes. As no new revision is needed, the limit
  // is not touched.
  EXPECT_EQ(*noop, (draft::PatchOutcome{500, 0}));
}

TEST(AgentDraft, AddItemsMergesCandidates) {
  DraftEnv env;
  const auto d = env.term_draft(2);
  const auto k0 = env.key(d.id, 0);
  // The first candidate is the pair that item 0 already holds, so it is folded into that item. The
  // second is new and names item 0 as the one it replaces.
  const json more = json::array({{{"sourceDisplay", "s0"}, {"target", "t0"}, {"freq", 3}, {"origins", {"agent_mined"}}},
                                 {{"sourceDisplay", "x"}, {"target", "y"}, {"supersedesCandidateId", k0}}});
  const auto art = env.artifact("candidates", more.dump());
  auto r = env.patch(d.id, 1, json::array({{{"op", "add_items"}, {"source_artifact_id", art}}}));
  ASSERT_OK(r);
  EXPECT_EQ(r->changes, 3u);  // one fold, one retired, one appended
  const auto items = env.items(d.id);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].lifecycle, "superseded");
  // Item 0 was folded before it was retired, so the superseded row still carries the frequency and
  // origin of the merged candidate.
  EXPECT_EQ(items[0].freq, 3u);
  EXPECT_THAT(items[0].origins, ::testing::ElementsAre("agent_mined"));
  EXPECT_EQ(items[2].supersedesCandidateId, k0);
  // The draft records each artifact it was fed from: the one at creation and the one merged here.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft_artifact_input"), 2);

  const auto rules = env.artifact("rule_candidates", DraftEnv::rules_payload({"x"}));
  EXPECT_EQ(err(env.patch(d.id, 2, json::array({{{"op", "add_items"}, {"source_artifact_id", rules}}}))),
            "WRONG_ARTIFACT_KIND: rule_candidates artifact 只能并入 rules 草稿,当前草稿是 terms");
  // The last argument marks the artifact as incomplete. Its list is empty, and even so it is
  // refused rather than treated as nothing to add.
  const auto partial = env.artifact("candidates", "[]", "c1", false);
  EXPECT_EQ(err(env.patch(d.id, 2, json::array({{{"op", "add_items"}, {"source_artifact_id", partial}}}))),
            "INPUT_INCOMPLETE: 输入 artifact 不完整,incomplete 不能并入草稿(I3)");
}

TEST(AgentDraft, TypedEditsAndLegacyFreeze) {
  DraftEnv env;
  const auto d = env.rules_draft({"保持术语一致"});
  const auto k = env.key(d.id, 0);
  // A label edit keeps the identity; a text edit re-keys and supersedes.
  auto r = env.patch(d.id, 1, json::array({{{"op", "edit_item"}, {"item_key", k}, {"rule_label", "L"}}}));
  ASSERT_OK(r);
  EXPECT_EQ(env.items(d.id).size(), 1u);
  // For a rule the common source field shows the label, so the label edit appears here while the
  // item count stays at one.
  EXPECT_EQ(env.items(d.id)[0].source, "L");
  // For a rule the common target field stands for the rule text. The edit therefore changes the
  // identity, and the new key is computed from an empty rule scope, the new text and the scope key
  // k1.
  r = env.patch(d.id, 2, json::array({{{"op", "edit_item"}, {"item_key", k}, {"target", "术语保持一致"}}}));
  ASSERT_OK(r);
  auto items = env.items(d.id);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].itemKey, agent::dataset_ingest::review_rule_identity_hash("", "术语保持一致", "k1"));
  EXPECT_EQ(items[1].supersedesCandidateId, k);
  const struct {
    json op;
    std::string want;
  } refusals[] = {
      {{{"op", "edit_item"}, {"item_key", items[1].itemKey}, {"rule_text", "\u3000 "}}, "PATCH_INVALID: rule_text 不能为空"},
      {{{"op", "edit_item"}, {"item_key", items[1].itemKey}, {"item_type", "correction_term"}},
       "PATCH_INVALID: 规则草稿不承载 correction_term(无改动对证据轴);译法修正请走错题集整理"},
      {{{"op", "edit_item"}, {"item_key", items[1].itemKey}, {"source", "a"}, {"rule_label", "b"}},
       "PATCH_INVALID: source 与 rule_label 同时给出且不一致,含义不明"},
      {{{"op", "set_kind"}, {"item_key", items[1].itemKey}, {"kind", "gloss"}},
       "PATCH_INVALID: 新制条目改类型请用 edit_item 的 item_type(会重算身份并要求重新裁决),set_kind 不适用"},
      {{{"op", "assign_target"}, {"selector", "everything"}},
       "PATCH_INVALID: 未知 selector 「everything」(仅 term_default | rules_default | {\"item\": <item_id>})"},
      {{{"op", "assign_target"}, {"selector", "rules_default"}, {"library_id", "nowhere"}},
       "LIBRARY_MISSING: 目标库 nowhere 不存在(请到资产页确认)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    // All the refusals are tried at revision 3. A case that was wrongly accepted would move the
    // draft on, and those after it would then fail with a conflict.
    EXPECT_EQ(err(env.patch(d.id, 3, json::array({c.op}))), c.want);
  }

  // A rules draft holding an item without its v2 body is of the old flow: frozen for edits.
  env.exec("UPDATE draft SET kind='rules' WHERE id='" + env.term_draft(1).id + "'");
  const auto legacy = env.one("SELECT id FROM draft WHERE kind='rules' AND id<>'" + d.id + "'");
  const auto lk = env.key(legacy, 0);
  // The first op would be allowed on its own, as the last line shows. Paired with a frozen
  // operation it is refused too, and the draft remains at revision 1, where the decision alone
  // then succeeds.
  EXPECT_EQ(err(env.patch(legacy, 1,
                          json::array({{{"op", "set_decision"}, {"item_key", lk}, {"decision", "accepted"}},
                                       {{"op", "assign_target"}, {"selector", "rules_default"}}}))),
            "LEGACY_DRAFT_FROZEN: 这是旧版流程留下的草稿,内容已冻结,「新版目标分配」不可用;您仍可继续裁决、"
            "选择目标库并写入。需要重新整理时,请让灵沃用新流程重新提炼");
  EXPECT_OK(env.patch(legacy, 1, json::array({{{"op", "set_decision"}, {"item_key", lk}, {"decision", "accepted"}}})));
}

TEST(AgentDraft, ProposalsAndTheirStates) {
  DraftEnv env;
  const auto d = env.term_draft(2);
  const auto k0 = env.key(d.id, 0);
  const std::string p = json{{"ops", {{{"op", "set_decision"}, {"item_key", k0}, {"decision", "accepted"}}}}}.dump();
  EXPECT_EQ(err(draft::draft_propose_patch(env.path(), "c1", d.id, 1, R"({"ops":[]})")), "PATCH_INVALID: 空补丁");
  EXPECT_EQ(err(draft::draft_propose_patch(env.path(), "c1", d.id, 0, p)),
            "PARAM_INVALID: expected_revision must be at least 1");
  auto a = draft::draft_propose_patch(env.path(), "c1", d.id, 1, p);
  // The leading spaces make a different text with the same meaning. Both proposals get one hash,
  // so it is taken over the parsed patch, and still both are stored and wait side by side.
  auto b = draft::draft_propose_patch(env.path(), "c1", d.id, 1, "  " + p);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ((*a)["ops"], 1);
  EXPECT_EQ(env.count("SELECT COUNT(DISTINCT patch_hash) FROM draft_patch_proposal"), 1);
  auto pending = draft::draft_pending_proposals(env.path(), "c1", d.id);
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 2u);
  // Both forms, keys ascending.
  EXPECT_EQ(a->dump(), R"({"currentRevision":1,"draftId":")" + d.id + R"(","expectedRevision":1,"note":")" +
                           std::string("提案已生成,等待用户在审核视图确认;未确认前草稿不变") + R"(","ok":true,"ops":1,)"
                           R"("proposalId":")" + (*a)["proposalId"].get<std::string>() + R"("})");
  const auto& first = (*pending)[0];
  // The patch travels as a string inside the JSON reply, so it has to be parsed a second time
  // before its members can be compared.
  EXPECT_EQ(json::parse(first["patch"].get<std::string>()), json::parse(p));
  EXPECT_EQ(first.dump(), R"({"createdAt":)" + std::to_string(first["createdAt"].get<std::int64_t>()) +
                              R"(,"expectedRevision":1,"patch":)" + first["patch"].dump() + R"(,"proposalId":")" +
                              (*a)["proposalId"].get<std::string>() + R"("})");

  const std::string ida = (*a)["proposalId"], idb = (*b)["proposalId"];
  auto applied = draft::draft_apply_proposal(env.path(), "c1", ida);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->revision, 2);
  // Both proposals were based on revision 1. Applying the first made revision 2, so the second can
  // no longer fit and has already expired.
  EXPECT_EQ(err(draft::draft_apply_proposal(env.path(), "c1", idb)), "PROPOSAL_EXPIRED");
  EXPECT_EQ(err(draft::draft_reject_proposal(env.path(), "c1", ida)), "PROPOSAL_NOT_PENDING");
  // The revision records that it came from a proposal which the user applied, which sets it apart
  // from a direct edit.
  EXPECT_EQ(env.one("SELECT origin FROM draft_revision WHERE revision=2"), "user_applied_proposal");
  EXPECT_EQ(err(draft::draft_propose_patch(env.path(), "c1", d.id, 1, p)),
            "REVISION_CONFLICT: expected=1 current=2 draft_id=" + d.id);

  // Stale: the draft moved on by another way.
  auto c = draft::draft_propose_patch(env.path(), "c1", d.id, 2, p);
  ASSERT_OK(c);
  const std::string idc = (*c)["proposalId"];
  // The revision is moved by hand, past the code that would expire waiting proposals. The proposal
  // is thus still pending when it is applied, and the comparison of revisions has to catch it.
  env.exec("UPDATE draft SET current_revision=3");
  EXPECT_THAT(err(draft::draft_apply_proposal(env.path(), "c1", idc)),
              StartsWith("PROPOSAL_STALE: 提案基于修订 2,草稿已是修订 3"));
  // The failed apply still has a lasting effect: the proposal is stored as expired, so it does not
  // stay in the pending list.
  EXPECT_EQ(env.one("SELECT state FROM draft_patch_proposal WHERE id='" + idc + "'"), "EXPIRED");
  EXPECT_EQ(err(draft::draft_apply_proposal(env.path(), "c2", ida)), "PROPOSAL_APPLIED");
}

TEST(AgentDraft, ValidationResult) {
  DraftEnv env;
  const auto d = env.term_draft(5);
  const auto k = [&](int i) { return env.key(d.id, i); };
  // Four items are decided. The edit of the fifth gives it a new target and so a new key, which
  // leaves a superseded row and an undecided successor.
  ASSERT_OK(env.patch(d.id, 1,
                      json::array({{{"op", "set_decision"}, {"item_key", k(0)}, {"decision", "accepted"}},
                                   {{"op", "set_decision"}, {"item_key", k(1)}, {"decision", "accepted"}},
                                   {{"op", "set_decision"}, {"item_key", k(2)}, {"decision", "accepted"}},
                                   {{"op", "set_decision"}, {"item_key", k(3)}, {"decision", "rejected"}},
                                   {{"op", "edit_item"}, {"item_key", k(4)}, {"target", "\u3000"}}})));
  auto v = draft::draft_validate(env.path(), "c1", d.id);
  ASSERT_OK(v);
  // The superseded row is not counted, so the total is 5 and not 6. The three unassigned are the
  // accepted items, since a rejected or pending one needs no library yet. One pending item is
  // enough to block the commit.
  EXPECT_EQ(v->dump(),
            R"({"accepted":3,"commitReady":false,"duplicateSource":0,"emptyTarget":0,"pending":1,"rejected":1,)"
            R"("revision":2,"total":5,"unassignedLibrary":3})");
  // The edited item has a new key, so it is read from the end of the list, where successors are
  // appended.
  const auto k4 = env.items(d.id).back().itemKey;
  ASSERT_OK(env.patch(d.id, 2,
                      json::array({{{"op", "set_decision"}, {"item_key", k4}, {"decision", "rejected"}},
                                   {{"op", "assign_library"}, {"library_id", "tb"}}})));
  v = draft::draft_validate(env.path(), "c1", d.id);
  ASSERT_OK(v);
  EXPECT_EQ(v->dump(),
            R"({"accepted":3,"commitReady":true,"duplicateSource":0,"emptyTarget":0,"pending":0,"rejected":2,)"
            R"("revision":3,"total":5,"unassignedLibrary":0})");
  // The stored hash is that of the very text returned, so the recorded validation can be matched
  // with the result the caller saw.
  EXPECT_EQ(env.one("SELECT result_hash FROM draft_validation WHERE revision=3"), base::sha256_hex(v->dump()));
}

// A termbase keeps one entry per source text, so two accepted targets of one source bound for one
// termbase are a duplicate even though their item keys differ; bound for two termbases they are not.
TEST(AgentDraft, ValidationCountsSourcesThatOneTermbaseWouldCollapse) {
  DraftEnv env;
  const json pairs = json::array({{{"sourceDisplay", "substrate"}, {"target", "衬底"}},
                                  {{"sourceDisplay", "substrate"}, {"target", "基底"}},
                                  {{"sourceDisplay", "wafer"}, {"target", "晶圆"}}});
  auto d = draft::draft_create(env.path(), "c1", "", "terms", env.artifact("candidates", pairs.dump()));
  ASSERT_OK(d);
  const auto k = [&](int i) { return env.key(d->id, i); };
  // If the keys were equal, the pair would be one item and the duplicate count below would prove
  // nothing.
  ASSERT_NE(k(0), k(1));
  // An assignment without a group or an item key is the default for the whole draft, so all three
  // items are bound for tb.
  json ops = json::array({{{"op", "assign_library"}, {"library_id", "tb"}}});
  for (int i = 0; i < 3; ++i) ops.push_back({{"op", "set_decision"}, {"item_key", k(i)}, {"decision", "accepted"}});
  ASSERT_OK(env.patch(d->id, 1, ops));
  auto v = draft::draft_validate(env.path(), "c1", d->id);
  ASSERT_OK(v);
  // Two accepted entries share "substrate" in one library, which counts as 1 duplicate. The other
  // source stands alone.
  EXPECT_EQ((*v)["duplicateSource"], 1);
  EXPECT_EQ((*v)["accepted"], 3);

  // An assignment for a single item takes precedence over the draft's default, so the two targets
  // now go to different libraries.
  ASSERT_OK(env.patch(d->id, 2, json::array({{{"op", "assign_library"}, {"item_key", k(1)}, {"library_id", "tb2"}}})));
  v = draft::draft_validate(env.path(), "c1", d->id);
  ASSERT_OK(v);
  EXPECT_EQ((*v)["duplicateSource"], 0);

  // Leaving out the library id removes the item's own assignment, and k1 falls back to tb. The
  // other target is rejected in the same patch, so one accepted entry remains and there is no
  // duplicate.
  ASSERT_OK(env.patch(d->id, 3, json::array({{{"op", "assign_library"}, {"item_key", k(1)}},
                                             {{"op", "set_decision"}, {"item_key", k(0)}, {"decision", "rejected"}}})));
  v = draft::draft_validate(env.path(), "c1", d->id);
  ASSERT_OK(v);
  EXPECT_EQ((*v)["duplicateSource"], 0);
}

TEST(AgentDraft, ValidationResolvesTypedItemsAsTheCommitDoes) {
  DraftEnv env;
  const auto d = env.rules_draft({"a", "b"});
  ASSERT_OK(env.patch(d.id, 1,
                      json::array({{{"op", "set_decision"}, {"item_key", env.key(d.id, 0)}, {"decision", "accepted"}},
                                   {{"op", "set_decision"}, {"item_key", env.key(d.id, 1)}, {"decision", "rejected"}},
                                   {{"op", "assign_library"}, {"group", "review_rule"}, {"library_id", "rl"}}})));
  // A group entry would serve a term item; the commit of a review rule looks for the rules
  // default, so the item is still unassigned.
  auto v = draft::draft_validate(env.path(), "c1", d.id);
  ASSERT_OK(v);
  EXPECT_EQ((*v)["unassignedLibrary"], 1);
  EXPECT_EQ((*v)["commitReady"], false);
  // The group name "__rules__" is the entry that review rules look up as their default. Once it is
  // set, the accepted rule has a library, and the draft can be committed with its other rule
  // rejected.
  ASSERT_OK(env.patch(d.id, 2, json::array({{{"op", "assign_library"}, {"group", "__rules__"}, {"library_id", "rl"}}})));
  v = draft::draft_validate(env.path(), "c1", d.id);
  ASSERT_OK(v);
  EXPECT_EQ((*v)["unassignedLibrary"], 0);
  EXPECT_EQ((*v)["commitReady"], true);
}

TEST(AgentDraft, Summaries) {
  DraftEnv env;
  const auto d = env.term_draft(3);
  ASSERT_OK(env.patch(d.id, 1, json::array({{{"op", "set_decision"}, {"item_key", env.key(d.id, 0)},
                                             {"decision", "accepted"}}})));
  ASSERT_OK(draft::draft_propose_patch(env.path(), "c1", d.id, 2, R"({"ops":[{"op":"drop_group","group":"x"}]})"));
  auto list = draft::draft_list_summaries(env.path(), "c1");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  const auto j = json::parse(draft::draft_summary_to_json((*list)[0]));
  // The progress counts decisions out of all items, here 1 of 3. The proposal made at revision 2
  // is counted separately and does not affect it.
  EXPECT_EQ(j["progressDecided"], 1);
  EXPECT_EQ(j["progressTotal"], 3);
  EXPECT_EQ(j["pendingProposalCount"], 1);
  // The two missing values take different forms: part-way counts are left out, while the segment
  // id is present as null.
  EXPECT_FALSE(j.contains("partialN"));
  EXPECT_TRUE(j["segmentId"].is_null());
}

// The list row and the header, byte for byte: members in their places, absent texts null, the
// part-way counts only for a part-way commit; a text that is not UTF-8 fails the reply.
TEST(AgentDraft, SummaryAndHeaderForms) {
  draft::DraftSummary s;
  s.draft = draft::DraftRecord{"d1", "c1", std::nullopt, "terms", "PARTIAL", 5, 3, "a1"};
  s.progress_decided = 1;
  s.progress_total = 4;
  s.pending_proposal_count = 2;
  s.updated_at = 9;
  // The state is already PARTIAL, yet no counts appear, because they depend on the partial member
  // being set and not on the state's text.
  EXPECT_EQ(draft::draft_summary_to_json(s),
            R"({"draftId":"d1","conversationId":"c1","segmentId":null,"kind":"terms","state":"PARTIAL","createdAt":5,)"
            R"("currentRevision":3,"sourceArtifactId":"a1","progressDecided":1,"progressTotal":4,)"
            R"("pendingProposalCount":2,"updatedAt":9})");
  s.partial = std::make_pair(std::uint64_t{1}, std::uint64_t{2});
  s.draft.segment_id = "s";
  EXPECT_EQ(draft::draft_summary_to_json(s),
            R"({"draftId":"d1","conversationId":"c1","segmentId":"s","kind":"terms","state":"PARTIAL","createdAt":5,)"
            R"("currentRevision":3,"sourceArtifactId":"a1","progressDecided":1,"progressTotal":4,"partialN":1,)"
            R"("partialM":2,"pendingProposalCount":2,"updatedAt":9})");
  // The header is a shorter form of the same record. It leaves out the segment id even though one
  // is set at this point.
  EXPECT_EQ(draft::draft_header_to_json(s.draft),
            R"({"draftId":"d1","conversationId":"c1","kind":"terms","state":"PARTIAL","currentRevision":3})");
  s.draft.kind = "terms\xFF";
  EXPECT_ANY_THROW(draft::draft_header_to_json(s.draft));
  EXPECT_ANY_THROW(draft::draft_summary_to_json(s));
}

}  // namespace
}  // namespace linvo::app::testing
