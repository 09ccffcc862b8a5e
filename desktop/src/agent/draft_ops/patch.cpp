/*
 * Applies the operations of a patch to in-memory copies of a draft's items and library
 * assignments, then stores the result under the next revision number. draft_apply_patch drives the
 * rest: it loads the copies, lets require_item_hit, draft_legacy_frozen and
 * draft_target_kind_check refuse operations, and gathers the side records of add_items in one
 * AddItemsState. The database is written after the last operation has passed, so an error in the
 * third operation discards the first two. The caller names the revision it saw, and that number is
 * compared once before the work and again under the write lock.
 */
#include "desktop/src/agent/draft_ops/patch.hpp"

#include <algorithm>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft_ops/edits.hpp"
#include "desktop/src/agent/draft_ops/merge.hpp"
#include "desktop/src/agent/draft_ops/create.hpp"
#include "desktop/src/agent/draft/rows.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/patch.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::draft {

namespace {

constexpr std::string_view kDecisions[] = {"pending", "accepted", "rejected"};
// Kinds that set_kind accepts for items without a v2 body; v2 items change type through edit_item
// instead.
constexpr std::string_view kKinds[] = {"llm",         "gloss",          "forbidden",     "short_seg",
                                       "review_only", "term_forbidden", "forbidden_only"};

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Returns the first active row with this key, or null. Callers run require_item_hit first and may
// then dereference the result. The pointer leads into the vector, so it goes stale if the vector
// grows.
records::DraftItem* active(std::vector<records::DraftItem>& items, std::string_view key) {
  for (auto& i : items)
    if (i.itemKey == key && i.lifecycle == "active") return &i;
  return nullptr;
}

// Names the operation in the frozen-draft refusal. The last return stands for assign_target, since
// the caller passes just the three kinds that a frozen draft refuses.
std::string label_of(const records::PatchOp& op) {
  if (std::holds_alternative<records::EditItemOp>(op)) return "编辑条目";
  if (std::holds_alternative<records::AddItemsOp>(op)) return "追加并入";
  return "新版目标分配";
}

// A missing body, a body that is not an object and a non-string item_type give an empty string,
// which assign_target then refuses as an unknown type.
std::string v2_type(const records::DraftItem& i) {
  if (!i.v2 || !i.v2->is_object()) return {};
  auto it = i.v2->find("item_type");
  return it != i.v2->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The empty list needs its own test because any_of over no items is false. One item without v2
// freezes the whole draft: nine v2 items and one old one give true.
bool draft_legacy_frozen(std::string_view kind, const std::vector<records::DraftItem>& items) {
  if (kind != "rules" && kind != "corrections") return false;
  return items.empty() || std::any_of(items.begin(), items.end(), [](const records::DraftItem& i) { return !i.v2; });
}

// Several rows may carry the same key, so the scan collects three facts before it decides.
// Superseded plus active passes; superseded alone gives ITEM_SUPERSEDED; no row, or superseded
// plus a row in some other non-active state, gives ITEM_NOT_FOUND. Success guarantees that
// active() finds a row.
base::Result<void> require_item_hit(const std::vector<records::DraftItem>& items, std::string_view key) {
  bool any = false, all_superseded = true, live = false;
  for (const auto& i : items) {
    if (i.itemKey != key) continue;
    any = true;
    if (i.lifecycle != "superseded") all_superseded = false;
    if (i.lifecycle == "active") live = true;
  }
  if (any && all_superseded) return base::Error{"ITEM_SUPERSEDED: 条目「" + std::string(key) + "」已被替代,只读不可改"};
  if (live) return base::ok_result();
  return base::Error{"ITEM_NOT_FOUND: 条目「" + std::string(key) + "」不在草稿当前修订(可能已被编辑/替代/删除)"};
}

// Looks the id up in both stores, so that a library of the wrong kind gets a different error from
// an id found in neither. The wanted kind is tested first, so an id present in both passes for
// either. A load failure in one store ends the check even if the other holds the id.
base::Result<void> draft_target_kind_check(const std::filesystem::path& db_path, std::string_view library_id,
                                           bool want_rule_library) {
  // A bare file name has an empty parent path, which would make the lookups below relative to the
  // working directory.
  const auto dir = db_path.parent_path();
  if (dir.empty()) return base::Error{"ASSET_DIRS_UNRESOLVED: agent 库路径无父目录"};
  LINVO_ASSIGN_OR_RETURN(auto tb, termbase_file_load(dir / "assets" / "termbases", library_id));
  LINVO_ASSIGN_OR_RETURN(auto rl, rulelib_file_load(dir / "rulelibs", library_id));
  const std::string l(library_id);
  if (want_rule_library) {
    if (rl) return base::ok_result();
    if (tb) return base::Error{"TARGET_KIND_MISMATCH: 「" + l + "」是术语库,这里只能选规则库"};
  } else {
    if (tb) return base::ok_result();
    if (rl) return base::Error{"TARGET_KIND_MISMATCH: 「" + l + "」是规则库,这里只能选术语库"};
  }
  return base::Error{"LIBRARY_MISSING: 目标库 " + l + " 不存在(请到资产页确认)"};
}

base::Result<PatchOutcome> draft_apply_patch(const std::filesystem::path& db_path, std::string_view conversation_id,
                                             std::string_view draft_id, std::int64_t expected_revision,
                                             std::string_view patch_json, std::string_view actor,
                                             std::optional<std::string_view> proposal_id) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_TRY(draft_state_guard(header.state));
  auto conflict = [&](std::int64_t current) {
    return base::Error{"REVISION_CONFLICT: 期望修订 " + std::to_string(expected_revision) + " 但当前是 " +
                       std::to_string(current) + ";请刷新后重试"};
  };
  // An early refusal that spares the parsing and loading below. It does not settle the matter,
  // since another writer can commit before the transaction begins.
  if (header.current_revision != expected_revision) return conflict(header.current_revision);
  auto patch = records::patch_from_json_text(patch_json);
  if (!patch) return base::Error{"PATCH_INVALID: " + patch.error()};
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft_load_item_blobs(db_path, conversation_id, draft_id, expected_revision));
  auto items = std::move(loaded.items);
  // The whole patch is scanned for refused operations before the first is applied. Decisions,
  // library assignment, drop_group and set_kind are let through.
  if (draft_legacy_frozen(header.kind, items))
    for (const auto& op : patch->ops)
      if (std::holds_alternative<records::EditItemOp>(op) || std::holds_alternative<records::AddItemsOp>(op) ||
          std::holds_alternative<records::AssignTargetOp>(op))
        return base::Error{"LEGACY_DRAFT_FROZEN: 这是旧版流程留下的草稿,内容已冻结,「" + label_of(op) +
                           "」不可用;您仍可继续裁决、选择目标库并写入。需要重新整理时,请让灵沃用新流程重新提炼"};
  // Operations change this copy of the expected revision's assignments, and the whole map is
  // stored again under the new revision. An erased key therefore needs no DELETE: it is just not
  // carried over.
  LINVO_ASSIGN_OR_RETURN(auto map, draft_target_assignments(db_path, draft_id, expected_revision));

