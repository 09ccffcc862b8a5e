#pragma once
// The section-override and draft side files of a document.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}  // namespace linvo::base

namespace linvo::app::records {

struct SectionOverrideFile {
  std::string fingerprint;
  std::map<std::string, std::string> overrides;  // mid -> section name (any text here)
  bool confirmed = false;
  bool operator==(const SectionOverrideFile&) const = default;
};
const base::RecordMembers<SectionOverrideFile>& record_members(const SectionOverrideFile*);

struct DraftEntry {
  std::string mid;
  std::string target;
  std::int64_t ts = 0;
  bool operator==(const DraftEntry&) const = default;
};
const base::RecordMembers<DraftEntry>& record_members(const DraftEntry*);

struct DraftFile {
  std::string fingerprint;
  std::vector<DraftEntry> drafts;
  std::uint32_t version = 0;
  std::uint64_t revision = 0;
  bool operator==(const DraftFile&) const = default;
};
const base::RecordMembers<DraftFile>& record_members(const DraftFile*);

// Drafts larger than this (compact text, bytes) are not stored.
inline constexpr std::size_t kDraftMaxBytes = 5242880;

std::string serialize_section_override_file(const SectionOverrideFile& f);
// Keeps only the overrides whose section is exactly one of the two section names.
void keep_known_sections(SectionOverrideFile& f);

std::string serialize_draft_entry(const DraftEntry& e);

std::string serialize_draft_file(const DraftFile& f);
// The `load_draft` reply: null when there is no draft.
std::string serialize_load_draft_reply(const DraftFile* f);
// "草稿超尺寸上限(N > 5242880 字节),未写"
std::string draft_too_large_message(std::size_t bytes);

}  // namespace linvo::app::records
