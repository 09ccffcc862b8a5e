/*
 * Applies single edits to an in-memory list of draft items and counts the changes made. Plain
 * source/target items go through draft_term_item_edit. Items with a v2 body go through
 * draft_patch_apply_items, which validates the request, computes an identity hash, and then either
 * rewrites the item or retires it and appends a successor. Both finish their checks before the
 * first write, so a returned error leaves the list as it was. The hash and mirror helpers also
 * serve the code that builds items from artifacts, so edited and imported items share one key
 * scheme.
 */
#include "desktop/src/agent/draft_ops/edits.hpp"

#include <cctype>

#include "base/unicode.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"

namespace linvo::app::agent::draft {

namespace ingest = dataset_ingest;

namespace {

// Recognises a candidate id by shape alone: exactly 64 hex digits in either case. The cast is
// needed because isxdigit is undefined for negative char values, which non-ASCII bytes can
// produce.
bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// An absent alias changes nothing, and an absent typed value takes the alias. If both are given
// they must be equal byte for byte; a difference is refused because neither field outranks the
// other.
base::Result<void> alias_merge(OptText& working, const OptText& alias, std::string_view label) {
  if (!alias) return base::ok_result();
  if (!working) {
    working = alias;
    return base::ok_result();
  }
  if (*working == *alias) return base::ok_result();
  return base::Error{"PATCH_INVALID: " + std::string(label) + " 同时给出且不一致,含义不明"};
}

}  // namespace

// Sorts the matching active items into in-place edits and re-keys, checks the new keys, then
// writes. If no active item has the key the result is still ok, and only an unchanged counter
// shows that nothing matched.
base::Result<void> draft_term_item_edit(std::vector<records::DraftItem>& items, std::string_view key, const OptText& source,
                                        const OptText& target, const OptText& note, std::uint64_t& changes) {
  std::vector<std::pair<std::size_t, std::string>> rekeys;
  std::vector<std::size_t> in_place;
  for (std::size_t p = 0; p < items.size(); ++p) {
    const auto& it = items[p];
    if (it.itemKey != key || it.lifecycle != "active") continue;
    // A field that is not given counts with its current value, so a target-only edit still hashes
    // the full pair.
    const std::string ns = source.value_or(it.source), nt = target.value_or(it.target);
    const bool changed = (source && *source != it.source) || (target && *target != it.target);
    // Only a changed source or target can move a candidate id. A note-only edit, or one that
    // repeats the present texts, stays in place, as does any edit under a key of another shape.
    if (hex64(it.itemKey) && changed) {
      std::string nk = ingest::term_candidate_id(ns, nt);
      if (!(nk.size() == 64 && nk == it.itemKey)) {
        rekeys.emplace_back(p, std::move(nk));
        continue;
      }
    }
    in_place.push_back(p);
  }
  // Has to precede both write loops so that a conflict leaves the items untouched. The error
  // carries the position of the active item that already holds the key.
  for (const auto& [p, nk] : rekeys)
    for (std::size_t q = 0; q < items.size(); ++q)
      if (items[q].itemKey == nk && items[q].lifecycle == "active")
        return base::Error{"CANDIDATE_ID_CONFLICT:" + std::to_string(q)};
  for (std::size_t p : in_place) {
    if (source) items[p].source = *source;
    if (target) items[p].target = *target;
    if (note) items[p].note = *note;
    ++changes;
  }
  // Positions are stored rather than references because push_back may reallocate the vector;
  // appending at the end keeps them valid. The old item stays in the list as superseded, and the
  // copy points back to its key.
  for (const auto& [p, nk] : rekeys) {
    records::DraftItem copy = items[p];
    copy.itemKey = nk;
    if (source) copy.source = *source;
    if (target) copy.target = *target;
    if (note) copy.note = *note;
    copy.lifecycle = "active";
    copy.supersedesCandidateId = items[p].itemKey;
    items[p].lifecycle = "superseded";
    items.push_back(std::move(copy));
    ++changes;
  }
  return base::ok_result();
}

// rule_label is not an input, so relabelling a rule keeps its key. Absent texts are passed as
// empty strings, which makes absent and empty equal for identity.
base::Result<std::string> draft_item_v2_identity_hash(std::string_view type, const OptText& operation,
                                                      const OptText& old_text, const OptText& new_text,
                                                      const OptText& term, const OptText& rule_scope,
                                                      const OptText& rule_text, std::string_view scope_key) {
  if (type == "review_rule")
    return ingest::review_rule_identity_hash(rule_scope.value_or(""), rule_text.value_or(""), scope_key);
  if (type == "forbidden_term") return ingest::forbidden_term_identity_hash(term.value_or(""), scope_key);
  if (type == "correction_term") {
    auto op = ingest::parse_candidate_operation(operation.value_or(""));
    if (!op) return base::Error{"PAYLOAD_INVALID: correction_term operation 非法(" + op.error() + ")"};
    return ingest::correction_term_identity_hash(*op, old_text.value_or(""), new_text.value_or(""), scope_key);
  }
  return base::Error{"PAYLOAD_INVALID: 未知 item_type " + std::string(type)};
}

// Call this after the last change to v: it also serialises v into item.v2, and later changes to v
// would not reach the item. A missing or blank group name falls back to the item type.
void draft_item_v2_refresh_mirror(records::DraftItem& item, const records::DraftItemV2& v) {
  if (v.item_type == "forbidden_term") {
    item.source = v.term.value_or("");
    item.target.clear();
  } else if (v.item_type == "correction_term") {
    item.source = v.old.value_or("");
    item.target = v.new_.value_or("");
  } else {
    item.source = v.rule_label.value_or("");
    item.target = v.rule_text.value_or("");
  }
  item.kind = v.item_type;
  item.group = v.group && !base::unicode_blank(v.group->name) ? v.group->name : v.item_type;
  item.v2 = records::draft_item_v2_to_value(v);
}

namespace {

// Holds the resolved fields of the target type only. Members of the other types stay empty, so
// apply_fields wipes leftovers when an item changes type.
struct Typed {
  OptText operation, old, new_, term, rule_label, rule_text, rule_scope;
};

void apply_fields(records::DraftItem& item, records::DraftItemV2& v, const std::string& type, const Typed& f, bool same) {
  v.item_type = type;
  v.operation = f.operation;
  v.old = f.old;
  v.new_ = f.new_;
  v.term = f.term;
  v.rule_label = f.rule_label;
  v.rule_text = f.rule_text;
  v.rule_scope = f.rule_scope;
  // These two survive only when a review_rule stays a review_rule; any other edit clears them.
  if (!(same && type == "review_rule")) {
    v.execution_status.reset();
    v.suggested_mechanism.reset();
  }
  // Samples belong to the content of the former type, so a type change drops them together with
  // the copy on the item.
  if (!same) {
    v.sample_src.reset();
    v.sample_old.reset();
    v.sample_new.reset();
    item.sampleSrc.clear();
  }
}

}  // namespace

// Runs in stages: find the item, fold source/target into typed fields, reject fields foreign to
// the target type, resolve and validate the rest, then compare identity hashes to choose between
// rewriting and superseding.
base::Result<void> draft_patch_apply_items(std::vector<records::DraftItem>& items, std::string_view draft_kind,
                                           const records::EditItemOp& op, std::uint64_t& changes) {
  std::size_t at = items.size();
  for (std::size_t p = 0; p < items.size(); ++p)
    if (items[p].itemKey == op.item_key && items[p].lifecycle == "active") {
      at = p;
      break;
    }
  // A position still equal to the size means that no active item has the key; this gives the same
  // error as an item without a v2 body.
  if (at == items.size() || !items[at].v2) return base::Error{"PATCH_INVALID: 条目缺 v2 载荷"};
  LINVO_ASSIGN_OR_RETURN(auto cur, records::draft_item_v2_from_value(*items[at].v2));
  const std::string t0 = cur.item_type;
  OptText old_w = op.old, new_w = op.new_, term_w = op.term, label_w = op.rule_label, text_w = op.rule_text;
  if (op.source || op.target) {
    // source and target take their meaning from the current type, so they are refused when the
    // edit also changes the type.
    if (op.item_type && *op.item_type != t0)
      return base::Error{"PATCH_INVALID: 改类型时请使用类型化字段(old/new/term/rule_text),source/target 含义不明"};
    if (t0 == "forbidden_term") {
      LINVO_TRY(alias_merge(term_w, op.source, "source 与 term"));
      if (op.target && !op.target->empty()) return base::Error{"PATCH_INVALID: forbidden_term 无译文侧,target 不可用"};
    } else if (t0 == "correction_term") {
      LINVO_TRY(alias_merge(old_w, op.source, "source 与 old"));
      LINVO_TRY(alias_merge(new_w, op.target, "target 与 new"));
    } else {
      LINVO_TRY(alias_merge(label_w, op.source, "source 与 rule_label"));
      LINVO_TRY(alias_merge(text_w, op.target, "target 与 rule_text"));
    }
  }
  const std::string t = op.item_type.value_or(t0);
  if (t != "review_rule" && t != "forbidden_term" && t != "correction_term")
    return base::Error{"PATCH_INVALID: 未知 item_type " + t};
  if (draft_kind == "rules" && t == "correction_term")
    return base::Error{"PATCH_INVALID: 规则草稿不承载 correction_term(无改动对证据轴);译法修正请走错题集整理"};
  const bool same = t == t0;
  if (t != "correction_term" && (op.operation || old_w || new_w))
    return base::Error{"PATCH_INVALID: operation/old/new 仅用于 correction_term(目标型 " + t + ")"};
  if (t != "forbidden_term" && term_w)
    return base::Error{"PATCH_INVALID: term 仅用于 forbidden_term(目标型 " + t + ")"};
  if (t != "review_rule" && (label_w || text_w || op.rule_scope))
    return base::Error{"PATCH_INVALID: rule_label/rule_text/rule_scope 仅用于 review_rule(目标型 " + t + ")"};
  // Precedence is the given value, then the current one if the type stays, then nothing. Turning a
  // review_rule into a forbidden_term without giving term therefore fails below.
  auto resolve = [&](const OptText& given, const OptText& current) -> OptText {
    if (given) return given;
    if (same) return current;
    return std::nullopt;
  };
  Typed f;
  if (t == "forbidden_term") {
    f.term = resolve(term_w, cur.term);
    if (!f.term) return base::Error{"PATCH_INVALID: forbidden_term 需要 term"};
    if (auto lit = ingest::forbidden_term_literal_check(*f.term); !lit)
      return base::Error{lit.error() + ": 「" + *f.term + "」不是可机械匹配的字面词;该内容请以 review_rule 形态表达"};
  } else if (t == "correction_term") {
    f.operation = resolve(op.operation, cur.operation);
    if (!f.operation) return base::Error{"PATCH_INVALID: correction_term 需要 operation(replace|delete|insert)"};
    auto parsed = ingest::parse_candidate_operation(*f.operation);
    if (!parsed) return base::Error{"PATCH_INVALID: operation 非法(" + parsed.error() + ")"};
    // Current texts carry over. Changing a replace of "a" by "b" into a delete needs an explicit
    // empty new; otherwise "b" is kept and the polarity check fails.
    f.old = resolve(old_w, cur.old).value_or("");
    f.new_ = resolve(new_w, cur.new_).value_or("");
    // Collapsed copies serve the check only; the stored texts keep their whitespace. A replace
    // that differs only in collapsed whitespace is refused.
    const std::string o = ingest::ingest_collapse_whitespace(*f.old), n = ingest::ingest_collapse_whitespace(*f.new_);
    bool ok = false;
    switch (*parsed) {
      case ingest::CorrectionOperation::replace: ok = !o.empty() && !n.empty() && o != n; break;
      case ingest::CorrectionOperation::remove: ok = !o.empty() && n.empty(); break;
      case ingest::CorrectionOperation::insert: ok = o.empty() && !n.empty(); break;
    }
    if (!ok)
      return base::Error{"PATCH_INVALID: " + *f.operation +
                         " 极性不成立(replace 双非空且不等/delete 只留 old/insert 只留 new)"};
  } else {
    f.rule_text = resolve(text_w, cur.rule_text);
    if (!f.rule_text) return base::Error{"PATCH_INVALID: review_rule 需要 rule_text"};
    if (ingest::ingest_collapse_whitespace(*f.rule_text).empty())
      return base::Error{"PATCH_INVALID: rule_text 不能为空"};
    f.rule_scope = resolve(op.rule_scope, cur.rule_scope);
    f.rule_label = resolve(label_w, cur.rule_label);
  }
  LINVO_ASSIGN_OR_RETURN(auto new_id, draft_item_v2_identity_hash(t, f.operation, f.old, f.new_, f.term,
                                                                  f.rule_scope, f.rule_text, cur.scope_key));
  // An unchanged identity, for example after a new label or note, keeps the key, the decision and
  // the verification.
  if (new_id == items[at].itemKey) {
    apply_fields(items[at], cur, t, f, same);
    if (op.note) items[at].note = *op.note;
    draft_item_v2_refresh_mirror(items[at], cur);
    ++changes;
    return base::ok_result();
  }
  for (std::size_t q = 0; q < items.size(); ++q)
    if (items[q].itemKey == new_id && items[q].lifecycle == "active")
      return base::Error{"ITEM_ID_CONFLICT:" + std::to_string(q)};
  records::DraftItem next = items[at];
  records::DraftItemV2 nv = cur;
  next.itemKey = new_id;
  apply_fields(next, nv, t, f, same);
  nv.supersedes_item_id = items[at].itemKey;
  // The verification applied to the old content, so the successor starts without one.
  nv.verification.reset();
  next.supersedesCandidateId = items[at].itemKey;
  next.lifecycle = "active";
  if (op.note) next.note = *op.note;
  // A decision carries over to the successor while the type stays the same; a new type has to be
  // decided again.
  if (!same) next.decision = "pending";
  draft_item_v2_refresh_mirror(next, nv);
  items[at].lifecycle = "superseded";
  items.push_back(std::move(next));
  ++changes;
  return base::ok_result();
}

}  // namespace linvo::app::agent::draft
