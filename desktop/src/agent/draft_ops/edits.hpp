#pragma once
// Item edits on the working item list of one patch: term items change in place (re-keyed when
// their key is a candidate id), typed items are re-keyed through their identity hash and a
// changed identity appends a new item that supersedes the old one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/records/patch.hpp"

namespace linvo::app::agent::draft {

using OptText = std::optional<std::string>;

base::Result<void> draft_term_item_edit(std::vector<records::DraftItem>& items, std::string_view key, const OptText& source,
                                        const OptText& target, const OptText& note, std::uint64_t& changes);
base::Result<void> draft_patch_apply_items(std::vector<records::DraftItem>& items, std::string_view draft_kind,
                                           const records::EditItemOp& op, std::uint64_t& changes);
base::Result<std::string> draft_item_v2_identity_hash(std::string_view type, const OptText& operation,
                                                      const OptText& old_text, const OptText& new_text,
                                                      const OptText& term, const OptText& rule_scope,
                                                      const OptText& rule_text, std::string_view scope_key);
// Rewrites source, target, kind and group from the v2 body.
void draft_item_v2_refresh_mirror(records::DraftItem& item, const records::DraftItemV2& v2);

}  // namespace linvo::app::agent::draft
