/*
 * Turns submitted candidate rows, one JSON object per row, into the payload of a rule or a
 * correction dataset. Both entry points parse a row, check it field by field, compute the item's
 * identity hash from its content and the scope, and fold rows of equal identity into the first one
 * seen. The first failing row ends the whole ingest with an error, so no partial payload comes
 * out. Rule rows have their quotes compared with the source documents while they are read;
 * correction rows are all parsed first, and only then are their evidence corpora loaded and the
 * rows merged.
 */
#include "desktop/src/agent/dataset_ingest/candidate_items.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/dataset_ingest/row_checks.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"
#include "desktop/src/agent/store/artifacts.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

constexpr std::string_view kItemIdMismatch = "提交 item_id 与灵沃按 §4.3 公式重算不符(身份恒由灵沃计算)";
constexpr std::string_view kNotLiteral = "禁用词须为字面词(I2 文法);该内容只能以 review_rule 形态提交";

// An absent or empty submitted id passes, since the computed id is the one that is stored. Any
// other value must equal it byte for byte. The caller has to fill in the item's own id before this
// check.
base::Result<void> check_item_id(std::uint64_t line, const std::optional<std::string>& given, const std::string& id) {
  if (given && !given->empty() && *given != id) return ingest_row_failure(line, "item_id", kItemIdMismatch);
  return {};
}

// Success guarantees that the term is present, so the caller may dereference it afterwards. The
// literal check comes last and reports a code of its own, which tells a term of the wrong form
// from a missing one.
base::Result<void> check_forbidden_term(std::uint64_t line, const std::optional<std::string>& term) {
  if (!term) return ingest_row_failure(line, "term", "forbidden_term 必填 term");
  LINVO_TRY(ingest_field_length_check(line, "term", *term));
  if (!forbidden_term_literal_check(*term)) return ingest_row_failure(line, "term", kNotLiteral, "FORBIDDEN_TERM_NOT_LITERAL");
  return {};
}

// Checks of a review rule's text and scope; the scope absent counts as the empty text.
base::Result<void> check_review_rule(std::uint64_t line, const std::optional<std::string>& rule_text,
                                     const std::optional<std::string>& rule_scope,
                                     const std::optional<std::string>& rule_label) {
  // Once this has passed, `rule_text` is known to hold a value that is not blank. The scope and
  // the label may both be missing.
  if (!rule_text) return ingest_row_failure(line, "rule_text", "review_rule 必填 rule_text");
  if (ingest_blank(*rule_text)) return ingest_row_failure(line, "rule_text", kFieldBlank);
  LINVO_TRY(ingest_check_identity_field(line, "rule_text", *rule_text));
  LINVO_TRY(ingest_check_identity_field(line, "rule_scope", rule_scope.value_or("")));
  if (rule_label) LINVO_TRY(ingest_field_length_check(line, "rule_label", *rule_label));
  return {};
}

std::string origins_json(const std::vector<std::string>& origins) { return nlohmann::json(origins).dump(); }

// The kept value wins, so among repeated rows the earliest one that has the field decides it.
// `fresh` is moved from and should not be read for that field afterwards.
template <class T>
void take_if_absent(std::optional<T>& kept, std::optional<T>& fresh) {
  if (!kept && fresh) kept = std::move(fresh);
}

// A forbidden term's identity and text, once checked; a rule row and a correction row carry it
// alike.
template <class Item, class Row>
base::Result<void> take_forbidden_term(std::uint64_t line, Item& item, Row& r, const records::ScopeMeta& scope) {
  // The check must come first because the next line dereferences `r.term`, and the hash must be
  // computed before the term is moved out of the row.
  LINVO_TRY(check_forbidden_term(line, r.term));
  item.item_id = forbidden_term_identity_hash(*r.term, scope.scope_key);
  item.term = std::move(r.term);
  return {};
}

