#include "desktop/src/agent/domain_commands/args.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/unicode.hpp"

namespace linvo::app::agent::domain_commands {

using json = nlohmann::json;

namespace {

// The identifier rule of every domain record: a string with something besides white space,
// passed on untrimmed.
struct IdCodec : base::Codec<std::string> {
  static base::JsonStatus check(const std::string& s) {
    if (base::unicode_trim(s).empty()) return base::JsonStatus::fail("value must not be empty");
    return {};
  }
  static base::JsonStatus from_value(const json& v, std::string& out) {
    LINVO_JSON_TRY(base::Codec<std::string>::from_value(v, out));
    return check(out);
  }
  static base::JsonStatus from_text(base::JsonTextReader& r, std::string& out) {
    LINVO_JSON_TRY(r.read_string(out));
    return r.fix_position(check(out));
  }
};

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
    if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return d >= 0 ? json(static_cast<std::uint64_t>(d)) : json(static_cast<std::int64_t>(d));
    return v;
  }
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

template <class T, class Reader>
ArgsRead<T> read_args(const json& v, Reader&& reader) {
  if (!v.is_object()) return ArgsRead<T>{std::nullopt, domain_error_new("PARAM_INVALID", "arguments must be an object")};
  return wrap(reader(as_schema_reads(v)));
}

}  // namespace

const base::RecordMembers<ArtifactArgs>& record_members(const ArtifactArgs*) {
  static const auto members = base::RecordMembers<ArtifactArgs>("ArtifactArgs")
                               .required<IdCodec>("artifact_id", &ArtifactArgs::artifact_id)
                               .deny_unknown_fields()
                               .build();
  return members;
}

const base::RecordMembers<DraftValidateArgs>& record_members(const DraftValidateArgs*) {
  static const auto members = base::RecordMembers<DraftValidateArgs>("DraftValidateArgs")
                               .required<IdCodec>("draft_id", &DraftValidateArgs::draft_id)
                               .deny_unknown_fields()
                               .build();
  return members;
}

const base::RecordMembers<DraftSnapshotArgs>& record_members(const DraftSnapshotArgs*) {
  static const auto members = base::RecordMembers<DraftSnapshotArgs>("DraftSnapshotArgs")
                               .required<IdCodec>("draft_id", &DraftSnapshotArgs::draft_id)
                               .optional<IdCodec>("cursor", &DraftSnapshotArgs::cursor)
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
ArgsRead<records::DraftProposeArgs> parse_draft_propose_args(const json& v) {
  return read_args<records::DraftProposeArgs>(v, [](const json& a) { return records::draft_propose_args_from_value(a); });
}
ArgsRead<records::DatasetIngestArgs> parse_dataset_ingest_args(const json& v) {
  return read_args<records::DatasetIngestArgs>(v, [](const json& a) { return records::dataset_ingest_args_from_value(a); });
}

}  // namespace linvo::app::agent::domain_commands
