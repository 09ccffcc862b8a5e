#pragma once
// Exact and fuzzy lookup of source sentences in the translation memory, and the reference block
// that a translation batch puts into its prompt.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/command_args.hpp"  // TmQuery, the lookup settings of a job
#include "desktop/src/tm/db.hpp"

namespace linvo::app::tm {

// One lookup hit.
struct TmMatch {
  std::string src_raw;
  std::string tgt;
  double score = 0.0;
  std::int64_t last_seen_seq = 0;
  bool exact = false;
  bool operator==(const TmMatch&) const = default;
};

// One segment of a batch as the job passes it.
struct TmBatchSegment {
  std::string mid;
  std::string source;
};

inline constexpr std::uint64_t kTmFuzzyCandidateCap = 2000;
inline constexpr std::size_t kTmBlockBudgetChars = 8000;
inline constexpr double kTmRatioTolerance = 1e-9;
inline constexpr std::string_view kTmBlockHeader =
    "翻译记忆参考(相似句的既往译法,仅供表达与一致性参考,不得覆盖术语/规则):";

// Trim, then collapse every run of Unicode white space to one ASCII space.
std::string tm_normalize_source(std::string_view text);

// The length window [low, high] of candidate lengths for a query of n characters at threshold t.
struct TmLengthWindow {
  std::int64_t low = 0;
  std::int64_t high = 0;
  bool empty = false;  // no candidate can reach the threshold (t above 1, or not a number)
};
TmLengthWindow tm_length_window(double threshold, std::int64_t n);

// How the fuzzy query reads its window: walking the language pair by recency through the index on
// (src_lang, tgt_lang, last_seen_seq, len) and stopping after cap + 1 window rows (large
// windows); reading a small window whole through the length index and ordering it in memory; or,
// in the legacy layout, through the temporary views. All three give the same first cap + 1 rows:
// last_seen_seq descending, then len descending, then id descending. `by_recency_after` walks
// as `by_recency` from the row after the one whose last_seen_seq, len and id are ?6, ?7 and ?8
// (the source files then bound from ?9 on).
enum class TmFuzzyPlan { by_recency, whole_window, legacy_views, by_recency_after };
std::string tm_fuzzy_query_sql(std::size_t source_files, TmFuzzyPlan plan);

// Exact hit first (if any), then fuzzy hits in ranked order.
base::Result<std::vector<TmMatch>> tm_lookup(
    TmConnection& conn, std::string_view source_lang, std::string_view target_lang,
    std::string_view source_text, double threshold, std::uint64_t top_k, std::uint64_t cap,
    const std::optional<std::vector<std::string>>& source_files);

// The lookups of a batch's sources, each what tm_lookup gives it: the rows their windows share
// are read and decoded once for the whole batch, in one read snapshot (a read transaction of its
// own, unless `conn` is inside a transaction already).
base::Result<std::vector<std::vector<TmMatch>>> tm_lookup_batch(
    TmConnection& conn, std::string_view source_lang, std::string_view target_lang,
    const std::vector<std::string_view>& sources, double threshold, std::uint64_t top_k,
    std::uint64_t cap, const std::optional<std::vector<std::string>>& source_files);

// The block text for one batch (empty when disabled or without hits), or the first failure.
base::Result<std::string> tm_reference_block(const std::string& db_path,
                                             std::string_view source_lang,
                                             std::string_view target_lang,
                                             const std::vector<TmBatchSegment>& segments,
                                             const records::TmQuery& query);

// The label of a hit: "精确", or "相似" + round-half-away(score*100) + "%".
std::string tm_match_label(const TmMatch& m);

// The character-level similarity of the fuzzy lookup, behind one function: the shared sequence
// matcher over the Unicode scalar values of the query (first sequence) and the candidate.
// Returns the ratio when the candidate passes (quick-ratio bound at least t, then ratio within
// the tolerance of t), or nothing.
// Before the matcher is built, the multiset intersection of the two character sequences (the
// matcher's own quick-ratio bound, computed the same way) is counted against a per-query table,
// so that most candidates are rejected without building the matcher's index; the length of the
// longest common subsequence, counted in the same pass, bounds the ratio more tightly and rejects
// most of the others. A lookup scores up
// to two thousand candidates with one scorer: the candidate's characters, the counts and the
// matcher keep their storage from one candidate to the next. One thread at a time.
// `above`: a candidate whose ratio cannot exceed it may be answered with nothing (the bounds show
// it without the matcher), as a lookup that already holds enough better hits has no use for it;
// a ratio that exceeds it is answered as without it.
class TmScorer {
 public:
  explicit TmScorer(std::u32string query);
  ~TmScorer();
  TmScorer(const TmScorer&) = delete;
  TmScorer& operator=(const TmScorer&) = delete;
  static constexpr double kNoFloor = -std::numeric_limits<double>::infinity();
  std::optional<double> score(std::u32string_view candidate, double threshold, double above = kNoFloor) const;
  // The same for a candidate in UTF-8, decoded as base::utf8_to_u32 decodes it.
  std::optional<double> score_utf8(std::string_view candidate, double threshold, double above = kNoFloor) const;
  const std::u32string& query() const { return query_; }
  // Appends the characters of a UTF-8 text, decoded as base::utf8_to_u32 decodes it.
  static void append_utf8(std::string_view text, std::u32string& chars);

