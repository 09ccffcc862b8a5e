#pragma once
// A draft patch: the ordered operations that make one new revision of a review table. The
// readers check only the form (keys, value types, required keys, unknown keys); which values a
// draft admits is the draft code's business.
//
// Written form: compact {"ops":[...]}, each operation an object whose first key is "op",
// followed by every key of its kind, an absent optional value as null.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::agent::records {

// One item, chosen by its key.
struct ItemSelector {
  std::string item;
  bool operator==(const ItemSelector&) const = default;
};
const base::RecordMembers<ItemSelector>& record_members(const ItemSelector*);

// A JSON string ("term_default", "rules_default", ...) or an ItemSelector, tried in this order.
struct TargetSelector {
  std::variant<std::string, ItemSelector> value;
  bool operator==(const TargetSelector&) const = default;
};

struct SetDecisionOp {
  std::string item_key;
  std::string decision;
  bool operator==(const SetDecisionOp&) const = default;
};
struct EditItemOp {
  std::string item_key;
  std::optional<std::string> source, target, note, item_type, operation, old, new_, term, rule_label, rule_text,
      rule_scope;
  bool operator==(const EditItemOp&) const = default;
};
struct AssignLibraryOp {
  std::optional<std::string> item_key, group, library_id;
  bool operator==(const AssignLibraryOp&) const = default;
};
struct DropGroupOp {
  std::string group;
  bool operator==(const DropGroupOp&) const = default;
};
struct SetKindOp {
  std::string item_key;
  std::string kind;
  bool operator==(const SetKindOp&) const = default;
};
struct AddItemsOp {
  std::string source_artifact_id;
  bool operator==(const AddItemsOp&) const = default;
};
struct AssignTargetOp {
  TargetSelector selector;
  std::optional<std::string> library_id;
  bool operator==(const AssignTargetOp&) const = default;
};
const base::RecordMembers<SetDecisionOp>& record_members(const SetDecisionOp*);
const base::RecordMembers<EditItemOp>& record_members(const EditItemOp*);
const base::RecordMembers<AssignLibraryOp>& record_members(const AssignLibraryOp*);
const base::RecordMembers<DropGroupOp>& record_members(const DropGroupOp*);
const base::RecordMembers<SetKindOp>& record_members(const SetKindOp*);
const base::RecordMembers<AddItemsOp>& record_members(const AddItemsOp*);
const base::RecordMembers<AssignTargetOp>& record_members(const AssignTargetOp*);

// The variant's index is the position of its name in kPatchOpNames (records/tagged.hpp).
using PatchOp = std::variant<SetDecisionOp, EditItemOp, AssignLibraryOp, DropGroupOp, SetKindOp, AddItemsOp,
                             AssignTargetOp>;

struct Patch {
  std::vector<PatchOp> ops;
  bool operator==(const Patch&) const = default;
};
const base::RecordMembers<Patch>& record_members(const Patch*);

// A whole patch text (white space around it only); errors end with " at line L column C".
base::Result<Patch> patch_from_json_text(std::string_view text);
// A parsed value (the `patch` of an agent's proposal); errors carry no position.
base::Result<Patch> patch_from_json_value(const nlohmann::json& v);
base::Result<PatchOp> patch_op_from_json_text(std::string_view text);
base::Result<PatchOp> patch_op_from_json_value(const nlohmann::json& v);
base::Result<TargetSelector> target_selector_from_json(const nlohmann::json& v);

std::string patch_to_json(const Patch& p);
std::string patch_op_to_json(const PatchOp& op);
nlohmann::json target_selector_to_json(const TargetSelector& s);

}  // namespace linvo::app::agent::records
