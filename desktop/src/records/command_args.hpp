#pragma once
// Segment and job arguments of the translation, review, check, section and mining commands.
// They are only read, from the parsed argument value (object by key, array by position).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "engine/src/stylerefs.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}  // namespace linvo::base

namespace linvo::engine {
// Found by argument-dependent lookup, so it lives in the record's own namespace.
const base::RecordMembers<StyleRef>& record_members(const StyleRef*);
}  // namespace linvo::engine

namespace linvo::app::records {

struct Seg {
  std::string mid;
  std::string src;
  std::string plain;  // empty when absent
  bool operator==(const Seg&) const = default;
};
const base::RecordMembers<Seg>& record_members(const Seg*);

struct MechSeg {
  std::string mid;
  std::string src;
  std::string tgt;
  bool operator==(const MechSeg&) const = default;
};
const base::RecordMembers<MechSeg>& record_members(const MechSeg*);

struct SectionSeg {
  std::string mid;
  std::string src;
  bool operator==(const SectionSeg&) const = default;
};
const base::RecordMembers<SectionSeg>& record_members(const SectionSeg*);

struct ReviewSeg {
  std::string mid;
  std::string src;
  std::string tgt;
  std::string tgtPlain;
  bool operator==(const ReviewSeg&) const = default;
};
const base::RecordMembers<ReviewSeg>& record_members(const ReviewSeg*);

// A confirmed translation of the same document offered as a style reference; the engine's
// style-reference selection works on the same record.
using StyleRef = engine::StyleRef;

struct TmQuery {
  bool enabled = false;
  double threshold = 0;
  std::uint64_t top_k = 0;  // "topK", usize
  std::optional<std::vector<std::string>> source_files;  // "sourceFiles"; null and absent: none
  bool operator==(const TmQuery&) const = default;
};
const base::RecordMembers<TmQuery>& record_members(const TmQuery*);

struct MergeItem {
  std::uint32_t id = 0;
  std::string old;
  std::string new_;  // key "new"
  std::uint32_t freq = 0;
  bool operator==(const MergeItem&) const = default;
};
const base::RecordMembers<MergeItem>& record_members(const MergeItem*);

struct Pair {
  std::string src;
  std::string tgt;
  std::string provenance;
  std::uint64_t weight = 0;  // usize
  bool operator==(const Pair&) const = default;
};
const base::RecordMembers<Pair>& record_members(const Pair*);

base::Result<Seg> seg_from_value(const nlohmann::json& v);
base::Result<MechSeg> mech_seg_from_value(const nlohmann::json& v);
base::Result<SectionSeg> section_seg_from_value(const nlohmann::json& v);
base::Result<ReviewSeg> review_seg_from_value(const nlohmann::json& v);
base::Result<StyleRef> style_ref_from_value(const nlohmann::json& v);
base::Result<TmQuery> tm_query_from_value(const nlohmann::json& v);
base::Result<MergeItem> merge_item_from_value(const nlohmann::json& v);
base::Result<Pair> pair_from_value(const nlohmann::json& v);

// List arguments (`segs`, `styleRefs`, `items`, `pairs`): the first failing element fails all.
base::Result<std::vector<Seg>> seg_list_from_value(const nlohmann::json& v);
base::Result<std::vector<MechSeg>> mech_seg_list_from_value(const nlohmann::json& v);
base::Result<std::vector<SectionSeg>> section_seg_list_from_value(const nlohmann::json& v);
base::Result<std::vector<ReviewSeg>> review_seg_list_from_value(const nlohmann::json& v);
base::Result<std::vector<StyleRef>> style_ref_list_from_value(const nlohmann::json& v);
base::Result<std::vector<MergeItem>> merge_item_list_from_value(const nlohmann::json& v);
base::Result<std::vector<Pair>> pair_list_from_value(const nlohmann::json& v);

}  // namespace linvo::app::records
