// The item verification ledger: write checks, canonical evidence, badges, reasons, chains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

#include "desktop/src/agent/draft/hashes.hpp"
#include "desktop/src/agent/store/verifications.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
using store::VerificationBadge;
using store::VerificationEvidence;

// These tests record verification rows for draft items and check what is accepted, how evidence is
// put in canonical form, and which badge and reason each item gets back. A badge depends on the
// recorded rows, on the hash of the item's present content, and on the chain of items it
// supersedes. The small builders below make valid values by default, so a case spells out only
// what it changes. The last test compares the indexed chain search with a simple one kept here as
// the reference, over a long generated list.
const std::string kSeg(64, 'a');

// Evidence with handle, offset and segment hash all present, which is what a supported outcome
// demands of every entry.
VerificationEvidence full(const std::string& artifact, std::uint64_t pos) { return {artifact, pos, "h", 10, kSeg}; }

// The parameters take the evidence before the reason, while the record is filled with the reason
// first. The defaults suit a supported L1 row; callers that need another item overwrite the key
// and content hash afterwards.
store::DraftItemVerification verification(std::string level, std::string outcome,
                                          std::string authority = "linvo_computed",
                                          std::vector<VerificationEvidence> ev = {full("a", 1)},
                                          std::optional<std::string> reason = std::nullopt) {
  return {"d", "k", "hash", std::move(level), std::move(outcome), std::move(authority), std::move(reason), std::move(ev)};
}

// The target is fixed, so two items without v2 differ in content only through their source. With
// v2 set, the content hash is taken from that payload instead, as the rule item below shows.
agent::records::DraftItem item(const std::string& key, const std::string& source = "s",
                      std::optional<std::string> supersedes = std::nullopt, bool v2 = false) {
  agent::records::DraftItem i;
  i.itemKey = key;
  i.source = source;
  i.target = "t";
  i.supersedesCandidateId = std::move(supersedes);
  if (v2) i.v2 = nlohmann::ordered_json{{"item_type", "review_rule"}, {"scope_key", "s"}};
  return i;
}

TEST(AgentStoreVerifications, WriteChecks) {
  const std::string p = "VERIFICATION_WRITE_INVALID: ";
  struct Case {
    std::string name;
    store::DraftItemVerification v;
    std::string want;  // "" accepted
  };
  // An evidence key is the pair of artifact and position. Two entries with the same key are
  // refused when another field differs, as handle h against other, but an exact repeat is
  // accepted. For supported, one incomplete entry is enough to refuse the whole set: (b,2) is
  // complete, (a,7) lacks its offset, and the error names (a,7).
  const std::vector<Case> cases = {
      {"supported L1", verification("L1", "supported"), ""},
      {"lower-case level", verification("l1", "supported"), p + "未知 level l1"},
      {"attested level", verification("attested", "partial"), p + "未知 level attested"},
      {"outcome", verification("L2", "maybe"), p + "未知 outcome maybe"},
      {"authority", verification("L2", "partial", "me"), p + "未知 authority me"},
      {"reason", verification("L2", "partial", "linvo_computed", {}, "WHY"), p + "未知 reason WHY"},
      {"supported L2", verification("L2", "supported"), p + "supported 仅 L1+linvo_computed 可写(§5.6 绿牌上限)"},
      {"supported attested", verification("L1", "supported", "agent_attested"),
       p + "supported 仅 L1+linvo_computed 可写(§5.6 绿牌上限)"},
      {"located L1", verification("L1", "located_canonical"), p + "located_canonical 不属 L1 词汇(§5.6 状态载体)"},
      {"located L2", verification("L2", "located_canonical"), ""},
      {"same key twice", verification("L1", "supported", "linvo_computed", {full("a", 1), {"a", 1, "other", 10, kSeg}}),
       p + "证据键 (a,1) 重复且层字段互斥"},
      {"duplicate entry", verification("L1", "supported", "linvo_computed", {full("a", 1), full("a", 1)}), ""},
      {"empty artifact", verification("L2", "partial", "linvo_computed", {{"", 1, {}, {}, {}}}),
       p + "corpus_artifact_id 为空"},
      {"upper hex", verification("L2", "partial", "linvo_computed", {{"a", 1, {}, {}, std::string(64, 'A')}}),
       p + "segment_hash 非 64 位小写 hex"},
      {"63 hex", verification("L2", "partial", "linvo_computed", {{"a", 1, {}, {}, std::string(63, 'a')}}),
       p + "segment_hash 非 64 位小写 hex"},
      {"absent hash partial", verification("L2", "partial", "linvo_computed", {{"a", 1, {}, {}, {}}}), ""},
      {"supported no evidence", verification("L1", "supported", "linvo_computed", {}),
       p + "supported 需非空证据集合(聚合量词)"},
      {"supported incomplete", verification("L1", "supported", "linvo_computed", {full("b", 2), {"a", 7, "h", {}, kSeg}}),
       p + "supported 证据 (a,7) 缺 handle/offset/段哈希(缺一恒非绿)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the row count below at exactly 1 or 0, whatever the earlier
    // cases wrote.
    StoreEnv env;
    auto r = store::item_verification_record(env.conn(), c.v);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.want);
    // A refused record must leave no row behind, not just return an error.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft_item_verification"), c.want.empty() ? 1 : 0);
  }
}