// A review rule's identity and texts, once checked; the scope absent is kept as the empty text.
template <class Item, class Row>
base::Result<void> take_review_rule(std::uint64_t line, Item& item, Row& r, const records::ScopeMeta& scope) {
  LINVO_TRY(check_review_rule(line, r.rule_text, r.rule_scope, r.rule_label));
  // The identity covers scope text, rule text and scope key but not the label, so two rows that
  // differ only in `rule_label` become one item. It is computed before `rule_text` is moved away.
  item.item_id = review_rule_identity_hash(r.rule_scope.value_or(""), *r.rule_text, scope.scope_key);
  item.rule_label = std::move(r.rule_label);
  item.rule_text = std::move(r.rule_text);
  item.rule_scope = r.rule_scope.value_or("");
  return {};
}

// What a repeated row adds to the kept one, alike for rule and correction candidates: its
// origins, the texts the kept row lacks, and the execution pair when the kept row has neither
// half of it.
template <class Item>
void merge_shared_fields(Item& kept, Item& fresh) {
  // Origins are joined rather than chosen: the merged item names the sources of each row that went
  // into it, and the normalisation then runs over the joined list.
  kept.origins.insert(kept.origins.end(), fresh.origins.begin(), fresh.origins.end());
  kept.origins = normalize_origins(kept.origins);
  take_if_absent(kept.rule_label, fresh.rule_label);
  take_if_absent(kept.note, fresh.note);
  take_if_absent(kept.supersedes_item_id, fresh.supersedes_item_id);
  take_if_absent(kept.verification, fresh.verification);
  // The two halves are taken together or not at all. If the kept row had only a status and the
  // mechanism came from another row, the item would carry a pair that no row submitted.
  if (!kept.execution_status && !kept.suggested_mechanism) {
    kept.execution_status = std::move(fresh.execution_status);
    kept.suggested_mechanism = std::move(fresh.suggested_mechanism);
  }
}

// ---- rule candidates ----

// A segment text with the byte offsets of every 256th character, built on first use, so that a
// quote is resolved without decoding the whole segment again.
class IndexedSegment {
 public:
  // Takes the text over without scanning it; a segment that no quote cites never pays for the
  // index.
  explicit IndexedSegment(std::string text) : text_(std::move(text)) {}
  std::size_t chars() {
    prepare();
    return chars_;
  }
  // The bytes of characters [start, end); end <= chars().
  std::string_view slice(std::size_t start, std::size_t end) {
    // Both ends are turned into byte offsets first, because quotes count characters while the text
    // is stored as UTF-8. The view points into `text_` and is valid only as long as this segment
    // is.
    prepare();
    const std::size_t b = offset_of(start);
    return std::string_view(text_).substr(b, offset_of(end) - b);
  }

 private:
  // A smaller stride means more memory for marks, a larger one more steps per lookup: `offset_of`
  // walks at most 255 characters from a mark.
  static constexpr std::size_t kStride = 256;
  void prepare() {
    if (ready_) return;
    ready_ = true;
    // One walk both counts the characters and places the marks. A text of 600 characters gets
    // marks for characters 0, 256 and 512.
    for (std::size_t i = 0; i < text_.size(); ++chars_) {
      if (chars_ % kStride == 0) marks_.push_back(i);
      // A length of 0 still advances by one byte, as the loop would otherwise never end.
      const std::size_t n = base::utf8_seq_len(text_, i);
      i += n ? n : 1;
    }
  }
  std::size_t offset_of(std::size_t ch) const {
    // With as many characters as bytes, each character is one byte long and its index is already
    // its offset.
    if (chars_ == text_.size()) return ch;  // ASCII only
    // The end of a slice may equal the character count, for which there may be no mark. A text of
    // 512 characters has marks only for 0 and 256, so looking up 512 would read `marks_[2]`, past
    // the end.
    if (ch >= chars_) return text_.size();
    // Character 300 starts from `marks_[1]`, the offset of character 256, and walks 44 characters
    // further.
    std::size_t b = marks_[ch / kStride];
    for (std::size_t k = ch % kStride; k > 0; --k) b += base::utf8_seq_len(text_, b);
    return b;
  }
  std::string text_;
  bool ready_ = false;
  std::size_t chars_ = 0;
  std::vector<std::size_t> marks_;
};