  std::uint64_t changes = 0;
  AddItemsState added;
  bool add_ran = false;
  for (const auto& op : patch->ops) {
    if (const auto* o = std::get_if<records::SetDecisionOp>(&op)) {
      if (!one_of(o->decision, kDecisions)) return base::Error{"PATCH_INVALID: 未知 decision " + o->decision};
      LINVO_TRY(require_item_hit(items, o->item_key));
      // Active rows with the key are counted even if they already had this decision, so repeating
      // a decision still makes a new revision.
      for (auto& i : items)
        if (i.itemKey == o->item_key && i.lifecycle == "active") {
          i.decision = o->decision;
          ++changes;
        }
    } else if (const auto* o = std::get_if<records::EditItemOp>(&op)) {
      LINVO_TRY(require_item_hit(items, o->item_key));
      if (active(items, o->item_key)->v2) {
        LINVO_TRY(draft_patch_apply_items(items, header.kind, *o, changes));
      } else {
        // Typed fields are refused, not ignored; otherwise the edit would report success with part
        // of it dropped.
        if (o->item_type || o->operation || o->old || o->new_ || o->term || o->rule_label || o->rule_text ||
            o->rule_scope)
          return base::Error{
              "PATCH_INVALID: 类型化编辑字段(item_type/operation/old/new/term/rule_*)仅用于新制(v2)条目"};
        LINVO_TRY(draft_term_item_edit(items, o->item_key, o->source, o->target, o->note, changes));
      }
    } else if (const auto* o = std::get_if<records::AssignLibraryOp>(&op)) {
      // Three key forms share one map: item k1 becomes item:k1, group k1 becomes group:k1, and an
      // operation that names neither sets __default__. The prefixes keep an item and a group of
      // the same name apart. If both are given, the item wins.
      std::string key;
      if (o->item_key) {
        LINVO_TRY(require_item_hit(items, *o->item_key));
        key = "item:" + *o->item_key;
      } else if (o->group) {
        key = "group:" + *o->group;
      } else {
        key = "__default__";
      }
      if (o->library_id) map[key] = *o->library_id;
      else map.erase(key);
      ++changes;
    } else if (const auto* o = std::get_if<records::DropGroupOp>(&op)) {
      // A group with no rows is no error here, unlike an unknown item key: any stays false and
      // nothing changes. Active rows are rejected rather than removed, and superseded rows stay as
      // they are.
      bool any = false, all_superseded = true;
      for (const auto& i : items)
        if (i.group == o->group) {
          any = true;
          if (i.lifecycle != "superseded") all_superseded = false;
        }
      if (any && all_superseded)
        return base::Error{"ITEM_SUPERSEDED: 组「" + o->group + "」条目已全部被替代,只读不可改"};
      for (auto& i : items)
        if (i.group == o->group && i.lifecycle == "active") {
          i.decision = "rejected";
          ++changes;
        }
    } else if (const auto* o = std::get_if<records::SetKindOp>(&op)) {
      if (!one_of(o->kind, kKinds)) return base::Error{"PATCH_INVALID: 未知 kind " + o->kind};
      LINVO_TRY(require_item_hit(items, o->item_key));
      if (active(items, o->item_key)->v2)
        return base::Error{"PATCH_INVALID: 新制条目改类型请用 edit_item 的 item_type(会重算身份并要求重新裁决),"
                           "set_kind 不适用"};
      for (auto& i : items)
        if (i.itemKey == o->item_key && i.lifecycle == "active") {
          i.kind = o->kind;
          ++changes;
        }
    } else if (const auto* o = std::get_if<records::AddItemsOp>(&op)) {
      // Works on the same items as the operations before it, and later operations see what it
      // merged in. The records of several add_items pile up in added, because nothing is stored
      // until the transaction below.
      LINVO_TRY(draft_add_items(db_path, conversation_id, draft_id, header.kind, o->source_artifact_id, items, added,
                                changes));
      add_ran = true;
    } else if (const auto* o = std::get_if<records::AssignTargetOp>(&op)) {
      if (header.kind != "rules" && header.kind != "corrections")
        return base::Error{"PATCH_INVALID: assign_target 仅用于错题集/规则整理(v2)草稿;术语草稿请用 assign_library"};
      std::string key;
      bool rule_library = false;
      if (const auto* sel = std::get_if<records::ItemSelector>(&o->selector.value)) {
        LINVO_TRY(require_item_hit(items, sel->item));
        const auto* item = active(items, sel->item);
        if (!item->v2) return base::Error{"PATCH_INVALID: assign_target 行级覆盖仅用于新制(v2)条目"};
        // The item's own type decides which library kind its override must have: review_rule and
        // forbidden_term need a rule library, correction_term a termbase.
        const auto type = v2_type(*item);
        if (type == "review_rule" || type == "forbidden_term") rule_library = true;
        else if (type != "correction_term") return base::Error{"PAYLOAD_INVALID: 未知 item_type " + type};
        key = "item:" + sel->item;
      } else {
        const auto& name = std::get<std::string>(o->selector.value);
        // rules_default shares the key that assign_library gives to group __rules__, and
        // term_default shares the draft-wide default, so the later operation in a patch wins.
        if (name == "rules_default") {
          key = "group:__rules__";
          rule_library = true;
        } else if (name == "term_default") {
          key = "__default__";
        } else {
          return base::Error{"PATCH_INVALID: 未知 selector 「" + name +
                             "」(仅 term_default | rules_default | {\"item\": <item_id>})"};
        }
      }
      // Clearing needs no lookup, so it works even when the assigned library no longer exists.
      if (!o->library_id) {
        map.erase(key);
      } else {
        LINVO_TRY(draft_target_kind_check(db_path, *o->library_id, rule_library));
        map[key] = *o->library_id;
      }
      ++changes;
    }
  }