  // The counts of a numbered candidate's characters by class (a character's number modulo
  // kClasses), counted once with the candidate for every query that scores it. Each character
  // falls in one class, so the sum over the classes of the smaller of the query's count and the
  // candidate's is at least the two texts' common characters: a candidate whose sum already
  // fails the quick-ratio bound is turned away without reading its characters.
  struct ClassCounts {
    static constexpr std::size_t kClasses = 64;
    std::array<std::uint8_t, kClasses> counts{};
    bool exact = true;  // false once a class holds more than 255 characters: the sum bounds nothing
  };
  static ClassCounts class_counts(std::span<const std::uint32_t> numbers);

  // Candidates whose characters were numbered once for many queries: `alphabet[n]` is the
  // character numbered n. index_table gives what score_numbered needs for this query, and keeps
  // a view of `alphabet`, which must stay as it is while the table is used; then
  // score_numbered(numbers, class_counts(numbers), table, t) == score(c, t) when numbers[i] is
  // the number of c[i].
  struct NumberedTable {
    std::vector<std::uint32_t> keys;  // by number: the character's place in the query's tables
    ClassCounts classes;              // the query's characters that have a number, by class
    std::u32string_view alphabet;
  };
  NumberedTable index_table(std::u32string_view alphabet) const;
  std::optional<double> score_numbered(std::span<const std::uint32_t> numbers, const ClassCounts& classes,
                                       const NumberedTable& table, double threshold, double above = kNoFloor) const;

 private:
  // `n` characters, the query's key of each by `key_at(i)`, the characters themselves by
  // `chars_of()`, and at most `most_common` of them shared with the query.
  template <class KeyAt, class CharsOf>
  std::optional<double> score_with(std::size_t n, KeyAt key_at, CharsOf chars_of, std::size_t most_common,
                                   double threshold, double above) const;
  struct Scratch;
  static constexpr std::uint32_t kNotInQuery = 0xFFFFFFFFu;
  std::uint32_t key_index(char32_t c) const;

  std::u32string query_;
  // The query's distinct characters in an open-addressing table: slot -> character (kNoKey when
  // empty) and its index in counts_.
  std::vector<char32_t> slot_keys_;
  std::vector<std::uint32_t> slot_index_;
  std::uint32_t slot_shift_ = 0;
  // The same index for every character below U+10000 (kNotInPlane when not in the query); empty
  // until a candidate is scored by its characters, and when the query holds too many distinct
  // characters for its cells.
  static constexpr std::uint16_t kNotInPlane = 0xFFFFu;
  void build_plane_index() const;
  mutable bool plane_built_ = false;
  mutable std::vector<std::uint16_t> plane_index_;
  std::vector<std::uint32_t> counts_;   // each distinct character's count in the query
  // Per distinct character, the bits of its positions in the query (lcs_words_ words each).
  std::size_t lcs_words_ = 0;
  std::vector<std::uint64_t> lcs_masks_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace linvo::app::tm
