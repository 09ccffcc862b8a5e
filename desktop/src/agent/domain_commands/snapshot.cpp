#include "desktop/src/agent/domain_commands/snapshot.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

namespace {

std::uint64_t page_size_of(const std::optional<std::uint64_t>& requested) {
  if (!requested) return kSnapshotDefaultPageSize;
  if (*requested == 0) return 1;
  return std::min(*requested, kSnapshotMaxPageSize);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string badge_text(store::VerificationBadge b) {
  auto quoted = store::verification_badge_text(b);  // a JSON string value
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') return quoted.substr(1, quoted.size() - 2);
  return quoted;
}

void add_v2_members(json& row, const records::DraftItemV2& v2, std::string_view item_key,
                    const draft::TargetAssignmentMap& targets) {
  row["item_type"] = v2.item_type;
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"operation", &v2.operation},         {"old", &v2.old},
      {"new", &v2.new_},                    {"term", &v2.term},
      {"rule_label", &v2.rule_label},       {"rule_text", &v2.rule_text},
      {"rule_scope", &v2.rule_scope},       {"execution_status", &v2.execution_status},
      {"suggested_mechanism", &v2.suggested_mechanism}};
  for (const auto& [key, value] : texts)
    if (*value) row[key] = **value;
  if (v2.group) row["group"] = json{{"name", v2.group->name}, {"kind", v2.group->kind}};
  if (!v2.evidence_refs.empty())
    row["evidence_summary"] = json{{"count", v2.evidence_refs.size()}, {"first", base::to_value(v2.evidence_refs.front())}};
  if (!v2.quotes.empty()) {
    const auto& q = v2.quotes.front();
    row["quotes_summary"] = json{{"count", v2.quotes.size()},
                                 {"first",
                                  {{"corpus_artifact_id", q.corpus_artifact_id},
                                   {"pos", q.pos},
                                   {"char_start", q.char_start},
                                   {"char_end", q.char_end}}}};
  }
  row["scope_key"] = v2.scope_key;
  auto target = draft::draft_v2_item_target_library(v2.item_type, targets, item_key);
  row["effective_target"] = target ? json(*target) : json(nullptr);
}

}  // namespace

DomainOutcome<json> domain_draft_snapshot(const McpServerState& state, const Caller& caller,
                                          const DraftSnapshotArgs& args) {
  const auto& db = state.agent_db_path;
  LINVO_DOMAIN_TRY(auto owner, domain_caller_scope_check(db, caller, HandleKind::Draft, args.draft_id));
  auto header = draft::draft_load_for_conversation(db, owner, args.draft_id);
  if (!header.ok()) return domain_error_from_text(header.error());
  const std::int64_t current = header->current_revision;
  const std::uint64_t page_size = page_size_of(args.page_size);

  std::uint64_t start = 0;
  std::int64_t revision = current;
  if (args.cursor) {
    auto cursor = records::snapshot_cursor_decode(*args.cursor);
    if (!cursor.ok()) return domain_error_from_text(cursor.error());
    if (cursor->draft_id != args.draft_id) return domain_error_new("PARAM_INVALID", "cursor does not match draft_id");
    start = static_cast<std::uint64_t>(cursor->last_index) + 1;  // wraps like the 64-bit sum it stands for
    revision = cursor->snapshot_revision;
  }

  auto loaded = draft::draft_load_item_blobs(db, owner, args.draft_id, revision);
  if (!loaded.ok()) return domain_error_from_text(loaded.error());
  const auto& items = loaded->items;

  std::vector<store::VerificationBadge> badges;
  {
    auto conn = agent_db_connect(db);
    if (!conn.ok()) return domain_error_from_text(conn.error());
    auto list = store::item_verification_list(conn->sql(), args.draft_id, items);
    if (!list.ok()) return domain_error_from_text(list.error());
    badges = std::move(list).value();
  }

  std::vector<std::optional<records::DraftItemV2>> payloads(items.size());
  bool any_v2 = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].v2) continue;
    auto v2 = records::draft_item_v2_from_value(*items[i].v2);
    if (!v2.ok()) return domain_error_from_text(v2.error());
    payloads[i] = std::move(v2).value();
    any_v2 = true;
  }
  draft::TargetAssignmentMap targets;
  if (any_v2) {
    // Read at the current revision: a stale page shows the targets in force now.
    auto map = draft::draft_target_assignments(db, args.draft_id, current);
    if (!map.ok()) return domain_error_from_text(map.error());
    targets = std::move(map).value();
  }

  const std::uint64_t total = items.size();
  const std::uint64_t end = saturating_add(start, page_size);
  const std::uint64_t from = std::min(total, start);
  const std::uint64_t to = std::min(total, end);
  json rows = json::array();
  for (std::uint64_t p = from; p < to; ++p) {
    const auto& item = items[p];
    json row{{"index", p},
             {"itemKey", item.itemKey},
             {"source", item.source},
             {"target", item.target},
             {"decision", item.decision},
             {"lifecycle", item.lifecycle},
             {"evidenceBadge", p < badges.size() ? badge_text(badges[p]) : std::string("none")}};
    if (payloads[p]) add_v2_members(row, *payloads[p], item.itemKey, targets);
    rows.push_back(std::move(row));
  }

  json result{{"ok", true},
              {"draftId", args.draft_id},
              {"currentRevision", current},
              {"snapshotRevision", revision},
              {"stale", revision != current},
              {"total", total},
              {"items", std::move(rows)}};
  if (end < total)
    result["nextCursor"] = records::snapshot_cursor_encode(
        records::SnapshotCursor{args.draft_id, revision, static_cast<std::int64_t>(to) - 1});
  return result;
}

}  // namespace linvo::app::agent::domain_commands