TEST(AgentStoreVerifications, CanonicalEvidenceAndResultHash) {
  StoreEnv env;
  // The stored order is by artifact and then by position as a number: a 9, a 10, b 2. Compared as
  // text, 10 would come before 9, so these positions tell the two orders apart.
  const std::vector<VerificationEvidence> set = {full("b", 2), {"a", 9, std::nullopt, std::nullopt, std::nullopt},
                                                 full("a", 10)};
  auto reversed = set;
  std::reverse(reversed.begin(), reversed.end());
  auto a = store::item_verification_record(env.conn(), verification("L2", "partial", "linvo_computed", set));
  auto b = store::item_verification_record(env.conn(), verification("L2", "partial", "linvo_computed", reversed));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_THAT(env.rows("SELECT seq || '|' || corpus_artifact_id || '|' || pos || '|' || COALESCE(handle, '-') FROM "
                       "draft_item_verification_evidence WHERE verification_id = " + std::to_string(*a) + " ORDER BY seq"),
              ::testing::ElementsAre("0|a|9|-", "1|a|10|h", "2|b|2|h"));
  // Both rows hold the same set, given in opposite orders, so they must share one result hash.
  EXPECT_EQ(env.count("SELECT COUNT(DISTINCT result_hash) FROM draft_item_verification"), 1);
  // The worked example: no evidence, a reason, the text ending in the separator.
  ASSERT_OK(store::item_verification_record(
      env.conn(), verification("L1", "partial", "linvo_computed", {}, "RAW_SEGMENT_NOT_FOUND")));
  // Level, outcome, authority and reason are joined by the separator and hashed. With no evidence
  // to follow, the text still ends in a separator. The reason is then appended in clear after the
  // digest, so it can be read back from the stored value.
  EXPECT_EQ(env.one("SELECT result_hash FROM draft_item_verification ORDER BY id DESC LIMIT 1"),
            base::sha256_hex("L1\x1fpartial\x1flinvo_computed\x1fRAW_SEGMENT_NOT_FOUND\x1f") +
                "\x1fRAW_SEGMENT_NOT_FOUND");
  // An absent field stays as an empty slot between separators, so a missing handle cannot be
  // confused with a missing offset. The literal is split because a hex escape in C++ takes every
  // hex digit that follows, and \x1f5 would be read as one character.
  EXPECT_EQ(store::verification_evidence_keys_build({{"a", 3, std::nullopt, 5, std::nullopt}}),
            std::vector<std::string>{"a\x1f" "3\x1f\x1f" "5\x1f"});
}

