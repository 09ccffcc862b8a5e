/*
 * Binds the fields of the reply records to the camelCase keys they go by, pairing each key string
 * with a pointer to member. A caller picks a table by overload: the pointer parameter is unnamed
 * and never read, so a null pointer of the right type will do. Each table is a function-local
 * static, built on the first call and handed out by reference from then on. The compiler checks
 * the member pointers but not the key strings, so a misspelt key still builds.
 */
#include "desktop/src/tm/records.hpp"

#include "base/record.hpp"

namespace linvo::app::tm {

using base::Emit;
using base::RecordMembers;

// The two std::optional fields go through optional() with Emit::always, while the counters and the
// generation are required(). The calls follow the struct's field order. A field added to the
// struct alone still compiles, but it has no key until it is listed here too.
const RecordMembers<TmOverview>& record_members(const TmOverview*) {
  // Initialised once, even when several threads make the first call together, as C++ guarantees
  // for function-local statics. Static storage also keeps the returned reference valid after the
  // call, where a plain local would leave it dangling.
  static const auto members = RecordMembers<TmOverview>("TmOverview")
                                  .required("pairCount", &TmOverview::pair_count)
                                  .required("registeredSources", &TmOverview::registered_sources)
                                  .required("linkedSources", &TmOverview::linked_sources)
                                  .required("missingSources", &TmOverview::missing_sources)
                                  .required("generation", &TmOverview::generation)
                                  .optional("lastRebuiltAt", &TmOverview::last_rebuilt_at, Emit::always)
                                  .optional("migrationError", &TmOverview::migration_error, Emit::always)
                                  .build();
  return members;
}

// source_file is the one field here that can be absent, hence optional(); an absent value and an
// empty string are different states of it.
const RecordMembers<TmPairRecord>& record_members(const TmPairRecord*) {
  static const auto members = RecordMembers<TmPairRecord>("TmPairRecord")
                                  .required("id", &TmPairRecord::id)
                                  .required("srcRaw", &TmPairRecord::src_raw)
                                  .required("tgt", &TmPairRecord::tgt)
                                  .optional("sourceFile", &TmPairRecord::source_file, Emit::always)
                                  .required("len", &TmPairRecord::len)
                                  .required("useCount", &TmPairRecord::use_count)
                                  .required("createdSeq", &TmPairRecord::created_seq)
                                  .required("lastSeenSeq", &TmPairRecord::last_seen_seq)
                                  .build();
  return members;
}

// The elements of items are TmPairRecord values, whose keys are set in the overload above; this
// table names just the two outer keys.
const RecordMembers<TmPairListPage>& record_members(const TmPairListPage*) {
  static const auto members = RecordMembers<TmPairListPage>("TmPairListPage")
                                  .required("items", &TmPairListPage::items)
                                  .required("total", &TmPairListPage::total)
                                  .build();
  return members;
}

const RecordMembers<TmStats>& record_members(const TmStats*) {
  static const auto members = RecordMembers<TmStats>("TmStats").required("count", &TmStats::count).build();
  return members;
}

const RecordMembers<TmSourceFileCount>& record_members(const TmSourceFileCount*) {
  static const auto members = RecordMembers<TmSourceFileCount>("TmSourceFileCount")
                                  .required("sourceFile", &TmSourceFileCount::source_file)
                                  .required("count", &TmSourceFileCount::count)
                                  .build();
  return members;
}

// pairCount and registeredSources also occur in the TmOverview table, but here they are bound to
// this struct's own members, so renaming a key in one table leaves the other as it was.
const RecordMembers<TmLanguagePair>& record_members(const TmLanguagePair*) {
  static const auto members = RecordMembers<TmLanguagePair>("TmLanguagePair")
                                  .required("sourceLang", &TmLanguagePair::source_lang)
                                  .required("targetLang", &TmLanguagePair::target_lang)
                                  .required("pairCount", &TmLanguagePair::pair_count)
                                  .required("registeredSources", &TmLanguagePair::registered_sources)
                                  .build();
  return members;
}

const RecordMembers<TmClearPreview>& record_members(const TmClearPreview*) {
  static const auto members = RecordMembers<TmClearPreview>("TmClearPreview")
                                  .required("token", &TmClearPreview::token)
                                  .required("count", &TmClearPreview::count)
                                  .required("sourceLang", &TmClearPreview::source_lang)
                                  .required("targetLang", &TmClearPreview::target_lang)
                                  .build();
  return members;
}

const RecordMembers<TmSourceIssue>& record_members(const TmSourceIssue*) {
  static const auto members = RecordMembers<TmSourceIssue>("TmSourceIssue")
                                  .required("path", &TmSourceIssue::path)
                                  .required("reason", &TmSourceIssue::reason)
                                  .build();
  return members;
}

// missing holds TmSourceIssue values, so the keys inside its elements are path and reason from the
// overload above.
const RecordMembers<TmRebuildPreview>& record_members(const TmRebuildPreview*) {
  static const auto members = RecordMembers<TmRebuildPreview>("TmRebuildPreview")
                                  .required("token", &TmRebuildPreview::token)
                                  .required("readableFiles", &TmRebuildPreview::readable_files)
                                  .required("missing", &TmRebuildPreview::missing)
                                  .required("candidatePairs", &TmRebuildPreview::candidate_pairs)
                                  .required("filteredSegs", &TmRebuildPreview::filtered_segs)
                                  .required("estimatedAfterDedup", &TmRebuildPreview::estimated_after_dedup)
                                  .build();
  return members;
}

// filteredSegs is spelled as in the rebuild preview, but the list of TmSourceIssue values is keyed
// skippedFiles here and missing there, so code that handles both replies has to look under two
// names.
const RecordMembers<TmRebuildResult>& record_members(const TmRebuildResult*) {
  static const auto members = RecordMembers<TmRebuildResult>("TmRebuildResult")
                                  .required("written", &TmRebuildResult::written)
                                  .required("skippedFiles", &TmRebuildResult::skipped_files)
                                  .required("filteredSegs", &TmRebuildResult::filtered_segs)
                                  .build();
  return members;
}

}  // namespace linvo::app::tm