// The segments of the cited rule source documents, each loaded, verified and parsed once.
class CorpusIndex {
 public:
  using Segments = std::unordered_map<std::uint64_t, IndexedSegment>;
  CorpusIndex(const std::filesystem::path& db, std::string_view conversation) : db_(db), conversation_(conversation) {}

  base::Result<Segments*> get(const std::string& id) {
    // The pointer handed out stays valid while further documents are loaded, because a `std::map`
    // does not move its elements on insertion. A failed load is not remembered; its error goes to
    // the caller.
    if (auto it = docs_.find(id); it != docs_.end()) return &it->second;
    LINVO_ASSIGN_OR_RETURN(auto rec, ingest_evidence_corpus_load(db_, conversation_, id, "rule_source_doc"));
    LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(rec));
    auto doc = records::rule_source_doc_payload_from_json(bytes);
    if (!doc)
      return base::Error{"INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + id + " payload 解析失败: " + doc.error()};
    // A later row of an equal pos replaces the earlier one.
    Segments by_pos;
    for (auto& seg : doc->rows) by_pos.insert_or_assign(seg.pos, IndexedSegment(std::move(seg.text)));
    return &docs_.emplace(id, std::move(by_pos)).first->second;
  }
  // Lists the documents that were loaded successfully, which are those some quote has cited. It is
  // complete only after the last row has been checked.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, _] : docs_) out.push_back(id);
    return out;  // std::map keeps them in byte order
  }

 private:
  std::filesystem::path db_;
  std::string conversation_;
  std::map<std::string, Segments> docs_;
};

// Compares one quote with its source. The checks on the row alone come before `corpus.get`, so a
// malformed quote does not cause a document to be loaded. `k` is the zero-based position in the
// submitted list and appears in the error, as in `quotes[0].excerpt`.
base::Result<void> check_quote(std::uint64_t line, std::size_t k, const records::RuleQuoteV2& q, CorpusIndex& corpus) {
  const std::string label = "quotes[" + std::to_string(k) + "].";
  LINVO_TRY(ingest_field_length_check(line, label + "excerpt", q.excerpt));
  if (ingest_blank(q.corpus_artifact_id)) return ingest_row_failure(line, label + "corpus_artifact_id", kFieldBlank);
  LINVO_ASSIGN_OR_RETURN(auto doc, corpus.get(q.corpus_artifact_id));
  auto seg = doc->find(q.pos);
  if (seg == doc->end()) return ingest_row_failure(line, label + "pos", "引用段落(pos)在封存文档中不存在");
  // The range is half open and must hold at least one character. In a segment of 10 characters, 8
  // to 10 is accepted, while 10 to 10 and 8 to 11 are refused. `slice` relies on this upper bound.
  if (q.char_end <= q.char_start || q.char_end > seg->second.chars())
    return ingest_row_failure(line, label + "char_start", "须满足 0≤char_start<char_end≤该段字符数(Unicode 标量,§3.6)");
  // Both texts are valid UTF-8, so equal bytes are equal characters, one for one.
  if (seg->second.slice(static_cast<std::size_t>(q.char_start), static_cast<std::size_t>(q.char_end)) != q.excerpt)
    return ingest_row_failure(line, label + "excerpt", "excerpt 与封存原文切片不逐字符相等(不做归一化)");
  return {};
}

