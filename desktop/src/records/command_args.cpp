/*
 * Turns already parsed command arguments into typed records. Each record_members overload holds
 * the table of keys for one type, and the readers further down hand the JSON value to the base
 * record reader, which reports failure through base::Result. Nothing is written here, so the
 * tables matter for reading only: their row order gives the position of each member when an
 * argument arrives as an array.
 */
#include "desktop/src/records/command_args.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::RecordMembers;

const RecordMembers<Seg>& record_members(const Seg*) {
  // The array ["m1","Hi","Hi"] fills mid, src and plain in this order, so swapping rows would
  // silently exchange texts of the same type. The static is built on the first call and then
  // shared, which keeps the returned reference valid.
  static const auto members = RecordMembers<Seg>("Seg")
                               .required("mid", &Seg::mid)
                               .required("src", &Seg::src)
                               .defaulted("plain", &Seg::plain)
                               .build();
  return members;
}

const RecordMembers<MechSeg>& record_members(const MechSeg*) {
  static const auto members = RecordMembers<MechSeg>("MechSeg")
                               .required("mid", &MechSeg::mid)
                               .required("src", &MechSeg::src)
                               .required("tgt", &MechSeg::tgt)
                               .build();
  return members;
}

const RecordMembers<SectionSeg>& record_members(const SectionSeg*) {
  static const auto members = RecordMembers<SectionSeg>("SectionSeg")
                               .required("mid", &SectionSeg::mid)
                               .required("src", &SectionSeg::src)
                               .build();
  return members;
}

const RecordMembers<ReviewSeg>& record_members(const ReviewSeg*) {
  // Unlike plain in Seg, tgtPlain is required here: a review segment without it is rejected
  // instead of being read with an empty text.
  static const auto members = RecordMembers<ReviewSeg>("ReviewSeg")
                               .required("mid", &ReviewSeg::mid)
                               .required("src", &ReviewSeg::src)
                               .required("tgt", &ReviewSeg::tgt)
                               .required("tgtPlain", &ReviewSeg::tgtPlain)
                               .build();
  return members;
}

const RecordMembers<TmQuery>& record_members(const TmQuery*) {
  // Both enabled and the two limits must be given even when the lookup is switched off. The key
  // topK differs from the field name, and its codec is named explicitly because the field is a
  // usize held in a uint64_t.
  static const auto members = RecordMembers<TmQuery>("TmQuery")
                               .required("enabled", &TmQuery::enabled)
                               .required("threshold", &TmQuery::threshold)
                               .required<base::UsizeCodec>("topK", &TmQuery::top_k)
                               .optional("sourceFiles", &TmQuery::source_files)
                               .build();
  return members;
}

const RecordMembers<MergeItem>& record_members(const MergeItem*) {
  // The field is new_ because new is a C++ keyword; the JSON key stays "new".
  static const auto members = RecordMembers<MergeItem>("MergeItem")
                               .required("id", &MergeItem::id)
                               .required("old", &MergeItem::old)
                               .required("new", &MergeItem::new_)
                               .required("freq", &MergeItem::freq)
                               .build();
  return members;
}

const RecordMembers<Pair>& record_members(const Pair*) {
  static const auto members = RecordMembers<Pair>("Pair")
                               .required("src", &Pair::src)
                               .required("tgt", &Pair::tgt)
                               .required("provenance", &Pair::provenance)
                               .required<base::UsizeCodec>("weight", &Pair::weight)
                               .build();
  return members;
}

// Expands to two readers per type, one for a single record and one for a list: ARG_READERS(Seg,
// seg) defines seg_from_value and seg_list_from_value. The names are joined from the second
// argument, so it must match the declarations in the header.
#define ARG_READERS(Type, prefix)                                                        \
  base::Result<Type> prefix##_from_value(const nlohmann::json& v) {                     \
    return base::read_record<Type>(v);                                                  \
  }                                                                                     \
  base::Result<std::vector<Type>> prefix##_list_from_value(const nlohmann::json& v) {   \
    return base::read_as<std::vector<Type>>(v);                                         \
  }

ARG_READERS(Seg, seg)
ARG_READERS(MechSeg, mech_seg)
ARG_READERS(SectionSeg, section_seg)
ARG_READERS(ReviewSeg, review_seg)
ARG_READERS(StyleRef, style_ref)
ARG_READERS(MergeItem, merge_item)
ARG_READERS(Pair, pair)
#undef ARG_READERS

base::Result<TmQuery> tm_query_from_value(const nlohmann::json& v) { return base::read_record<TmQuery>(v); }

}  // namespace linvo::app::records

namespace linvo::engine {

// StyleRef is an alias for the engine's type, and an alias does not change the namespace searched
// by argument-dependent lookup. This overload therefore has to stay in linvo::engine, or the
// readers above would not find it.
const base::RecordMembers<StyleRef>& record_members(const StyleRef*) {
  static const auto members = base::RecordMembers<StyleRef>("StyleRef")
                               .required("mid", &StyleRef::mid)
                               .required("srcPlain", &StyleRef::srcPlain)
                               .required("tgtPlain", &StyleRef::tgtPlain)
                               .build();
  return members;
}

}  // namespace linvo::engine