TEST(AgentStoreVerifications, BadgesAndReasons) {
  StoreEnv env;
  auto& c = env.conn();
  const auto term = item("term");
  const auto rule = item("rule", "r", std::nullopt, true);
  const auto attested = item("att");
  // Its row is recorded below for the content with source s, so the hash no longer matches this
  // item and the badge becomes Recheck.
  const auto edited = item("edited", "new source");
  // It has no row of its own. Its Recheck comes through the chain, from the rows of term, which it
  // supersedes.
  const auto successor = item("succ", "s", "term");
  const auto fresh = item("fresh");
  const auto h = [](const agent::records::DraftItem& i) { return store::draft_item_v1_content_hash(i.source, i.target, i.note); };
  // Evidence is attached only to supported outcomes, since a supported row without any is refused.
  auto rec = [&](const agent::records::DraftItem& i, std::string hash, std::string level, std::string outcome,
                 std::optional<std::string> reason = std::nullopt) {
    auto v = verification(level, outcome, "linvo_computed", outcome == "supported" ? std::vector{full("a", 1)}
                                                                                   : std::vector<VerificationEvidence>{},
                          reason);
    v.item_key = i.itemKey;
    v.item_content_hash = std::move(hash);
    ASSERT_OK(store::item_verification_record(c, v));
  };
  // The L1 support outlasts the later partial rows, so the badge stays Supported. The order of the
  // rows matters for the reason: the fourth has none, so the answer comes from the third and not
  // from the L2 row before it.
  rec(term, h(term), "L1", "supported");
  rec(term, h(term), "L2", "partial", "ORIGINAL_TEXT_UNAVAILABLE");
  rec(term, h(term), "L3", "partial", "RAW_SEGMENT_NOT_FOUND");
  rec(term, h(term), "L2", "partial");
  // An item with a v2 payload is matched by its v2 hash. Recording the v1 hash here would make the
  // row look like one for older content.
  auto rule_hash = *agent::draft::draft_item_v2_content_hash(*rule.v2);
  rec(rule, rule_hash, "L2", "partial");
  ASSERT_OK(store::item_verification_attest(c, "d", "att", h(attested), {"Supported", "m", "1", "x"}));
  rec(edited, h(item("edited")), "L2", "partial");
  const std::vector<agent::records::DraftItem> items = {term, rule, attested, edited, successor, fresh};
  auto badges = store::item_verification_list(c, "d", items);
  ASSERT_OK(badges);
  EXPECT_THAT(*badges, ::testing::ElementsAre(VerificationBadge::Supported, VerificationBadge::Unsupported,
                                              VerificationBadge::Attested, VerificationBadge::Recheck,
                                              VerificationBadge::Recheck, VerificationBadge::None));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].itemKey);
    // The single lookup is handed its chain by the caller, while the list call works from the
    // items alone; both must reach the same badge.
    auto one = store::item_verification_lookup(c, "d", items[i], store::item_supersession_chain(items, items[i]));
    ASSERT_OK(one);
    EXPECT_EQ(*one, (*badges)[i]);
  }
  // The attestation claimed Supported, yet the row stores unsupported, and the item shows Attested
  // instead of the supported badge.
  EXPECT_EQ(env.one("SELECT outcome FROM draft_item_verification WHERE authority = 'agent_attested'"), "unsupported");
  auto reasons = store::item_verification_results(c, "d", items);
  ASSERT_OK(reasons);
  EXPECT_EQ((*reasons)[0], "RAW_SEGMENT_NOT_FOUND");  // the newest row with a reason
  EXPECT_EQ((*reasons)[1], std::nullopt);
  // The badge text is a JSON string, so the quotes are part of the value.
  EXPECT_EQ(store::verification_badge_text(VerificationBadge::Recheck), "\"recheck\"");
  EXPECT_THAT(*store::item_verification_list(c, "d", {}), ::testing::IsEmpty());
  // One item with an unknown type makes the whole list call fail; no badges are returned for the
  // others.
  auto bad = item("bad");
  bad.v2 = nlohmann::ordered_json{{"item_type", "mystery"}, {"scope_key", "s"}};
  EXPECT_EQ(err(store::item_verification_list(c, "d", {bad})), "PAYLOAD_INVALID: 未知 item_type mystery");
}

