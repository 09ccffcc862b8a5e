/*
 * Merges a sealed artifact into the working item list of an existing draft. draft_add_items checks
 * the artifact's kind and completeness, then sends candidates through term_path and the two typed
 * payloads through v2_payload_merge. Each path folds a row into the active item with the same key
 * or appends a new pending item, and retires items that a row says it supersedes. AddItemsState
 * collects what was added along the way: attestations, new typed items and the ids of merged
 * artifacts. The work happens in memory; the database is used here for loading and checking
 * inputs.
 */
#include "desktop/src/agent/draft_ops/merge.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft_ops/edits.hpp"
#include "desktop/src/agent/draft/rows.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::app::agent::draft {

namespace ingest = dataset_ingest;

// draft_add_items tests for these kinds before its general kind check, so they get the message
// that explains how to re-extract the data instead of a plain wrong-kind error.
bool legacy_artifact_kind(std::string_view kind) {
  return kind == "corrections" || kind == "correction_pairs" || kind == "rule_suggestions" ||
         kind == "correction_groups";
}

std::string legacy_artifact_kind_text(std::string_view kind) {
  return "LEGACY_ARTIFACT_KIND: 「" + std::string(kind) +
         "」是旧流程的产物,新审核台不再直接受理。请让灵沃用新技能重新提炼:错题集改动对先整理为 "
         "correction_candidates、成文要求先蒸馏为 rule_candidates,封存后再来建草稿";
}

namespace {

// Matches in every lifecycle, so a row may name an item that is already superseded as its
// predecessor.
bool any_key(const std::vector<records::DraftItem>& items, std::string_view key) {
  return std::any_of(items.begin(), items.end(), [&](const records::DraftItem& i) { return i.itemKey == key; });
}

// v must be complete on entry, since the mirror step serialises it into the item here. Fields set
// on v afterwards would be lost.
records::DraftItem typed_base(const records::DraftItemV2& v, std::string key, const std::vector<std::string>& origins,
                     const std::optional<std::string>& note) {
  records::DraftItem d;
  d.itemKey = std::move(key);
  d.note = note.value_or("");
  d.decision = "pending";
  d.origins = origins;
  draft_item_v2_refresh_mirror(d, v);
  return d;
}

// The typed payload's members that a rule candidate and a correction candidate both carry.
template <class Row>
records::DraftItemV2 v2_shared_fields(const Row& row, std::string_view scope_key) {
  records::DraftItemV2 v;
  v.item_type = row.item_type;
  v.term = row.term;
  v.rule_label = row.rule_label;
  v.rule_text = row.rule_text;
  v.rule_scope = row.rule_scope;
  v.execution_status = row.execution_status;
  v.suggested_mechanism = row.suggested_mechanism;
  v.scope_key = std::string(scope_key);
  v.supersedes_item_id = row.supersedes_item_id;
  v.verification = row.verification;
  return v;
}

// Adds a candidate's counts to an active item with the same id. Without frequency evidence the
// item's plain freq seeds the pair count: freq 3 plus a candidate with pairCount 2 gives 5,
// written to both freqEvidence and freq.
void fold_term(records::DraftItem& item, const records::PetCandidate& c) {
  auto origins = item.origins;
  origins.insert(origins.end(), c.origins.begin(), c.origins.end());
  item.origins = ingest::normalize_origins(origins);
  records::FrequencyEvidence base = item.freqEvidence.value_or(records::FrequencyEvidence{});
  if (!item.freqEvidence) base.pairCount = item.freq;
  // Keeps "not measured" apart from zero: the sum is absent only if both sides are, and otherwise
  // a missing side counts as 0.
  auto add = [](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (!a && !b) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{a.value_or(0) + b.value_or(0)};
  };
  base.pairCount += c.freq.pairCount;
  base.sourceHits = add(base.sourceHits, c.freq.sourceHits);
  base.targetHits = add(base.targetHits, c.freq.targetHits);
  base.alignedHits = add(base.alignedHits, c.freq.alignedHits);
  item.freqEvidence = base;
  item.freq = base.pairCount;
}

// Builds a pending item. The group falls back to "other" when the candidate has no kind, while
// kind itself stays empty.
void term_item_from_candidate(const records::PetCandidate& c, std::vector<records::DraftItem>& items, AddItemsState& state) {
  records::DraftItem d;
  d.itemKey = c.candidateId;
  d.source = c.sourceDisplay;
  d.target = c.target;
  d.decision = "pending";
  d.group = c.kind.empty() ? "other" : c.kind;
  d.kind = c.kind;
  d.sampleSrc = c.sampleSrc;
  d.sampleTgt = c.sampleTgt;
  d.origins = ingest::normalize_origins(c.origins);
  d.supersedesCandidateId = c.supersedesCandidateId;
  d.freqEvidence = c.freq;
  d.freq = c.freq.pairCount;
  d.confidence = c.confidence;
  // The attestation is tied to a hash of source, target and note, with the note still empty at
  // this point. It must be recorded before d is moved into the list.
  if (c.verification) {
    records::RowVerification v{c.verification->status, c.verification->method, c.verification->toolVersion,
                      c.verification->authority};
    state.attestations.push_back({d.itemKey, store::draft_item_v1_content_hash(d.source, d.target, d.note), v});
  }
  items.push_back(std::move(d));
}

// Rows are applied one after another, so a row can supersede an item added by an earlier row. An
// unknown predecessor stops the merge with earlier rows already applied; on error the working list
// should be discarded.
base::Result<void> term_path(const store::ArtifactRecord& art, std::vector<records::DraftItem>& items, AddItemsState& state,
                             std::uint64_t& changes) {
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(art));
  LINVO_ASSIGN_OR_RETURN(auto cands, records::candidates_artifact_from_json(bytes));
  // Ids are recomputed from the texts, replacing those stored in the artifact. This has to happen
  // before the rows are merged and compared with draft items, so that both sides use keys from the
  // same function.
  for (auto& c : cands) c.candidateId = ingest::term_candidate_id(c.sourceDisplay, c.target);
  cands = ingest::merge_term_candidate_rows(std::move(cands));
  for (const auto& c : cands) {
    if (!c.supersedesCandidateId) {
      auto it = std::find_if(items.begin(), items.end(), [&](const records::DraftItem& i) {
        return i.itemKey == c.candidateId && i.lifecycle == "active";
      });
      if (it != items.end()) fold_term(*it, c);
      else term_item_from_candidate(c, items, state);
      ++changes;
      continue;
    }
    const auto& s = *c.supersedesCandidateId;
    if (!any_key(items, s)) return base::Error{"SUPERSEDES_UNKNOWN: 被替代候选「" + s + "」不属当前草稿"};
    // Only active items are retired and counted. If the predecessor was superseded earlier,
    // nothing flips here, but the new item is still appended.
    for (auto& i : items)
      if (i.itemKey == s && i.lifecycle == "active") {
        i.lifecycle = "superseded";
        ++changes;
      }
    term_item_from_candidate(c, items, state);
    ++changes;
  }
  return base::ok_result();
}

