/*
 * Defines how the answers of the document commands look as JSON. Most records are described by a
 * member table that pairs each JSON name with a struct field, and the codecs above the tables
 * cover the fields whose JSON form differs from their C++ type. An opened document has no table
 * here: it is assembled by hand, because some of its members appear only under a condition and
 * their order matters. The tables are built on first use and then shared by later calls.
 */
#include "desktop/src/documents/records.hpp"

#include <array>

#include "base/record.hpp"

namespace linvo::base {

// A tag finding of the verification is written (and read) as its mid alone.
template <>
struct Codec<engine::TagMismatch> {
  // This specialisation has to stay ahead of the tables below, since the language requires it to
  // be declared before anything instantiates the codec for this type.
  static std::string expected() { return "a string"; }
  // Reading fills in only the mid and leaves the rest of the finding as it was.
  static JsonStatus from_value(const json& v, engine::TagMismatch& out) {
    return Codec<std::string>::from_value(v, out.mid);
  }
  static JsonStatus from_text(JsonTextReader& r, engine::TagMismatch& out) { return r.read_string(out.mid); }
  static void write(JsonWriter& w, const engine::TagMismatch& v) { w.string(v.mid); }
  static json to_value(const engine::TagMismatch& v) { return v.mid; }
};

}  // namespace linvo::base

namespace linvo::engine {

namespace {

using base::JsonStatus;
using base::RecordMembers;

// A flag held as a bool and written as one of two names: `names[1]` for true, `names[0]` for false.
template <const std::array<std::string_view, 2>& names>
struct FlagNameCodec {
  static std::string expected() { return "variant identifier"; }
  // The position of the match is the value: with the confidence names, "high" is at 0 and gives
  // false, "low" is at 1 and gives true. An unknown name fails and leaves `out` untouched.
  static JsonStatus by_name(std::string_view s, bool& out) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == s) {
        out = k == 1;
        return {};
      }
    }
    return JsonStatus::fail(base::json_unknown_variant(s, names));
  }
  static JsonStatus from_value(const base::json& v, bool& out) {
    // The kind is checked first because get_ref to a string throws on a value of another type.
    if (!v.is_string()) return JsonStatus::fail(base::json_invalid_type(base::describe_found(v), "variant identifier"));
    return by_name(v.get_ref<const std::string&>(), out);
  }
  static JsonStatus from_text(base::JsonTextReader& r, bool& out) {
    std::string s;
    LINVO_JSON_TRY(r.read_string(s, "variant identifier"));
    // by_name sees only the string and not the reader, so its failure goes through fix_position
    // before it is returned.
    return r.fix_position(by_name(s, out));
  }
  static void write(base::JsonWriter& w, bool v) { w.string(names[v ? 1 : 0]); }
  static base::json to_value(bool v) { return std::string(names[v ? 1 : 0]); }
};

// The order carries the meaning: index 1 is written when in_description is true, so swapping the
// names would invert each verdict both when read and when written.
constexpr std::array<std::string_view, 2> kSectionNames = {engine::kClaimsSection, engine::kDescriptionSection};
// Also ordered by the flag, which is the reverse of confidence: a suspect verdict is "low".
constexpr std::array<std::string_view, 2> kConfidenceNames = {"high", "low"};  // suspect

}  // namespace

// The unnamed pointer only selects the overload by its type and is never read. The table is a
// function static, so the returned reference stays valid for later callers.
const RecordMembers<SectionVerdict>& record_members(const SectionVerdict*) {
  static const auto members = RecordMembers<SectionVerdict>("SectionVerdict")
                                  .required("mid", &SectionVerdict::mid)
                                  .required<FlagNameCodec<kSectionNames>>("section", &SectionVerdict::in_description)
                                  .required<FlagNameCodec<kConfidenceNames>>("confidence", &SectionVerdict::suspect)
                                  .required("reason", &SectionVerdict::reason)
                                  .build();
  return members;
}

const RecordMembers<SectionReport>& record_members(const SectionReport*) {
  static const auto members = RecordMembers<SectionReport>("SectionReport")
                                  .required("verdicts", &SectionReport::verdicts)
                                  .required("claimsCount", &SectionReport::claimsCount)
                                  .required("specCount", &SectionReport::specCount)
                                  .required("mode", &SectionReport::mode)
                                  .required("available", &SectionReport::available)
                                  .required("anomalyCodes", &SectionReport::anomalyCodes)
                                  .required("hasTitleEvidence", &SectionReport::hasTitleEvidence)
                                  .build();
  return members;
}

const RecordMembers<PatchVerification>& record_members(const PatchVerification*) {
  // The name given to the table differs from the struct's, so a search for one does not find the
  // other.
  static const auto members = RecordMembers<PatchVerification>("VerifyReport")
                                  .required("passed", &PatchVerification::passed)
                                  .required("wellFormed", &PatchVerification::wellFormed)
                                  .required("revIntegrityOk", &PatchVerification::revIntegrityOk)
                                  .required("tagMismatch", &PatchVerification::tagMismatch)
                                  .required("lockedChanged", &PatchVerification::lockedChanged)
                                  .build();
  return members;
}

}  // namespace linvo::engine

namespace linvo::app::documents {

// open_sdlxliff_document_json produces the same text straight from the segment views, so a change
// to the members, their order or their conditions has to be made there as well.
nlohmann::json opened_document_to_value(const OpenedSdlxliff& d) {
  // Each segment keeps its members in declaration order: a free value would sort them.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["segments"] = engine::segments_to_json(d.segments);
  // Left out at zero: a reader must take a missing member as no segments skipped.
  if (d.unread_segments > 0) o["unreadSegments"] = d.unread_segments;
  // A default-constructed value is null, so both language members are present even when the
  // document names no language.
  o["sourceLanguage"] = d.source_language ? nlohmann::ordered_json(*d.source_language) : nlohmann::ordered_json();
  o["targetLanguage"] = d.target_language ? nlohmann::ordered_json(*d.target_language) : nlohmann::ordered_json();
  if (d.not_sdlxliff) o["notSdlxliff"] = *d.not_sdlxliff;
  if (d.read_only) o["readOnly"] = true;
  // The result goes on as finished text because a plain json object sorts its keys: copied member
  // by member, "notSdlxliff" and "readOnly" would come before "segments".
  return base::written_json(base::to_json_text(o));
}

const base::RecordMembers<ApplyFixesResult>& record_members(const ApplyFixesResult*) {
  // The JSON names are camel case while the fields are not, so each pair is spelled out; `verify`
  // is itself a record, with its table above.
  static const auto members = base::RecordMembers<ApplyFixesResult>("ApplyFixesResult")
                                  .required("applied", &ApplyFixesResult::applied)
                                  .required("skipped", &ApplyFixesResult::skipped)
                                  .required("already", &ApplyFixesResult::already)
                                  .required("droppedLocked", &ApplyFixesResult::dropped_locked)
                                  .required("droppedStale", &ApplyFixesResult::dropped_stale)
                                  .required("verify", &ApplyFixesResult::verify)
                                  .build();
  return members;
}

}  // namespace linvo::app::documents
