/*
 * Turns the parsed arguments of a domain tool call into typed records, checks their values in a
 * second step, and converts the draft paging cursor to and from its Base64 text. Each record type
 * has a member table that names its JSON keys and their rules; the `_from_value` functions hand
 * the value to the generic record reader, which works from that table. The `_refusal` functions
 * judge what the tables leave open, such as allowed kinds and number limits, so they belong after
 * a successful read. The tables are static, built on first use and shared by later calls.
 */
#include "desktop/src/agent/records/domain_args.hpp"

#include "base/base64.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/records/non_empty_string_codec.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;
using json = nlohmann::json;

// The pointer parameter is unnamed and never read: its type alone selects this overload, as with
// the other record_members functions.
const RecordMembers<DatasetIngestArgs>& record_members(const DatasetIngestArgs*) {
  using A = DatasetIngestArgs;
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid for later callers.
  static const auto members = RecordMembers<A>("DatasetIngestArgs")
                                  .required<NonEmptyStringCodec>("kind", &A::kind)
                                  .required<NonEmptyStringCodec>("intake_path", &A::intake_path)
                                  .required<NonEmptyStringCodec>("source_label", &A::source_label)
                                  .optional<NonEmptyStringCodec>("supersedes_artifact_id", &A::supersedes_artifact_id)
                                  .optional("verification_summary", &A::verification_summary)
                                  .optional("source_file_handles", &A::source_file_handles)
                                  .optional<NonEmptyStringCodec>("src_lang", &A::src_lang)
                                  .optional<NonEmptyStringCodec>("tgt_lang", &A::tgt_lang)
                                  .optional<NonEmptyStringCodec>("domain", &A::domain)
                                  .optional<NonEmptyStringCodec>("source_role", &A::source_role)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Emit::always makes the writer keep a key whose member is absent; selector_args_to_value depends
// on it for its fixed two-key shape.
const RecordMembers<SelectorArgs>& record_members(const SelectorArgs*) {
  static const auto members = RecordMembers<SelectorArgs>("SelectorArgs")
                                  .optional("page", &SelectorArgs::page, Emit::always)
                                  .optional("sourceIds", &SelectorArgs::sourceIds, Emit::always)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// A selector is read by the SelectorArgs table, which refuses unknown keys itself, so a stray key
// is an error at either level.
const RecordMembers<DatasetSampleArgs>& record_members(const DatasetSampleArgs*) {
  static const auto members = RecordMembers<DatasetSampleArgs>("DatasetSampleArgs")
                                  .required<NonEmptyStringCodec>("artifact_id", &DatasetSampleArgs::artifact_id)
                                  .optional("selector", &DatasetSampleArgs::selector)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

const RecordMembers<DraftCreateArgs>& record_members(const DraftCreateArgs*) {
  static const auto members =
      RecordMembers<DraftCreateArgs>("DraftCreateArgs")
          .required<NonEmptyStringCodec>("kind", &DraftCreateArgs::kind)
          .required<NonEmptyStringCodec>("source_artifact_id", &DraftCreateArgs::source_artifact_id)
          .deny_unknown_fields()
          .build();
  return members;
}

// The revision is signed, so 0 or a negative number passes the read and is turned down later by
// draft_propose_args_refusal with its own message.
const RecordMembers<DraftProposeArgs>& record_members(const DraftProposeArgs*) {
  static const auto members = RecordMembers<DraftProposeArgs>("DraftProposeArgs")
                                  .required<NonEmptyStringCodec>("draft_id", &DraftProposeArgs::draft_id)
                                  .required("expected_revision", &DraftProposeArgs::expected_revision)
                                  .required("patch", &DraftProposeArgs::patch)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Unlike the argument records, this one does not refuse unknown keys. The order of the entries is
// also the key order of the text that snapshot_cursor_encode wraps.
const RecordMembers<SnapshotCursor>& record_members(const SnapshotCursor*) {
  static const auto members = RecordMembers<SnapshotCursor>("SnapshotCursor")
                                  .required("draft_id", &SnapshotCursor::draft_id)
                                  .required("snapshot_revision", &SnapshotCursor::snapshot_revision)
                                  .required("last_index", &SnapshotCursor::last_index)
                                  .build();
  return members;
}

// The value is already parsed, and a nlohmann::json object holds one value per key, so a key
// repeated in the original text can no longer be noticed here.
base::Result<DatasetIngestArgs> dataset_ingest_args_from_value(const json& v) {
  return base::read_record<DatasetIngestArgs>(v);
}
base::Result<DatasetSampleArgs> dataset_sample_args_from_value(const json& v) {
  return base::read_record<DatasetSampleArgs>(v);
}
base::Result<SelectorArgs> selector_args_from_value(const json& v) { return base::read_record<SelectorArgs>(v); }
base::Result<DraftCreateArgs> draft_create_args_from_value(const json& v) {
  return base::read_record<DraftCreateArgs>(v);
}
base::Result<DraftProposeArgs> draft_propose_args_from_value(const json& v) {
  return base::read_record<DraftProposeArgs>(v);
}

json selector_args_to_value(const SelectorArgs& s) { return base::to_value(s); }

namespace {
// Inclusive limit: a selector with 200 ids passes, one with 201 is refused.
constexpr std::size_t kMaxSelectorSourceIds = 200;
}

std::optional<std::string> draft_create_args_refusal(const DraftCreateArgs& a) {
  // The comparison is exact and case-sensitive: "terms" passes, "Terms" gets the message.
  if (a.kind != "terms" && a.kind != "rules") return "当前仅支持创建术语审核表或规则审核表";
  return std::nullopt;
}

std::optional<std::string> dataset_ingest_args_refusal(const DatasetIngestArgs& a) {
  // "correction_pairs" and "correction_candidates" have row types in dataset_rows.hpp but are not
  // in this list, so they are refused like an unknown kind.
  for (std::string_view k : {"bilingual_units", "term_candidates", "rule_candidates", "rule_source_doc"})
    if (a.kind == k) return std::nullopt;
  return "当前仅支持术语提取与规则蒸馏所需的数据类型";
}

std::optional<std::string> dataset_sample_args_refusal(const DatasetSampleArgs& a) {
  if (!a.selector) return std::nullopt;
  const auto& s = *a.selector;
  // Each limit applies only to a member that is present: page 0 is refused, while an absent page
  // or an empty id list passes.
  if ((s.page && *s.page == 0) || (s.sourceIds && s.sourceIds->size() > kMaxSelectorSourceIds))
    return "selector is outside the frozen bounds";
  return std::nullopt;
}

std::optional<std::string> draft_propose_args_refusal(const DraftProposeArgs& a) {
  // The field's default of 0 is below the limit too, so a record that was never filled in is
  // refused as well.
  if (a.expected_revision < 1) return "expected_revision must be at least 1";
  return std::nullopt;
}

// For draft d1, revision 3 and last index 49 the text inside the Base64 is
// {"draft_id":"d1","snapshot_revision":3,"last_index":49}, and the next page begins at 50.
std::string snapshot_cursor_encode(const SnapshotCursor& c) { return base::base64_encode(base::to_compact(c)); }

base::Result<SnapshotCursor> snapshot_cursor_from_json(std::string_view text) {
  return base::read_record_text<SnapshotCursor>(text);
}

// Undoes snapshot_cursor_encode in reverse order, Base64 first and then the JSON. Both failures
// carry the same prefix, so a caller can recognise a bad cursor without knowing which step failed.
base::Result<SnapshotCursor> snapshot_cursor_decode(std::string_view cursor) {
  auto bytes = base::base64_decode(cursor);
  if (!bytes.ok()) return base::Error{"CURSOR_INVALID:" + bytes.error()};
  auto c = snapshot_cursor_from_json(*bytes);
  if (!c.ok()) return base::Error{"CURSOR_INVALID:" + c.error()};
  return c;
}

}  // namespace linvo::app::agent::records
