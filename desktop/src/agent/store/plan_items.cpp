/*
 * Picks the items of a draft revision that may be committed and turns them into plan items. The
 * accepted and active selection comes first, and the two kind selections narrow its result; both
 * can pick the same item, which then appears in two plans. The builders share plan_item and differ
 * only in the asset kind they hand it.
 */
#include "desktop/src/agent/store/plan_items.hpp"

#include "base/unicode.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::store {

namespace {

// The content hash covers source, target and note, so items differing only in kind share it and
// are told apart by item_key and asset_kind. The initialiser is positional and must follow the
// member order of CommitPlanItem.
CommitPlanItem plan_item(const records::DraftItem& item, std::string_view library_id, std::string_view state_token,
                         std::string asset_kind) {
  return CommitPlanItem{item.itemKey, draft_item_v1_content_hash(item.source, item.target, item.note),
                        std::string(library_id), std::move(asset_kind), std::string(state_token)};
}

bool rule_kind(std::string_view kind) {
  return kind == "review_only" || kind == "term_forbidden" || kind == "forbidden_only";
}

}  // namespace

// The result points into the given vector, which must outlive it and must not grow or be
// reassigned while the pointers are in use.
std::vector<const records::DraftItem*> commit_plan_select_accepted_active_items(const std::vector<records::DraftItem>& items) {
  std::vector<const records::DraftItem*> out;
  for (const auto& i : items)
    if (i.decision == "accepted" && i.lifecycle == "active") out.push_back(&i);
  return out;
}

std::vector<const records::DraftItem*> commit_plan_select_rule_kind_items(const std::vector<const records::DraftItem*>& items) {
  std::vector<const records::DraftItem*> out;
  for (const auto* i : items)
    if (rule_kind(i->kind)) out.push_back(i);
  return out;
}

// A "term_forbidden" item dropped here for its blank source still passes
// commit_plan_select_rule_kind_items, so it can reach a rule plan without a term plan.
std::vector<const records::DraftItem*> commit_plan_select_term_forbidden_items(const std::vector<const records::DraftItem*>& items) {
  std::vector<const records::DraftItem*> out;
  for (const auto* i : items)
    if (i->kind == "term_forbidden" && !base::unicode_trim(i->source).empty()) out.push_back(i);
  return out;
}

std::vector<CommitPlanItem> commit_plan_term_items(const std::vector<const records::DraftItem*>& items,
                                                   std::string_view library_id, std::string_view state_token) {
  std::vector<CommitPlanItem> out;
  out.reserve(items.size());
  for (const auto* i : items) out.push_back(plan_item(*i, library_id, state_token, "term"));
  return out;
}

std::vector<CommitPlanItem> commit_plan_rule_items(const std::vector<const records::DraftItem*>& items,
                                                   std::string_view library_id, std::string_view state_token) {
  std::vector<CommitPlanItem> out;
  out.reserve(items.size());
  for (const auto* i : items)
    out.push_back(plan_item(*i, library_id, state_token, i->kind == "review_only" ? "review_only" : "forbidden"));
  return out;
}

std::vector<CommitPlanItem> commit_plan_rule_items_of_selection(const std::vector<const records::DraftItem*>& selection,
                                                                std::string_view library_id,
                                                                std::string_view state_token) {
  return commit_plan_rule_items(selection, library_id, state_token);
}

// The asset kind is taken as given and not checked against the item's own kind.
std::vector<CommitPlanItem> commit_plan_items_with_kinds(
    const std::vector<std::pair<const records::DraftItem*, std::string>>& items, std::string_view library_id,
    std::string_view state_token) {
  std::vector<CommitPlanItem> out;
  out.reserve(items.size());
  for (const auto& [i, kind] : items) out.push_back(plan_item(*i, library_id, state_token, kind));
  return out;
}

}  // namespace linvo::app::agent::store
