/*
 * Converts the section overrides and the unsaved drafts of a document to and from JSON, and holds
 * the helpers around them: a filter for section names, the reply for loading a draft, and the
 * message for an oversized one. Nothing here opens a file or measures a draft; callers do that and
 * pass in the results.
 */
#include "desktop/src/records/side_files.hpp"

#include "base/record.hpp"
#include "engine/src/sections.hpp"

namespace linvo::app::records {

using base::RecordMembers;

// Any text is accepted as a section name while reading. The restriction to the two known names is
// a separate step, keep_known_sections, which has to be called on the record after it is read.
const RecordMembers<SectionOverrideFile>& record_members(const SectionOverrideFile*) {
  using F = SectionOverrideFile;
  static const auto members = RecordMembers<F>("SectionOverrideFile")
                               .defaulted("fingerprint", &F::fingerprint)
                               .defaulted("overrides", &F::overrides)
                               .defaulted("confirmed", &F::confirmed)
                               .build();
  return members;
}

const RecordMembers<DraftEntry>& record_members(const DraftEntry*) {
  using E = DraftEntry;
  static const auto members = RecordMembers<E>("DraftEntry")
                               .defaulted("mid", &E::mid)
                               .defaulted("target", &E::target)
                               .defaulted("ts", &E::ts)
                               .build();
  return members;
}

const RecordMembers<DraftFile>& record_members(const DraftFile*) {
  using F = DraftFile;
  static const auto members = RecordMembers<F>("DraftFile")
                               .defaulted("fingerprint", &F::fingerprint)
                               .defaulted("drafts", &F::drafts)
                               .defaulted("version", &F::version)
                               .defaulted("revision", &F::revision)
                               .build();
  return members;
}


std::string serialize_section_override_file(const SectionOverrideFile& f) { return base::to_compact(f); }
std::string serialize_draft_entry(const DraftEntry& e) { return base::to_compact(e); }
std::string serialize_draft_file(const DraftFile& f) { return base::to_compact(f); }

// A null pointer gives the bare JSON literal null, not a quoted string or an empty object, so the
// receiver can tell "no draft" from a draft file without entries.
std::string serialize_load_draft_reply(const DraftFile* f) {
  return f == nullptr ? std::string("null") : serialize_draft_file(*f);
}

// The comparison is exact, so a name that differs in case or has a space around it is removed. The
// fingerprint and the confirmed flag stay as they are, even when no override is left.
void keep_known_sections(SectionOverrideFile& f) {
  std::erase_if(f.overrides, [](const auto& kv) { return kv.second != engine::kDescriptionSection && kv.second != engine::kClaimsSection; });
}

// Only builds the text and does not compare: the caller must already know that the size is over
// the limit. For 6000000 bytes the bracket reads 6000000 > 5242880.
std::string draft_too_large_message(std::size_t bytes) {
  return "草稿超尺寸上限(" + std::to_string(bytes) + " > " + std::to_string(kDraftMaxBytes) + " 字节),未写";
}

}  // namespace linvo::app::records
