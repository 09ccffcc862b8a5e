#pragma once
// The dataset scope of rule and correction candidate artifacts and the correction origin map.
//
// Scope key: "t:" tenant 1F "d:" domain 1F "l:" src ">" tgt. Tenant and domain are 1 to 32 of
// a-z, 0-9 and "-"; a language is subtags joined by "-", the first 2 or 3 lower-case letters,
// the others 1 to 8 lower-case letters or digits. Languages are lowered (ASCII) before the check,
// domains are not. An empty value takes its default ("local" for the tenant, "und" otherwise) in
// the key, while the record keeps it as given.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"

namespace linvo::app::agent::dataset_ingest {

struct ScopeDefaults {
  std::string tenant = "local", domain = "und", src_lang = "und", tgt_lang = "und";
};
ScopeDefaults dataset_scope_default();

// "SCOPE_KEY_INVALID:tenant|domain|src_lang|tgt_lang" at the first value that fails.
base::Result<std::string> scope_key_compose(std::string_view tenant, std::string_view domain,
                                            std::string_view src_lang, std::string_view tgt_lang);
base::Result<records::ScopeMeta> dataset_scope_build(const std::optional<std::string>& src_lang,
                                            const std::optional<std::string>& tgt_lang,
                                            const std::optional<std::string>& domain);

// One line of a correction_pairs artifact mapped to the byte range of the staged file it came
// from.
struct OriginMapEntry {
  std::string source_file_handle;
  std::string segment_hash;  // 64 hex digits
  std::uint64_t line = 0;
  std::uint64_t raw_byte_start = 0;
  std::uint64_t raw_byte_end = 0;  // exclusive
  bool operator==(const OriginMapEntry&) const = default;
};

// Checks each entry in order (line from 1, no repeated line, start < end, handle among the
// ingest's handles) and lowers the ASCII letters of `segment_hash`. "ORIGIN_MAP_INVALID:..." texts.
base::Result<std::vector<OriginMapEntry>> origin_map_normalize(const std::vector<OriginMapEntry>& entries,
                                                               const std::set<std::string>& handles);

}  // namespace linvo::app::agent::dataset_ingest