// Builds one checked item from a row. The row is taken by value because its texts are moved into
// the item, so a field has to be checked before the step that moves it.
base::Result<records::RuleCandidateItem> rule_item(std::uint64_t line, records::RuleCandidateRowIn r, const records::ScopeMeta& scope,
                                          CorpusIndex& corpus) {
  static constexpr std::string_view kTypes[] = {"review_rule", "forbidden_term"};
  LINVO_TRY(ingest_check_item_type(line, r.item_type, kTypes));
  LINVO_TRY(ingest_check_execution_pair(line, r.item_type, r.execution_status, r.suggested_mechanism));
  records::RuleCandidateItem item;
  item.item_type = r.item_type;
  if (r.item_type == "forbidden_term") {
    // A field that belongs to the other type goes through an explicit absence check instead of
    // being silently dropped from the item.
    LINVO_TRY(ingest_check_field_absent(line, "rule_label", r.rule_label.has_value(), r.item_type));
    LINVO_TRY(ingest_check_field_absent(line, "rule_text", r.rule_text.has_value(), r.item_type));
    LINVO_TRY(ingest_check_field_absent(line, "rule_scope", r.rule_scope.has_value(), r.item_type));
    LINVO_TRY(take_forbidden_term(line, item, r, scope));
  } else {
    LINVO_TRY(ingest_check_field_absent(line, "term", r.term.has_value(), r.item_type));
    LINVO_TRY(take_review_rule(line, item, r, scope));
    // Only a review rule keeps the execution pair here; the item of a forbidden term leaves both
    // fields empty.
    item.execution_status = std::move(r.execution_status);
    item.suggested_mechanism = std::move(r.suggested_mechanism);
  }
  // Has to follow the branches above, which are what set `item.item_id`.
  LINVO_TRY(check_item_id(line, r.item_id, item.item_id));
  if (r.note) LINVO_TRY(ingest_field_length_check(line, "note", *r.note));
  for (std::size_t k = 0; k < r.quotes.size(); ++k) LINVO_TRY(check_quote(line, k, r.quotes[k], corpus));
  if (r.verification) {
    LINVO_ASSIGN_OR_RETURN(item.verification, ingest_check_row_verification(line, *r.verification));
    // A row without quotes has no located source text behind it, so "unsupported" is the only
    // status it may declare.
    if (r.quotes.empty() && item.verification->status != "unsupported")
      return ingest_row_failure(line, "verification.status", "0 条 quotes 恒 unsupported(≥1 条才可标 located_canonical,§3.2)");
  }
  LINVO_ASSIGN_OR_RETURN(item.origins, ingest_check_origins(line, r.origins));
  item.quotes = std::move(r.quotes);
  // Sorting waits until the quotes have been checked, so that the positions in error labels are
  // those of the submitted row.
  records::rule_quotes_sort_unique(item.quotes);
  item.note = std::move(r.note);
  item.supersedes_item_id = std::move(r.supersedes_item_id);
  return item;
}

// Both items have the same identity, so the kept one's term or rule text and scope stay as they
// are. Quotes are pooled, and one cited by both rows is stored once.
void merge_rule_item(records::RuleCandidateItem& kept, records::RuleCandidateItem& fresh) {
  merge_shared_fields(kept, fresh);
  kept.quotes.insert(kept.quotes.end(), fresh.quotes.begin(), fresh.quotes.end());
  records::rule_quotes_sort_unique(kept.quotes);
}

// ---- correction candidates ----

void sort_refs(std::vector<records::CorrectionEvidenceRefV2>& refs) {
  // `std::unique` removes only neighbouring equals, so duplicates have to be brought together by
  // the sort first.
  std::stable_sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
}

// Name and kind are required once a row has a group; the two representative texts are optional and
// only limited in length.
base::Result<void> check_group(std::uint64_t line, const records::GroupMeta& g) {
  if (ingest_blank(g.name)) return ingest_row_failure(line, "group.name", kFieldBlank);
  LINVO_TRY(ingest_field_length_check(line, "group.name", g.name));
  if (ingest_blank(g.kind)) return ingest_row_failure(line, "group.kind", kFieldBlank);
  LINVO_TRY(ingest_field_length_check(line, "group.kind", g.kind));
  if (g.repr_old) LINVO_TRY(ingest_field_length_check(line, "group.repr_old", *g.repr_old));
  if (g.repr_new) LINVO_TRY(ingest_field_length_check(line, "group.repr_new", *g.repr_new));
  return {};
}

