/*
 * Maps draft patches to and from JSON. Each operation kind has a member table that ties its keys
 * to its fields; two codecs add the selector that is either a string or an object, and the choice
 * of a kind by its tag. Reading goes from the Patch table through the PatchOp codec to the table
 * of the chosen kind, and writing takes the same way with the variant's index supplying the tag.
 * The variant, the list of names and the switch in body must therefore keep the same order.
 */
#include "desktop/src/agent/records/patch.hpp"

#include "base/record.hpp"
#include "desktop/src/records/tagged.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;
using json = nlohmann::json;

// The unnamed pointer only selects the overload and is not read. The table is built on the first
// call, which C++ makes thread-safe for a local static, and every later call returns the same
// object.
const RecordMembers<ItemSelector>& record_members(const ItemSelector*) {
  static const auto members =
      RecordMembers<ItemSelector>("ItemSelector").required("item", &ItemSelector::item).deny_unknown_fields().build();
  return members;
}

}  // namespace linvo::app::agent::records

namespace linvo::base {

// An explicit specialization must be declared before the first use that would instantiate the
// general template, and in a namespace enclosing it. Hence both codecs stand in linvo::base, ahead
// of the AssignTarget and Patch tables whose fields have these types.
template <>
struct Codec<app::agent::records::TargetSelector> {
  static std::string expected() { return "untagged enum TargetSelector"; }
  static JsonStatus from_value(const json& v, app::agent::records::TargetSelector& out) {
    return read_untagged(
        "TargetSelector",
        [&]() -> JsonStatus {
          if (!v.is_string()) return JsonStatus::fail("");
          out.value = v.get<std::string>();
          return {};
        },
        [&]() -> JsonStatus {
          // Read into a local, so a failed object form leaves out as it was.
          app::agent::records::ItemSelector item;
          LINVO_JSON_TRY(members_of<app::agent::records::ItemSelector>().read_value(v, item));
          out.value = std::move(item);
          return {};
        });
  }
  // The value is buffered first, then tried form by form.
  static JsonStatus from_text(JsonTextReader& r, app::agent::records::TargetSelector& out) {
    // The reader moves forward as it reads, so a second form could not start again from the text.
    // Errors from the buffered value have no position of their own, which is why they pass through
    // fix_position.
    json v;
    LINVO_JSON_TRY(r.read_value(v));
    return r.fix_position(from_value(v, out));
  }
  static void write(JsonWriter& w, const app::agent::records::TargetSelector& s) {
    // A string is written bare and an item as an object, so the output reads back as the same
    // alternative.
    if (const auto* str = std::get_if<std::string>(&s.value)) {
      w.string(*str);
    } else {
      Codec<app::agent::records::ItemSelector>::write(w, std::get<app::agent::records::ItemSelector>(s.value));
    }
  }
  static json to_value(const app::agent::records::TargetSelector& s) {
    if (const auto* str = std::get_if<std::string>(&s.value)) return *str;
    return members_of<app::agent::records::ItemSelector>().to_value(std::get<app::agent::records::ItemSelector>(s.value));
  }
};

// Tagged by "op": the kind is resolved when "op" is met, the other members are held and read by
// the kind's own table afterwards.
template <>
struct Codec<app::agent::records::PatchOp> {
  static std::string expected() { return std::string(app::records::kPatchOpTag.expected); }
  static JsonStatus from_value(const json& v, app::agent::records::PatchOp& out) {
    // The split yields the tag's position and the remaining members; body then serves this reader
    // and the text reader alike.
    TaggedParts parts;
    LINVO_JSON_TRY(read_tagged(v, app::records::kPatchOpTag, parts));
    return body(parts, out);
  }
  static JsonStatus from_text(JsonTextReader& r, app::agent::records::PatchOp& out) {
    return read_tagged_text(r, app::records::kPatchOpTag, [&](const TaggedParts& parts) { return body(parts, out); });
  }
  static void write(JsonWriter& w, const app::agent::records::PatchOp& op) {
    w.begin_object();
    w.key(app::records::kPatchOpTag.key);
    // The index selects the name: a DropGroupOp has index 3 and is written under the fourth name.
    w.string(app::records::kPatchOpNames[op.index()]);
    // Inside the visitor v is a const reference, so decay is needed to get the plain record type
    // that the table lookup takes. write_members adds to the object already open, which puts the
    // tag and the members side by side.
    std::visit([&](const auto& v) { members_of<std::decay_t<decltype(v)>>().write_members(w, v); }, op);
    w.end_object();
  }
  static json to_value(const app::agent::records::PatchOp& op) {
    json o = std::visit([](const auto& v) { return members_of<std::decay_t<decltype(v)>>().to_value(v); }, op);
    // The tag joins the finished object of the kind. nlohmann::json sorts its keys, so "op" is not
    // necessarily first here, as it is in write. The literal has to stay equal to kPatchOpTag.key,
    // or values made here could not be read back.
    o["op"] = std::string(app::records::kPatchOpNames[op.index()]);
    return o;
  }

 private:
  // Reads one kind into a fresh record and moves it into the variant only on success, so a failed
  // read leaves the caller's operation unchanged. The assignment also switches the variant to that
  // kind.
  template <class V>
  static JsonStatus one(const TaggedParts& parts, app::agent::records::PatchOp& out) {
    V rec{};
    LINVO_JSON_TRY(read_variant_body(parts, rec));
    out = std::move(rec);
    return {};
  }
  // Case numbers are positions in the name list and in the variant. The default stands for
  // position 6, the last kind; a kind added behind it needs its own case, or its tag would be read
  // as an AssignTargetOp.
  static JsonStatus body(const TaggedParts& parts, app::agent::records::PatchOp& out) {
    switch (parts.tag) {
      case 0: return one<app::agent::records::SetDecisionOp>(parts, out);
      case 1: return one<app::agent::records::EditItemOp>(parts, out);
      case 2: return one<app::agent::records::AssignLibraryOp>(parts, out);
      case 3: return one<app::agent::records::DropGroupOp>(parts, out);
      case 4: return one<app::agent::records::SetKindOp>(parts, out);
      case 5: return one<app::agent::records::AddItemsOp>(parts, out);
      default: return one<app::agent::records::AssignTargetOp>(parts, out);
    }
  }
};

}  // namespace linvo::base

