/*
 * Turns the JSON arguments of a domain tool into a typed record or a PARAM_INVALID error. Each
 * parse function supplies only its record reader; the shared path checks for an object, converts
 * whole-number floats, calls the reader and wraps its result. Three records are described here by
 * member tables, and the others are read by functions from the agent records.
 */
#include "desktop/src/agent/domain_commands/args.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/records/non_empty_string_codec.hpp"

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

namespace {

// Exactly one side is filled: a value with a default error, or no value and the reader's message.
// Callers can therefore test value alone.
template <class T>
ArgsRead<T> wrap(base::Result<T> r) {
  if (r.ok()) return ArgsRead<T>{std::move(r).value(), {}};
  return ArgsRead<T>{std::nullopt, domain_error_new("PARAM_INVALID", r.error())};
}

// The arguments as their input schema reads them: an object (never a positional array), and a
// number with no fraction (1.0) is the integer the schema's "integer" accepts.
json as_schema_reads(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range test must come before the casts, since converting an out-of-range double to an
    // integer is undefined. The upper bound, 2^63, is itself excluded. Non-negative results are
    // made unsigned, as nlohmann's parser does: 20.0 becomes unsigned 20, -2.0 becomes signed -2,
    // and 2.5 stays a float.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return d >= 0 ? json(static_cast<std::uint64_t>(d)) : json(static_cast<std::int64_t>(d));
    return v;
  }
  // Arrays and objects are rebuilt element by element, so numbers at any depth are converted;
  // strings such as "1.0" are not touched.
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(as_schema_reads(e));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = as_schema_reads(it.value());
  return out;
}

// The reader gets a converted copy, so the caller's JSON is unchanged. The object check comes
// first, because a list would otherwise reach the reader.
template <class T, class Reader>
ArgsRead<T> read_args(const json& v, Reader&& reader) {
  if (!v.is_object()) return ArgsRead<T>{std::nullopt, domain_error_new("PARAM_INVALID", "arguments must be an object")};
  return wrap(reader(as_schema_reads(v)));
}

}  // namespace

// The pointer parameter is never read; its type only selects the overload. The table is built on
// the first call and shared by later ones. Unknown members are denied, so a misspelt optional
// argument is an error and is not silently ignored.
const base::RecordMembers<ArtifactArgs>& record_members(const ArtifactArgs*) {
  static const auto members = base::RecordMembers<ArtifactArgs>("ArtifactArgs")
                               .required<records::NonEmptyStringCodec>("artifact_id", &ArtifactArgs::artifact_id)
                               .deny_unknown_fields()
                               .build();
  return members;
}

const base::RecordMembers<DraftValidateArgs>& record_members(const DraftValidateArgs*) {
  static const auto members = base::RecordMembers<DraftValidateArgs>("DraftValidateArgs")
                               .required<records::NonEmptyStringCodec>("draft_id", &DraftValidateArgs::draft_id)
                               .deny_unknown_fields()
                               .build();
  return members;
}

// cursor may be left out, but when given it goes through the same non-empty codec as draft_id. A
// page_size sent as 20.0 has already become the integer 20 here.
const base::RecordMembers<DraftSnapshotArgs>& record_members(const DraftSnapshotArgs*) {
  static const auto members = base::RecordMembers<DraftSnapshotArgs>("DraftSnapshotArgs")
                               .required<records::NonEmptyStringCodec>("draft_id", &DraftSnapshotArgs::draft_id)
                               .optional<records::NonEmptyStringCodec>("cursor", &DraftSnapshotArgs::cursor)
                               .optional("page_size", &DraftSnapshotArgs::page_size)
                               .deny_unknown_fields()
                               .build();
  return members;
}

ArgsRead<ArtifactArgs> parse_artifact_args(const json& v) {
  return read_args<ArtifactArgs>(v, [](const json& a) { return base::read_record<ArtifactArgs>(a); });
}
ArgsRead<records::DatasetSampleArgs> parse_dataset_sample_args(const json& v) {
  return read_args<records::DatasetSampleArgs>(v, [](const json& a) { return records::dataset_sample_args_from_value(a); });
}
ArgsRead<DraftSnapshotArgs> parse_draft_snapshot_args(const json& v) {
  return read_args<DraftSnapshotArgs>(v, [](const json& a) { return base::read_record<DraftSnapshotArgs>(a); });
}
ArgsRead<DraftValidateArgs> parse_draft_validate_args(const json& v) {
  return read_args<DraftValidateArgs>(v, [](const json& a) { return base::read_record<DraftValidateArgs>(a); });
}
ArgsRead<records::DraftCreateArgs> parse_draft_create_args(const json& v) {
  return read_args<records::DraftCreateArgs>(v, [](const json& a) { return records::draft_create_args_from_value(a); });
}
// Numbers nested inside the patch have been converted too by the time this reader sees them.
ArgsRead<records::DraftProposeArgs> parse_draft_propose_args(const json& v) {
  return read_args<records::DraftProposeArgs>(v, [](const json& a) { return records::draft_propose_args_from_value(a); });
}
ArgsRead<records::DatasetIngestArgs> parse_dataset_ingest_args(const json& v) {
  return read_args<records::DatasetIngestArgs>(v, [](const json& a) { return records::dataset_ingest_args_from_value(a); });
}

}  // namespace linvo::app::agent::domain_commands