TEST(AgentStoreVerifications, SupersessionChains) {
  const std::vector<agent::records::DraftItem> items = {item("a", "s", "b"), item("b", "s", "c"), item("c", "s", "a"),
                                               item("d", "s", "outside")};
  // The links run a, b, c and back to a. The walk stops at the first key it has already seen, so
  // each key appears once.
  EXPECT_THAT(store::item_supersession_chain(items, items[0]), ::testing::ElementsAre("a", "b", "c"));
  // A superseded key that the list does not hold ends the chain and is left out of it.
  EXPECT_THAT(store::item_supersession_chain(items, items[3]), ::testing::ElementsAre("d"));
  EXPECT_THAT(store::item_supersession_chain({}, item("x", "s", "y")), ::testing::ElementsAre("x"));
}

// The chains as they were found before the list was indexed once: the map built anew per item.
std::vector<std::string> chain_per_item(const std::vector<agent::records::DraftItem>& items,
                                        const agent::records::DraftItem& item) {
  std::unordered_map<std::string, const std::optional<std::string>*> next;
  // emplace keeps the first entry for a key, so a later item with the same key does not replace
  // the link. The walk starts from the key, so that later item also follows the first holder's
  // link.
  for (const auto& i : items) next.emplace(i.itemKey, &i.supersedesCandidateId);
  std::vector<std::string> chain;
  std::unordered_set<std::string> seen;
  std::string k = item.itemKey;
  for (;;) {
    if (!seen.insert(k).second) break;
    chain.push_back(k);
    auto it = next.find(k);
    if (it == next.end() || !*it->second) break;
    const std::string& sup = **it->second;
    // The link is tested before the key moves on, so a key missing from the list does not enter
    // the chain.
    if (!next.count(sup)) break;
    k = sup;
  }
  return chain;
}

// A long list with chains, loops, keys seen twice and links out of the list: the one index gives
// each item the chain and the badge that one map per item gave.
TEST(AgentStoreVerifications, OneIndexGivesTheChainsAndBadgesOfOneMapPerItem) {
  StoreEnv env;
  auto& c = env.conn();
  std::vector<agent::records::DraftItem> items;
  // A fixed seed and unsigned arithmetic, which wraps in a defined way, give the same list on
  // every run.
  std::uint32_t x = 12345;
  const auto next = [&] { x = x * 1103515245u + 12345u; return (x >> 8) % 1000; };
  // Item 49 takes the key k42, so k42 occurs twice and no item holds k49. A generated link to k49
  // therefore leaves the list even though its number is in range.
  for (int i = 0; i < 600; ++i) {
    const auto r = next();
    std::optional<std::string> sup;
    if (r < 300) sup = "k" + std::to_string(next() % 600);        // inside the list, loops included
    else if (r < 350) sup = "outside" + std::to_string(r);         // a key the list does not hold
    // Every 50th key is seen again, the later item with a link of its own.
    items.push_back(item(i % 50 == 49 ? "k" + std::to_string(i - 7) : "k" + std::to_string(i), "s" + std::to_string(i), sup));
  }
  // Rows go to items 0, 37, 74 and so on up to 592. None of these indexes is one with a repeated
  // key, so items[i] really has the key k followed by i. Even indexes get the present content hash
  // and odd ones an older one, so both direct matches and rechecks occur.
  for (int i = 0; i < 600; i += 37) {
    auto v = verification("L2", "partial");
    v.item_key = "k" + std::to_string(i);
    v.item_content_hash = i % 2 ? "an older content" : store::draft_item_v1_content_hash(items[i].source, items[i].target, items[i].note);
    ASSERT_OK(store::item_verification_record(c, v));
  }
  const store::SupersessionIndex index(items);
  auto badges = store::item_verification_list(c, "d", items);
  ASSERT_OK(badges);
  std::size_t recheck = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const auto want = chain_per_item(items, items[i]);
    EXPECT_EQ(index.chain(items[i]), want);
    EXPECT_EQ(store::item_supersession_chain(items, items[i]), want);
    // The lookup gets the reference chain, not the index's own, so a mistake in the index cannot
    // hide by appearing on both sides of the badge comparison.
    auto one = store::item_verification_lookup(c, "d", items[i], want);
    ASSERT_OK(one);
    EXPECT_EQ((*badges)[i], *one);
    if (*one == VerificationBadge::Recheck) ++recheck;
  }
  EXPECT_GT(recheck, 0u);  // the cases reach the chains, not only the items' own rows
}

}  // namespace
}  // namespace linvo::app::testing