// Builds one checked correction item. It looks at the form of the evidence references but opens no
// corpus; `ingest_correction_items` does that once all rows have been parsed.
base::Result<records::CorrectionCandidateItem> correction_item(std::uint64_t line, records::CorrectionCandidateRowIn r,
                                                      const records::ScopeMeta& scope) {
  static constexpr std::string_view kTypes[] = {"correction_term", "forbidden_term", "review_rule"};
  LINVO_TRY(ingest_check_item_type(line, r.item_type, kTypes));
  LINVO_TRY(ingest_check_execution_pair(line, r.item_type, r.execution_status, r.suggested_mechanism));
  // This refers into the row, which is being emptied field by field. It stays readable because
  // `item_type` is copied and not moved.
  const std::string& type = r.item_type;
  records::CorrectionCandidateItem item;
  item.item_type = type;
  auto absent = [&](std::string_view field, const std::optional<std::string>& v) {
    return ingest_check_field_absent(line, field, v.has_value(), type);
  };
  if (type == "forbidden_term") {
    LINVO_TRY(absent("operation", r.operation));
    LINVO_TRY(absent("old", r.old));
    LINVO_TRY(absent("new", r.new_));
    LINVO_TRY(absent("rule_label", r.rule_label));
    LINVO_TRY(absent("rule_text", r.rule_text));
    LINVO_TRY(absent("rule_scope", r.rule_scope));
    LINVO_TRY(take_forbidden_term(line, item, r, scope));
  } else if (type == "correction_term") {
    LINVO_TRY(absent("term", r.term));
    LINVO_TRY(absent("rule_label", r.rule_label));
    LINVO_TRY(absent("rule_text", r.rule_text));
    LINVO_TRY(absent("rule_scope", r.rule_scope));
    if (!r.operation) return ingest_row_failure(line, "operation", "correction_term 必填 operation");
    auto op = parse_candidate_operation(*r.operation);
    if (!op) return ingest_row_failure(line, "operation", "operation 枚举仅 replace|delete|insert", "OPERATION_INVALID");
    // A missing text counts as empty for the checks and the hash, while the item further down
    // keeps the distinction between missing and empty.
    const std::string old_text = r.old.value_or(""), new_text = r.new_.value_or("");
    LINVO_TRY(ingest_check_identity_field(line, "old", old_text));
    LINVO_TRY(ingest_check_identity_field(line, "new", new_text));
    // Whether the operation fits is decided on the collapsed texts, so a replacement whose two
    // sides collapse to the same text is refused as no change.
    const std::string o = ingest_collapse_whitespace(old_text), n = ingest_collapse_whitespace(new_text);
    // The three conditions exclude one another. With old "colour" and no new text, only the
    // removal fits: a replacement lacks its new side, and an insertion would need the old side
    // empty.
    const bool fits = *op == CorrectionOperation::replace  ? (!o.empty() && !n.empty() && o != n)
                      : *op == CorrectionOperation::remove ? (!o.empty() && n.empty())
                                                           : (o.empty() && !n.empty());
    if (!fits)
      return ingest_row_failure(line, "operation", "operation 规则:replace 双非空且 norm 后不等;delete=old 非空 new 空;insert 反之");
    // The hash function receives the texts as submitted, not the collapsed ones used for the fit.
    // They are copies, so moving `r.old` and `r.new_` below does not disturb it.
    item.item_id = correction_term_identity_hash(*op, old_text, new_text, scope.scope_key);
    // The stored name comes from the parsed operation and not from the submitted string.
    item.operation = std::string(correction_operation_name(*op));
    item.old = std::move(r.old);
    item.new_ = std::move(r.new_);
  } else {
    LINVO_TRY(absent("operation", r.operation));
    LINVO_TRY(absent("old", r.old));
    LINVO_TRY(absent("new", r.new_));
    LINVO_TRY(absent("term", r.term));
    LINVO_TRY(take_review_rule(line, item, r, scope));
  }
  // Unlike in `rule_item`, the pair is carried over for all three item types.
  item.execution_status = std::move(r.execution_status);
  item.suggested_mechanism = std::move(r.suggested_mechanism);
  LINVO_TRY(check_item_id(line, r.item_id, item.item_id));
  if (r.group) LINVO_TRY(check_group(line, *r.group));
  // Pairs each optional text with the field name its error should report. The pointers lead into
  // the row, so this loop has to run before those texts are moved into the item.
  const std::pair<const char*, const std::optional<std::string>*> carried[] = {
      {"sample_src", &r.sample_src}, {"sample_old", &r.sample_old}, {"sample_new", &r.sample_new}, {"note", &r.note}};
  for (const auto& [name, value] : carried)
    if (*value) LINVO_TRY(ingest_field_length_check(line, name, **value));
  for (std::size_t k = 0; k < r.evidence_refs.size(); ++k) {
    const std::string label = "evidence_refs[" + std::to_string(k) + "].";
    if (ingest_blank(r.evidence_refs[k].corpus_artifact_id)) return ingest_row_failure(line, label + "corpus_artifact_id", kFieldBlank);
    // Positions are line numbers that start at 1, so 0 can name no line.
    if (r.evidence_refs[k].pos == 0) return ingest_row_failure(line, label + "pos", "pos 为 1 起行号");
  }
  LINVO_ASSIGN_OR_RETURN(item.origins, ingest_check_origins(line, r.origins));
  if (r.verification) {
    LINVO_ASSIGN_OR_RETURN(item.verification, ingest_check_row_verification(line, *r.verification));
  }
  item.evidence_refs = std::move(r.evidence_refs);
  sort_refs(item.evidence_refs);
  item.group = std::move(r.group);
  item.freq = r.freq;  // the declared frequency until the merge decides
  item.sample_src = std::move(r.sample_src);
  item.sample_old = std::move(r.sample_old);
  item.sample_new = std::move(r.sample_new);
  item.note = std::move(r.note);
  item.supersedes_item_id = std::move(r.supersedes_item_id);
  return item;
}

