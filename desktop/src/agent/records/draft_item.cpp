/*
 * Reads and writes the stored body of a draft item, using one member table for both directions.
 * The table's order therefore fixes the positions of the array form as well as the order of the
 * written keys. The `v2` member has a codec that checks only that it is an object and keeps it
 * whole; its members are interpreted by the typed reader in draft_item_v2.cpp.
 */
#include "desktop/src/agent/records/draft_item.hpp"

#include "base/json_reader.hpp"
#include "base/record.hpp"

namespace linvo::app::agent::records {

namespace {

// The number counts the entries of the member table below, so adding or removing a member means
// changing this text too.
constexpr std::string_view kExpected = "struct DraftItem with 16 elements";

// The version-2 item as an opaque object in document order.
struct DraftItemV2Codec {
  static std::string expected() { return "struct DraftItemV2"; }
  static base::JsonStatus from_value(const nlohmann::json& v, nlohmann::ordered_json& out) {
    if (!v.is_object()) return base::record_detail::type_error(v, expected());
    // A plain json value has its keys sorted already, so this path yields sorted order; only
    // from_text can keep the order of the document.
    out = nlohmann::ordered_json::parse(v.dump());
    return {};
  }
  static base::JsonStatus from_text(base::JsonTextReader& r, nlohmann::ordered_json& out) {
    const int c = r.skip_ws();
    // End of input is not a wrong type, so it is left to read_value.
    if (c != '{' && c != base::JsonTextReader::kEof) return r.peek_invalid_type(expected());
    return r.read_value(out);
  }
  static void write(base::JsonWriter& w, const nlohmann::ordered_json& v) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::ordered_json& v) {
    return nlohmann::json::parse(v.dump());
  }
};

}  // namespace

// An item read without a "lifecycle" key keeps this value, since the struct's initialiser calls
// this function.
std::string draft_item_lifecycle_default() { return "active"; }

// Members marked as defaulted may be missing and then keep the struct's initial value, for example
// 0 for `freq`.
const base::RecordMembers<DraftItem>& record_members(const DraftItem*) {
  using base::Emit;
  static const auto members =
      base::RecordMembers<DraftItem>("DraftItem")
          .required("itemKey", &DraftItem::itemKey)
          .required("source", &DraftItem::source)
          .required("target", &DraftItem::target)
          .defaulted("note", &DraftItem::note)
          .required("decision", &DraftItem::decision)
          .defaulted("group", &DraftItem::group)
          .defaulted("freq", &DraftItem::freq)
          .defaulted("confidence", &DraftItem::confidence)
          .defaulted("kind", &DraftItem::kind)
          .defaulted("sampleSrc", &DraftItem::sampleSrc)
          .defaulted("sampleTgt", &DraftItem::sampleTgt)
          .defaulted("lifecycle", &DraftItem::lifecycle)
          .defaulted("origins", &DraftItem::origins)
          .optional<FrequencyEvidenceCodec>("freqEvidence", &DraftItem::freqEvidence, Emit::non_empty)
          .optional("supersedesCandidateId", &DraftItem::supersedesCandidateId, Emit::non_empty)
          .optional<DraftItemV2Codec>("v2", &DraftItem::v2, Emit::non_empty)
          .build();
  return members;
}

base::Result<DraftItem> draft_term_item_from_json(std::string_view bytes) {
  base::JsonTextReader r(bytes);
  const int c = r.skip_ws();
  // The record reader names the record alone; a body names the record with its field count.
  if (c != '{' && c != '[' && c != base::JsonTextReader::kEof) {
    return base::Error{base::JsonStatus(r.peek_invalid_type(kExpected)).text()};
  }
  DraftItem item;
  auto st = base::members_of<DraftItem>().read_text(r, item);
  // The record reader stops after the closing bracket; without this step, text following the body
  // would go unnoticed. It runs only after a good read, so the first error is the one reported.
  if (st.ok()) st = r.end();
  if (!st.ok()) return st.to_error();
  return item;
}

void draft_term_item_write_json(const DraftItem& item, std::string& out) {
  base::JsonWriter w(base::JsonStyle::compact);
  base::members_of<DraftItem>().write(w, item);
  out.append(w.str());
}

nlohmann::json draft_term_item_to_json(const DraftItem& item) { return base::to_value(item); }

}  // namespace linvo::app::agent::records
