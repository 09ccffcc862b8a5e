#pragma once
// What of a draft revision goes into its commit plans, and how each chosen item becomes a plan
// item. The selections keep references to the given items in their order and never copy or change
// one; the builders give one plan item per item, in order. Every comparison is of whole texts,
// byte for byte: "Accepted", " accepted" or "ACTIVE" do not match.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::store {

// decision "accepted" and lifecycle "active".
std::vector<const records::DraftItem*> commit_plan_select_accepted_active_items(const std::vector<records::DraftItem>& items);
// kind "review_only", "term_forbidden" or "forbidden_only".
std::vector<const records::DraftItem*> commit_plan_select_rule_kind_items(const std::vector<const records::DraftItem*>& items);
// kind "term_forbidden" with a source that is not blank once Unicode White_Space is trimmed.
std::vector<const records::DraftItem*> commit_plan_select_term_forbidden_items(const std::vector<const records::DraftItem*>& items);

// The items of one group; `state_token` is the library's pinned state. asset_kind "term".
std::vector<CommitPlanItem> commit_plan_term_items(const std::vector<const records::DraftItem*>& items,
                                                   std::string_view library_id, std::string_view state_token);
// asset_kind "review_only" for kind "review_only", "forbidden" for every other kind.
std::vector<CommitPlanItem> commit_plan_rule_items(const std::vector<const records::DraftItem*>& items,
                                                   std::string_view library_id, std::string_view state_token);
// The same, over what commit_plan_select_rule_kind_items chose.
std::vector<CommitPlanItem> commit_plan_rule_items_of_selection(const std::vector<const records::DraftItem*>& selection,
                                                                std::string_view library_id,
                                                                std::string_view state_token);
// Each item with the asset kind given beside it.
std::vector<CommitPlanItem> commit_plan_items_with_kinds(
    const std::vector<std::pair<const records::DraftItem*, std::string>>& items, std::string_view library_id,
    std::string_view state_token);

}  // namespace linvo::app::agent::store