// Converts the whole payload before touching the draft, so a parse or conversion error leaves
// items unchanged. Errors in the later loop can come after some rows have been applied.
base::Result<void> v2_payload_merge(const store::ArtifactRecord& art, std::vector<records::DraftItem>& items,
                                    AddItemsState& state, std::uint64_t& changes) {
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(art));
  std::vector<records::DraftItem> converted;
  if (art.kind == "correction_candidates") {
    auto p = records::correction_candidates_payload_from_json(bytes);
    if (!p) return base::Error{"PAYLOAD_INVALID: correction_candidates 封存 payload 解析失败:" + p.error()};
    for (const auto& row : p->rows) {
      LINVO_ASSIGN_OR_RETURN(auto d, correction_candidate_to_draft_item(row, p->meta.scope_key));
      converted.push_back(std::move(d));
    }
  } else {
    auto p = records::rule_candidates_payload_from_json(bytes);
    if (!p) return base::Error{"PAYLOAD_INVALID: rule_candidates 封存 payload 解析失败:" + p.error()};
    for (const auto& row : p->rows) {
      LINVO_ASSIGN_OR_RETURN(auto d, rule_candidate_to_draft_item(row, p->meta.scope_key));
      converted.push_back(std::move(d));
    }
  }
  // Rows with equal keys inside the payload are folded into the first of them, so the draft sees
  // one item per key.
  std::vector<records::DraftItem> kept;
  for (auto& d : converted) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const records::DraftItem& k) { return k.itemKey == d.itemKey; });
    if (it != kept.end()) LINVO_TRY(draft_item_v2_merge(*it, d));
    else kept.push_back(std::move(d));
  }
  for (auto& k : kept) {
    LINVO_ASSIGN_OR_RETURN(auto kv, records::draft_item_v2_from_value(*k.v2));
    if (kv.supersedes_item_id) {
      const auto& s = *kv.supersedes_item_id;
      if (!any_key(items, s)) return base::Error{"SUPERSEDES_UNKNOWN: 被替代条目「" + s + "」不属当前草稿"};
      // Retiring comes before the lookup by key below. A row that supersedes an item with its own
      // key therefore finds no active match and is appended as a new item.
      for (auto& i : items)
        if (i.itemKey == s && i.lifecycle == "active") {
          i.lifecycle = "superseded";
          ++changes;
        }
    }
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const records::DraftItem& i) { return i.itemKey == k.itemKey && i.lifecycle == "active"; });
    if (it != items.end()) {
      LINVO_TRY(draft_item_v2_merge(*it, k));
      ++changes;
      continue;
    }
    k.supersedesCandidateId = kv.supersedes_item_id;
    // Copied before the move on the next line. Rows folded into an existing item are not recorded
    // here; only appended ones are.
    state.new_typed_items.push_back(k);
    items.push_back(std::move(k));
    ++changes;
  }
  return base::ok_result();
}

}  // namespace

