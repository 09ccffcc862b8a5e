/*
 * Plain aggregates with no behaviour beyond the defaulted equality some of them have. A
 * default-constructed record is fully defined: numbers are zero, strings and lists are empty,
 * optionals hold nothing. The record_members overloads lie in the records' own namespace, so an
 * unqualified call finds them through the argument's type.
 */
#pragma once
// The records the translation-memory commands answer with; each has its member table (keys in
// declaration order), so its one writer is the record layer's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_fwd.hpp"

namespace linvo::app::tm {

struct TmOverview {
  std::uint64_t pair_count = 0;
  std::uint64_t registered_sources = 0;
  std::uint64_t linked_sources = 0;
  std::uint64_t missing_sources = 0;
  std::int64_t generation = 0;
  std::optional<std::int64_t> last_rebuilt_at;  // Unix seconds; none when never rebuilt
  // Presence is what has_value() tells; an optional holding an empty string still counts as
  // present.
  std::optional<std::string> migration_error;
};

struct TmPairRecord {
  std::int64_t id = 0;
  std::string src_raw;
  std::string tgt;
  std::optional<std::string> source_file;
  std::int64_t len = 0;
  std::int64_t use_count = 0;
  std::int64_t created_seq = 0;
  std::int64_t last_seen_seq = 0;
  // Compares every field, counters and sequence numbers included: two records with the same texts
  // but use_count 1 and 2 are unequal.
  bool operator==(const TmPairRecord&) const = default;
};

struct TmPairListPage {
  std::vector<TmPairRecord> items;
  // Held apart from items; nothing in this type keeps it equal to items.size().
  std::uint64_t total = 0;
};

struct TmStats {
  std::uint64_t count = 0;
};

struct TmSourceFileCount {
  std::string source_file;
  std::uint64_t count = 0;
  bool operator==(const TmSourceFileCount&) const = default;
};

struct TmLanguagePair {
  std::string source_lang;
  std::string target_lang;
  std::uint64_t pair_count = 0;
  std::uint64_t registered_sources = 0;
  bool operator==(const TmLanguagePair&) const = default;
};

struct TmClearPreview {
  std::string token;
  std::uint64_t count = 0;
  std::string source_lang;
  std::string target_lang;
};

struct TmSourceIssue {
  std::string path;
  std::string reason;
};

struct TmRebuildPreview {
  std::string token;
  std::uint64_t readable_files = 0;
  std::vector<TmSourceIssue> missing;
  std::uint64_t candidate_pairs = 0;
  std::uint64_t filtered_segs = 0;
  std::uint64_t estimated_after_dedup = 0;
};

struct TmRebuildResult {
  std::uint64_t written = 0;
  // Same element type as TmRebuildPreview::missing, a path with its reason.
  std::vector<TmSourceIssue> skipped_files;
  std::uint64_t filtered_segs = 0;
};

// A new record needs its overload declared here and defined in records.cpp; with the declaration
// alone, the first use fails to link.
const base::RecordMembers<TmOverview>& record_members(const TmOverview*);
const base::RecordMembers<TmPairRecord>& record_members(const TmPairRecord*);
const base::RecordMembers<TmPairListPage>& record_members(const TmPairListPage*);
const base::RecordMembers<TmStats>& record_members(const TmStats*);
const base::RecordMembers<TmSourceFileCount>& record_members(const TmSourceFileCount*);
const base::RecordMembers<TmLanguagePair>& record_members(const TmLanguagePair*);
const base::RecordMembers<TmClearPreview>& record_members(const TmClearPreview*);
const base::RecordMembers<TmSourceIssue>& record_members(const TmSourceIssue*);
const base::RecordMembers<TmRebuildPreview>& record_members(const TmRebuildPreview*);
const base::RecordMembers<TmRebuildResult>& record_members(const TmRebuildResult*);

}  // namespace linvo::app::tm