// Leaves `freq` alone: the right value depends on the evidence of all merged rows, so the caller
// sets it after the last merge.
void merge_correction_item(records::CorrectionCandidateItem& kept, records::CorrectionCandidateItem& fresh) {
  merge_shared_fields(kept, fresh);
  kept.evidence_refs.insert(kept.evidence_refs.end(), fresh.evidence_refs.begin(), fresh.evidence_refs.end());
  sort_refs(kept.evidence_refs);
  take_if_absent(kept.group, fresh.group);
  take_if_absent(kept.sample_src, fresh.sample_src);
  take_if_absent(kept.sample_old, fresh.sample_old);
  take_if_absent(kept.sample_new, fresh.sample_new);
}

// Summarises the origins over the whole payload, for the stored summary and the test whether
// everything was imported.
template <class Item>
std::vector<std::string> union_origins(const std::vector<Item>& items) {
  std::vector<std::string> all;
  for (const auto& i : items) all.insert(all.end(), i.origins.begin(), i.origins.end());
  return normalize_origins(all);
}

}  // namespace

std::optional<std::uint64_t> correction_item_freq(const std::vector<records::CorrectionEvidenceRefV2>& refs,
                                                  std::optional<std::uint64_t> declared) {
  if (refs.empty()) return declared;
  std::set<std::pair<std::string, std::uint64_t>> pairs;
  for (const auto& r : refs) pairs.emplace(r.corpus_artifact_id, r.pos);
  return pairs.size();
}

base::Result<CandidateItemsOutput> ingest_rule_items(const std::filesystem::path& db_path,
                                                     std::string_view conversation_id, std::string_view text,
                                                     const records::ScopeMeta& scope) {
  // Shared by all rows of the call, so a document cited by many quotes is read and verified once.
  CorpusIndex corpus(db_path, conversation_id);
  records::RuleCandidatesPayload payload{scope, {}};
  // Maps an item id to its index in `payload.rows`. An index survives the growth of the vector,
  // where a pointer or reference could dangle.
  std::unordered_map<std::string, std::size_t> at;
  auto counted = ingest_for_each_row(text, ingest_rows_limit_text(), [&](std::uint64_t line, std::string_view s)
                                         -> base::Result<void> {
    auto parsed = records::rule_candidate_row_from_json(s);
    if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
    LINVO_ASSIGN_OR_RETURN(auto item, rule_item(line, std::move(*parsed), scope, corpus));
    // The current size is the index the item will have if it is new, so the insertion must come
    // before `push_back`. For a known id the map stays unchanged and `it` leads to the kept row.
    auto [it, fresh] = at.try_emplace(item.item_id, payload.rows.size());
    if (fresh)
      payload.rows.push_back(std::move(item));
    else
      merge_rule_item(payload.rows[it->second], item);
    return {};
  });
  if (!counted) return std::move(counted).take_error();
  if (payload.rows.empty()) return base::Error{std::string(kIngestEmpty)};
  CandidateItemsOutput out;
  const auto origins = union_origins(payload.rows);
  // True only if "imported" is the sole origin in the whole payload; one item with another origin
  // as well makes it false.
  out.imported_only = origins == std::vector<std::string>{"imported"};
  out.origins_summary_json = origins_json(origins);
  out.evidence_corpus_ids = corpus.ids();
  // Counts items after merging: three submitted rows of which two share an id give 2.
  out.row_count = payload.rows.size();
  out.payload = records::rule_candidates_payload_to_json(payload);
  return out;
}