// Rejects correction_term up front because such a row carries no operation, old or new to hash.
// The key comes from the same identity function that item edits use.
base::Result<records::DraftItem> rule_candidate_to_draft_item(const records::RuleCandidateItem& row, std::string_view scope_key) {
  if (row.item_type == "correction_term") return base::Error{"PAYLOAD_INVALID: rule_candidates 不含 correction_term 行"};
  LINVO_ASSIGN_OR_RETURN(auto key, draft_item_v2_identity_hash(row.item_type, std::nullopt, std::nullopt, std::nullopt,
                                                               row.term, row.rule_scope, row.rule_text, scope_key));
  records::DraftItemV2 v = v2_shared_fields(row, scope_key);
  v.quotes = row.quotes;
  return typed_base(v, std::move(key), row.origins, row.note);
}

// Unlike the rule variant, this passes operation, old and new into the hash. Sample text and
// frequency are set on the finished item because typed_base does not fill them.
base::Result<records::DraftItem> correction_candidate_to_draft_item(const records::CorrectionCandidateItem& row,
                                                           std::string_view scope_key) {
  LINVO_ASSIGN_OR_RETURN(auto key, draft_item_v2_identity_hash(row.item_type, row.operation, row.old, row.new_,
                                                               row.term, row.rule_scope, row.rule_text, scope_key));
  records::DraftItemV2 v = v2_shared_fields(row, scope_key);
  v.operation = row.operation;
  v.old = row.old;
  v.new_ = row.new_;
  v.group = row.group;
  v.evidence_refs = row.evidence_refs;
  v.sample_src = row.sample_src;
  v.sample_old = row.sample_old;
  v.sample_new = row.sample_new;
  auto d = typed_base(v, std::move(key), row.origins, row.note);
  d.sampleSrc = row.sample_src.value_or("");
  d.freq = row.freq.value_or(0);
  return d;
}