namespace linvo::app::agent::records {

// Both values are plain strings to this table: a missing one is refused, an unfamiliar decision is
// not.
const RecordMembers<SetDecisionOp>& record_members(const SetDecisionOp*) {
  using O = SetDecisionOp;
  static const auto members = RecordMembers<O>("SetDecision")
                                  .variant_of("PatchOp")
                                  .required("item_key", &O::item_key)
                                  .required("decision", &O::decision)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// The field is new_ because new is a C++ keyword; the JSON key stays "new". An optional field has
// one absent state, so after reading, a key left out and a key given as null look the same.
const RecordMembers<EditItemOp>& record_members(const EditItemOp*) {
  using O = EditItemOp;
  // Only item_key must be given in the array form; the array may end after any later value.
  static const auto members = RecordMembers<O>("EditItem")
                                  .variant_of("PatchOp")
                                  .required("item_key", &O::item_key)
                                  .optional("source", &O::source, Emit::always)
                                  .optional("target", &O::target, Emit::always)
                                  .optional("note", &O::note, Emit::always)
                                  .optional("item_type", &O::item_type, Emit::always)
                                  .optional("operation", &O::operation, Emit::always)
                                  .optional("old", &O::old, Emit::always)
                                  .optional("new", &O::new_, Emit::always)
                                  .optional("term", &O::term, Emit::always)
                                  .optional("rule_label", &O::rule_label, Emit::always)
                                  .optional("rule_text", &O::rule_text, Emit::always)
                                  .optional("rule_scope", &O::rule_scope, Emit::always)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// In the object form all three members may be missing, so an operation that names neither item,
// group nor library still reads without error. Whoever applies it has to decide which combinations
// mean something.
const RecordMembers<AssignLibraryOp>& record_members(const AssignLibraryOp*) {
  using O = AssignLibraryOp;
  // The array form must reach library_id; a short one always reports the length 2.
  static const auto members = RecordMembers<O>("AssignLibrary")
                                  .variant_of("PatchOp")
                                  .every_member_in_array()
                                  .short_array_length(2)
                                  .optional("item_key", &O::item_key, Emit::always)
                                  .optional("group", &O::group, Emit::always)
                                  .optional("library_id", &O::library_id, Emit::always)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// The group is the only member and is required, so a drop without a target cannot be read.
const RecordMembers<DropGroupOp>& record_members(const DropGroupOp*) {
  static const auto members = RecordMembers<DropGroupOp>("DropGroup")
                                  .variant_of("PatchOp")
                                  .required("group", &DropGroupOp::group)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

const RecordMembers<SetKindOp>& record_members(const SetKindOp*) {
  static const auto members = RecordMembers<SetKindOp>("SetKind")
                                  .variant_of("PatchOp")
                                  .required("item_key", &SetKindOp::item_key)
                                  .required("kind", &SetKindOp::kind)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Carries only the id of the source artifact; the items themselves are not part of the operation.
const RecordMembers<AddItemsOp>& record_members(const AddItemsOp*) {
  static const auto members = RecordMembers<AddItemsOp>("AddItems")
                                  .variant_of("PatchOp")
                                  .required("source_artifact_id", &AddItemsOp::source_artifact_id)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// The selector goes through the TargetSelector codec above, so it may be a string or an item
// object. library_id may be left out of an object, but needed_in_array applies to the member
// before it and makes the array form supply that element too.
const RecordMembers<AssignTargetOp>& record_members(const AssignTargetOp*) {
  static const auto members = RecordMembers<AssignTargetOp>("AssignTarget")
                                  .variant_of("PatchOp")
                                  .required("selector", &AssignTargetOp::selector)
                                  .optional("library_id", &AssignTargetOp::library_id, Emit::always)
                                  .needed_in_array()
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// The operations land in a vector in the order given. The table requires the key "ops" but sets no
// least number of operations.
const RecordMembers<Patch>& record_members(const Patch*) {
  static const auto members =
      RecordMembers<Patch>("Patch").required("ops", &Patch::ops).deny_unknown_fields().build();
  return members;
}

// Patch has a member table of its own and uses the record readers; PatchOp and TargetSelector have
// only codecs, so they go through the readers that work by codec.
base::Result<Patch> patch_from_json_text(std::string_view text) { return base::read_record_text<Patch>(text); }
base::Result<Patch> patch_from_json_value(const json& v) { return base::read_record<Patch>(v); }
base::Result<PatchOp> patch_op_from_json_text(std::string_view text) { return base::read_text_as<PatchOp>(text); }
base::Result<PatchOp> patch_op_from_json_value(const json& v) { return base::read_as<PatchOp>(v); }
base::Result<TargetSelector> target_selector_from_json(const json& v) { return base::read_as<TargetSelector>(v); }

// The writers divide in the same way: to_compact for the record with a table, write_as for the
// operation with a codec.
std::string patch_to_json(const Patch& p) { return base::to_compact(p); }
std::string patch_op_to_json(const PatchOp& op) { return base::write_as(op); }
json target_selector_to_json(const TargetSelector& s) { return base::Codec<TargetSelector>::to_value(s); }

}  // namespace linvo::app::agent::records