base::Result<CandidateItemsOutput> ingest_correction_items(const std::filesystem::path& db_path,
                                                           std::string_view conversation_id, std::string_view text,
                                                           const records::ScopeMeta& scope) {
  // The items are held back unmerged, so an error in any row is reported before a corpus is
  // loaded.
  std::vector<records::CorrectionCandidateItem> parsed_items;
  auto counted = ingest_for_each_row(text, ingest_rows_limit_text(), [&](std::uint64_t line, std::string_view s)
                                         -> base::Result<void> {
    auto parsed = records::correction_candidate_row_from_json(s);
    if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
    LINVO_ASSIGN_OR_RETURN(auto item, correction_item(line, std::move(*parsed), scope));
    parsed_items.push_back(std::move(item));
    return {};
  });
  if (!counted) return std::move(counted).take_error();
  if (parsed_items.empty()) return base::Error{std::string(kIngestEmpty)};

  CandidateItemsOutput out;
  // Lists each cited corpus once, in the order of first appearance across the items. The set only
  // answers whether an id was seen before; the vector keeps the order.
  std::set<std::string> seen;
  for (const auto& item : parsed_items)
    for (const auto& r : item.evidence_refs)
      if (seen.insert(r.corpus_artifact_id).second) out.evidence_corpus_ids.push_back(r.corpus_artifact_id);
  // The loaded record is not used. The call is made for its failure, which ends the ingest when a
  // cited corpus cannot be loaded as correction pairs of this conversation.
  for (const auto& id : out.evidence_corpus_ids)
    LINVO_TRY(ingest_evidence_corpus_load(db_path, conversation_id, id, "correction_pairs"));

  records::CorrectionCandidatesPayload payload{scope, {}};
  // Runs parallel to `payload.rows`: both grow together, and the same index belongs to the same
  // item.
  std::vector<std::optional<std::uint64_t>> declared;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& item : parsed_items) {
    auto [it, fresh] = at.try_emplace(item.item_id, payload.rows.size());
    // A row with evidence declares nothing: its frequency is counted from the evidence.
    std::optional<std::uint64_t> d = item.evidence_refs.empty() ? item.freq : std::nullopt;
    // `d` was read from the item beforehand, because the item is moved into the payload here.
    if (fresh) {
      declared.push_back(d);
      payload.rows.push_back(std::move(item));
      continue;
    }
    auto& kd = declared[it->second];
    // Repeated declarations are not added up; the largest one counts. Rows that declare 3 and 5
    // give 5, and a row that declares nothing leaves the value as it was.
    if (d) kd = kd ? std::max(*kd, *d) : *d;
    merge_correction_item(payload.rows[it->second], item);
  }
  // Runs after all merges because a later row may bring evidence to an item that had none. If rows
  // declared 5 and another one cites two distinct lines, the result is 2.
  for (std::size_t i = 0; i < payload.rows.size(); ++i)
    payload.rows[i].freq = correction_item_freq(payload.rows[i].evidence_refs, declared[i]);
  const auto origins = union_origins(payload.rows);
  out.imported_only = origins == std::vector<std::string>{"imported"};
  out.origins_summary_json = origins_json(origins);
  out.row_count = payload.rows.size();
  out.payload = records::correction_candidates_payload_to_json(payload);
  return out;
}

}  // namespace linvo::app::agent::dataset_ingest
