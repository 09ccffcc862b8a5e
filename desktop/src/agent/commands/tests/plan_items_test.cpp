/*
 * Tests the steps that turn draft items into commit plan items. Selections first narrow a list by
 * decision, lifecycle, kind and source, passing on pointers to the caller's items; builders then
 * turn the selected items into plan rows with a content hash, a target library, an asset kind and
 * an expected revision. The comparisons are on whole texts, so case and stray spaces decide
 * whether an item is selected.
 */
#include "desktop/src/agent/store/plan_items.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"

namespace linvo::app::testing {
namespace {

namespace st = agent::store;
using agent::records::DraftItem;

// Leaves note unset and fixes the target at "t", so that a test can write out the hashed text by
// hand.
DraftItem item(std::string key, std::string decision, std::string lifecycle, std::string kind = "",
               std::string source = "s") {
  DraftItem i;
  i.itemKey = std::move(key);
  i.source = std::move(source);
  i.target = "t";
  i.decision = std::move(decision);
  i.lifecycle = std::move(lifecycle);
  i.kind = std::move(kind);
  return i;
}

// Reduces a selection to its keys, so one comparison covers both membership and order.
std::vector<std::string> keys(const std::vector<const DraftItem*>& v) {
  std::vector<std::string> out;
  for (const auto* i : v) out.push_back(i->itemKey);
  return out;
}

TEST(PlanItems, AcceptedActiveSelectionComparesWholeTexts) {
  const std::vector<DraftItem> items = {
      item("a", "accepted", "active"),   item("b", "Accepted", "active"), item("c", " accepted", "active"),
      item("d", "accepted", "Active"),   item("e", "accepted", "superseded"), item("f", "pending", "active"),
      item("g", "accepted", "active "),  item("h", "accepted", "active"),
  };
  // The result points into items, which must stay alive and unmoved while chosen is in use.
  const auto chosen = st::commit_plan_select_accepted_active_items(items);
  EXPECT_EQ(keys(chosen), (std::vector<std::string>{"a", "h"}));
  EXPECT_EQ(chosen[0], &items[0]);  // references, not copies
  EXPECT_TRUE(st::commit_plan_select_accepted_active_items({}).empty());
  EXPECT_TRUE(st::commit_plan_term_items({}, "lib", "1").empty());
}

TEST(PlanItems, RuleKindAndTermForbiddenSelections) {
  struct Case {
    std::string kind, source;
    bool rule, term;
  };
  // The rule selection looks at the kind alone. The term selection also needs a source with at
  // least one character that is not white space, so a blank source gives rule true and term false.
  const std::vector<Case> cases = {
      {"review_only", "x", true, false},
      {"forbidden_only", "x", true, false},
      {"term_forbidden", "x", true, true},
      {"term_forbidden", "   ", true, false},
      {"term_forbidden", "\xE3\x80\x80\xE3\x80\x80", true, false},   // U+3000
      {"term_forbidden", "\xC2\xA0\t\xE2\x80\xA8", true, false},     // U+00A0, tab, U+2028
      {"term_forbidden", "\xE2\x80\x8B", true, true},                // U+200B is not white space
      {"term_forbidden", " x ", true, true},
      {"Term_forbidden", "x", false, false},
      {"gloss", "x", false, false},
      {"", "x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "|" + c.source);
    const DraftItem i = item("k", "accepted", "active", c.kind, c.source);
    const std::vector<const DraftItem*> one{&i};
    EXPECT_EQ(st::commit_plan_select_rule_kind_items(one).size(), c.rule ? 1u : 0u);
    EXPECT_EQ(st::commit_plan_select_term_forbidden_items(one).size(), c.term ? 1u : 0u);
  }
}

TEST(PlanItems, BuildersSetHashTargetKindAndToken) {
  DraftItem a = item("a", "accepted", "active", "review_only");
  DraftItem b = item("b", "accepted", "active", "forbidden_only");
  DraftItem c = item("c", "accepted", "active", "term_forbidden");
  b.source = a.source;  // the same three texts under another key: the same hash, both kept
  a.note = "";
  b.note = "";
  const std::vector<const DraftItem*> all{&a, &b, &c};

  const auto rules = st::commit_plan_rule_items(all, "rl", "7");
  ASSERT_EQ(rules.size(), 3u);
  // The hash covers source, target and note joined by the byte 0x1F: "s", "t" and an empty note
  // give "s\x1ft\x1f", with the separator kept at the end. The item key is not part of it. In such
  // a literal the character after \x1f must not be a hex digit, or the escape would swallow it.
  EXPECT_EQ(rules[0], (st::CommitPlanItem{"a", base::sha256_hex("s\x1ft\x1f"), "rl", "review_only", "7"}));
  // review_only keeps its name as asset kind, while forbidden_only and term_forbidden both become
  // "forbidden".
  EXPECT_EQ(rules[1].asset_kind, "forbidden");
  EXPECT_EQ(rules[2].asset_kind, "forbidden");
  EXPECT_EQ(rules[0].content_hash, rules[1].content_hash);
  EXPECT_EQ(st::commit_plan_rule_items_of_selection(all, "rl", "7"), rules);

  const auto terms = st::commit_plan_term_items(all, "tb", "digest");
  for (const auto& t : terms) {
    EXPECT_EQ(t.asset_kind, "term");
    EXPECT_EQ(t.target_library_id, "tb");
    EXPECT_EQ(t.expected_revision, "digest");
  }
  c.note = "n";
  // Here the caller names the asset kind of each item and it is taken as given: c is a
  // term_forbidden item yet comes out as "custom". The order of the pairs is kept.
  const auto kinds = st::commit_plan_items_with_kinds({{&c, "custom"}, {&a, "term"}}, "x", "1");
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].item_key, "c");
  EXPECT_EQ(kinds[0].asset_kind, "custom");
  EXPECT_EQ(kinds[0].content_hash, base::sha256_hex("s\x1ft\x1fn"));
  EXPECT_EQ(kinds[1].asset_kind, "term");
}

}  // namespace
}  // namespace linvo::app::testing