  // An add_items that brings nothing new keeps the revision number and writes nothing. add_ran
  // limits this exit to patches with such an operation, and the three lists are tested in case
  // they hold records although changes is zero.
  if (changes == 0 && add_ran && added.new_inputs.empty() && added.attestations.empty() &&
      added.new_typed_items.empty())
    return PatchOutcome{expected_revision, 0};
  if (items.size() > kDraftItemLimit)
    return base::Error{"DRAFT_LIMIT_EXCEEDED: 条目数 " + std::to_string(items.size()) + " 超上限 5000"};
  const std::int64_t next = expected_revision + 1;
  if (next > kDraftRevisionLimit)
    return base::Error{"DRAFT_LIMIT_EXCEEDED: 修订数 " + std::to_string(next) + " 超上限 500"};

  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  // Opened after the operations have run, so the write lock is not held during parsing and library
  // lookups.
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  // Example: two clients load revision 7 and the first commits 8. The second reads 8 here, not 7,
  // and gets REVISION_CONFLICT instead of building on outdated items.
  LINVO_ASSIGN_OR_RETURN(auto current, draft_current_revision(c, draft_id));
  if (current != expected_revision) return conflict(current);
  const std::string origin = actor == "user_applied_proposal" ? "user_applied_proposal" : "user_ui";
  LINVO_TRY(draft_revision_write(c, draft_id, next, actor, origin, items));
  for (const auto& [key, lib] : map)
    LINVO_TRY(base::sql::exec(c,
                              "INSERT INTO draft_target_assignment(draft_id,revision,group_key,target_db_uuid,"
                              "target_library_id,asset_kind) VALUES(?1,?2,?3,'default',?4,'term')",
                              draft_id, next, key, lib));
  for (const auto& a : added.new_inputs)
    LINVO_TRY(base::sql::exec(c, "INSERT INTO draft_artifact_input(draft_id,artifact_id,added_at) VALUES(?1,?2,?3)",
                              draft_id, a, agent_now_unix_ms()));
  for (const auto& a : added.attestations)
    LINVO_TRY(store::item_verification_attest(c, draft_id, a.item_key, a.item_content_hash, a.verification));
  if (!added.new_typed_items.empty()) LINVO_TRY(draft_item_attest_l3(c, draft_id, added.new_typed_items));
  // Appended inside the transaction, so the log gets no entry for a revision that fails to commit.
  // The states are revision numbers as text, such as 7 and 8.
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = std::string(actor);
  ev.event_type = "DRAFT_REVISION";
  ev.aggregate_type = "draft";
  ev.aggregate_id = std::string(draft_id);
  ev.from_state = std::to_string(expected_revision);
  ev.to_state = std::to_string(next);
  LINVO_TRY(store::agent_event_append(c, ev));
  const std::int64_t now = agent_now_unix_ms();
  if (proposal_id) {
    LINVO_ASSIGN_OR_RETURN(auto applied, base::sql::exec(c,
                                                         "UPDATE draft_patch_proposal SET state='APPLIED', "
                                                         "decided_at=?1 WHERE id=?2 AND state='PROPOSED'",
                                                         now, *proposal_id));
    // A reject (or an expiry) that committed after the proposal was read wins: the revision is
    // not written, so the draft never carries a patch whose proposal reads REJECTED.
    if (applied != 1) {
      LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(c, "SELECT state FROM draft_patch_proposal WHERE id=?1",
                                                         *proposal_id));
      return base::Error{"PROPOSAL_" + state.value_or("MISSING")};
    }
  }
  // Proposals based on an older revision can no longer be applied. On a move from 7 to 8, pending
  // ones that expect 7 or less expire, siblings of the applied one included. This must follow the
  // APPLIED update, or the proposal being applied would expire too.
  LINVO_TRY(base::sql::exec(c,
                            "UPDATE draft_patch_proposal SET state='EXPIRED', decided_at=?1 WHERE draft_id=?2 AND "
                            "state='PROPOSED' AND expected_revision<?3",
                            now, draft_id, next));
  LINVO_TRY(tx.commit());
  return PatchOutcome{next, changes};
}

}  // namespace linvo::app::agent::draft
