#include "desktop/src/agent/domain_commands/args.hpp"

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

ArgsRead<ArtifactArgs> parse_artifact_args(const json& v) { return wrap(base::read_record<ArtifactArgs>(v)); }
ArgsRead<records::DatasetSampleArgs> parse_dataset_sample_args(const json& v) {
  return wrap(records::dataset_sample_args_from_value(v));
}
ArgsRead<DraftSnapshotArgs> parse_draft_snapshot_args(const json& v) {
  return wrap(base::read_record<DraftSnapshotArgs>(v));
}
ArgsRead<DraftValidateArgs> parse_draft_validate_args(const json& v) {
  return wrap(base::read_record<DraftValidateArgs>(v));
}
ArgsRead<records::DraftCreateArgs> parse_draft_create_args(const json& v) { return wrap(records::draft_create_args_from_value(v)); }
ArgsRead<records::DraftProposeArgs> parse_draft_propose_args(const json& v) {
  return wrap(records::draft_propose_args_from_value(v));
}
ArgsRead<records::DatasetIngestArgs> parse_dataset_ingest_args(const json& v) {
  return wrap(records::dataset_ingest_args_from_value(v));
}

}  // namespace linvo::app::agent::domain_commands
