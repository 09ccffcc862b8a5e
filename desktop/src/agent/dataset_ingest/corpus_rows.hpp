#pragma once
// The parsers of the row kinds whose lines become sealed texts: "rule_source_doc" (segments of a
// style guide or client feedback, the only corpus rule quotes may cite) and the two kinds that
// become bilingual units, "bilingual_units" and "correction_pairs". Each returns the payload bytes
// (compact, same rows give the same bytes) and the row count, or the first failing line's text.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::dataset_ingest {

inline constexpr std::size_t kCorpusMaxTextBytes = 65'536;
inline constexpr std::size_t kCorpusMaxTotalBytes = 20'971'520;

struct ParsedPayload {
  std::string payload;
  std::size_t row_count = 0;
};

// `handles`: the ingest's source file handles; every segment must name one of them, and the
// segments of one handle number 1, 2, 3 ... by `source_pos`, while `pos` grows strictly over the
// whole file.
base::Result<ParsedPayload> ingest_corpus_rows(std::string_view text, std::string_view source_role,
                                               const std::set<std::string>& handles);
// `kind` is "correction_pairs" or "bilingual_units"; the payload is a JSON array of units.
base::Result<ParsedPayload> ingest_unit_rows(std::string_view kind, std::string_view text);

}  // namespace linvo::app::agent::dataset_ingest