// Folds in into e without changing e's key or comparing keys; callers pair the items by key first.
// Lists are united, while single values keep what e has and only fill gaps. Both bodies are
// decoded before e is modified, so a decoding error leaves e as it was.
base::Result<void> draft_item_v2_merge(records::DraftItem& e, const records::DraftItem& in) {
  if (!in.v2) return base::Error{"PAYLOAD_INVALID: v2 合并要求入方带 v2 载荷"};
  if (!e.v2) return base::Error{"PAYLOAD_INVALID: v2 合并要求现方带 v2 载荷"};
  LINVO_ASSIGN_OR_RETURN(auto ev, records::draft_item_v2_from_value(*e.v2));
  LINVO_ASSIGN_OR_RETURN(auto iv, records::draft_item_v2_from_value(*in.v2));
  ev.evidence_refs.insert(ev.evidence_refs.end(), iv.evidence_refs.begin(), iv.evidence_refs.end());
  // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(ev.evidence_refs.begin(), ev.evidence_refs.end());
  ev.evidence_refs.erase(std::unique(ev.evidence_refs.begin(), ev.evidence_refs.end()), ev.evidence_refs.end());
  ev.quotes.insert(ev.quotes.end(), iv.quotes.begin(), iv.quotes.end());
  records::rule_quotes_sort_unique(ev.quotes);
  auto origins = e.origins;
  origins.insert(origins.end(), in.origins.begin(), in.origins.end());
  e.origins = ingest::normalize_origins(origins);
  if (base::unicode_blank(e.note) && !base::unicode_blank(in.note)) e.note = in.note;
  if (!ev.group) {
    ev.group = iv.group;
    if (ev.group && !base::unicode_blank(ev.group->name)) e.group = ev.group->name;
  }
  if (!ev.sample_src) {
    ev.sample_src = iv.sample_src;
    if (ev.sample_src && e.sampleSrc.empty()) e.sampleSrc = *ev.sample_src;
  }
  if (!ev.sample_old) ev.sample_old = iv.sample_old;
  if (!ev.sample_new) ev.sample_new = iv.sample_new;
  if (!ev.rule_label) ev.rule_label = iv.rule_label;
  if (!ev.verification) ev.verification = iv.verification;
  // Status and mechanism are taken together, and only if both are missing, so the pair never mixes
  // values from two sources.
  if (!ev.execution_status && !ev.suggested_mechanism) {
    ev.execution_status = iv.execution_status;
    ev.suggested_mechanism = iv.suggested_mechanism;
  }
  // With evidence, freq is the number of distinct corpus positions: (A,1),(A,2) merged with
  // (A,2),(B,1) gives 3. References that differ in other members but share a position count once.
  // Without evidence the larger freq wins, so 4 and 7 give 7 and merging the same row again does
  // not inflate it.
  if (!ev.evidence_refs.empty()) {
    std::set<std::pair<std::string, std::uint64_t>> pairs;
    for (const auto& r : ev.evidence_refs) pairs.emplace(r.corpus_artifact_id, r.pos);
    e.freq = pairs.size();
  } else {
    e.freq = std::max(e.freq, in.freq);
  }
  e.v2 = records::draft_item_v2_to_value(ev);
  return base::ok_result();
}

// Checks run from kind to draft match to completeness, and the sealed bytes are read only after
// all of them pass. Each accepted artifact kind fits exactly one draft kind.
base::Result<void> draft_add_items(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view draft_id, std::string_view draft_kind,
                                   std::string_view source_artifact_id, std::vector<records::DraftItem>& items,
                                   AddItemsState& state, std::uint64_t& changes) {
  LINVO_ASSIGN_OR_RETURN(auto art, store::artifact_load(db_path, conversation_id, source_artifact_id));
  if (legacy_artifact_kind(art.kind)) return base::Error{legacy_artifact_kind_text(art.kind)};
  std::string wanted;
  if (art.kind == "candidates") wanted = "terms";
  else if (art.kind == "rule_candidates") wanted = "rules";
  else if (art.kind == "correction_candidates") wanted = "corrections";
  else
    return base::Error{"WRONG_ARTIFACT_KIND: add_items 需要 candidates/correction_candidates/rule_candidates "
                       "artifact,得到 " + art.kind};
  if (draft_kind != wanted)
    return base::Error{"WRONG_ARTIFACT_KIND: " + art.kind + " artifact 只能并入 " + wanted + " 草稿,当前草稿是 " +
                       std::string(draft_kind)};
  if (!art.complete) return base::Error{"INPUT_INCOMPLETE: 输入 artifact 不完整,incomplete 不能并入草稿(I3)"};
  {
    // An artifact already recorded as an input of this draft is a successful no-op: items, state
    // and changes stay as they are, so its counts are not added twice. The block ends the
    // connection's scope before the merge starts.
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(bool exists, draft_artifact_input_exists(conn.sql(), draft_id, source_artifact_id));
    if (exists) return base::ok_result();
  }
  if (art.kind == "candidates") LINVO_TRY(term_path(art, items, state, changes));
  else LINVO_TRY(v2_payload_merge(art, items, state, changes));
  // Reached only after a complete merge, so a failed one never lists the artifact as an input.
  state.new_inputs.emplace_back(source_artifact_id);
  return base::ok_result();
}

}  // namespace linvo::app::agent::draft
