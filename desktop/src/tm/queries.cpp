#include "desktop/src/tm/queries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/like_search.hpp"
#include "desktop/src/tm/trigram_index.hpp"
#include "desktop/src/tm/word_index.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }


const char* sort_column(std::string_view key) {
  if (key == "len") return "len";
  if (key == "useCount" || key == "use_count") return "use_count";
  if (key == "createdSeq" || key == "created_seq") return "created_seq";
  return "last_seen_seq";
}

constexpr const char* kLinkedToPath =
    " AND EXISTS(SELECT 1 FROM tm_pair_source ps JOIN tm_source s ON s.id=ps.source_id "
    "WHERE ps.pair_id=p.id AND s.canonical_path=";

}  // namespace

Result<std::vector<TmDumpRow>> tm_dump_pairs_query(TmConnection& conn, std::string_view src_lang,
                                                   std::string_view tgt_lang,
                                                   const std::optional<std::string>& source_file) {
  LINVO_TRY(tm_prepare_read(conn));
  std::string sql = "SELECT p.src_raw, p.tgt, p.use_count FROM tm_pair p WHERE p.src_lang=?1 AND "
                    "p.tgt_lang=?2";
  if (source_file) sql += std::string(kLinkedToPath) + "?3)";
  sql += " ORDER BY p.id";
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  if (source_file) LINVO_TRY(st.bind(3, *source_file));
  std::vector<TmDumpRow> rows;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> seen;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(auto uses, st.get_int64(2));
    TmDumpRow r{std::move(raw), std::move(tgt), non_negative(uses)};
    // With a source file the rows are the distinct triples, in order of first occurrence.
    if (source_file && !seen.emplace(r.src_raw, r.tgt, r.use_count).second) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {

// The name under which the list's own matcher is called from its statements (see ListSearchFunction).
constexpr const char* kListSearchFunction = "linvo_tm_list_search";

// The WHERE clause of the pair list and its parameters: the language pair, the search (a LIKE
// pattern bound once and used for both columns, or the list's own matcher), the source file and,
// when the text index serves the search, the index query that narrows the rows the search is
// tried on.
struct PairFilter {
  std::string sql;
  std::optional<std::string> pattern;
  std::optional<std::string> text_match;
  int pattern_idx = 0, path_idx = 0, match_idx = 0, next = 3;

  Result<void> bind(base::SqliteStatement& st, std::string_view src_lang, std::string_view tgt_lang,
                    const std::optional<std::string>& source_file) const {
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    if (text_match) LINVO_TRY(st.bind(match_idx, *text_match));
    if (pattern) LINVO_TRY(st.bind(pattern_idx, *pattern));
    if (source_file) LINVO_TRY(st.bind(path_idx, *source_file));
    return {};
  }
};

// The search text after trimming, or none when it filters nothing.
std::optional<std::string_view> effective_search(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string_view trimmed = base::unicode_trim(*search);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

struct PairFilterOptions {
  std::optional<std::string> text_match;
  // The index text_match is asked of.
  std::string_view text_table = kTmPairTextTable;
  // The search is tried by the list's own matcher instead of LIKE.
  bool own_matcher = false;
  // The language pair is tested on each row of the table instead of found through an index.
  bool scan_table = false;
};

PairFilter pair_filter(std::optional<std::string_view> search, const std::optional<std::string>& source_file,
                       PairFilterOptions options = {}) {
  PairFilter f;
  // An index's hits lead: with the language pair's index free to lead, SQLite walks every pair of
  // the language pair and looks each up among the hits.
  f.sql = options.scan_table || options.text_match ? " WHERE +p.src_lang=?1 AND +p.tgt_lang=?2"
                                                   : " WHERE p.src_lang=?1 AND p.tgt_lang=?2";
  if (options.text_match) {
    f.match_idx = f.next++;
    f.text_match = std::move(options.text_match);
    const std::string table(options.text_table);
    f.sql += " AND p.id IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?" +
             std::to_string(f.match_idx) + ")";
  }
  if (search && options.own_matcher) {
    f.sql += std::string(" AND (") + kListSearchFunction + "(p.src_raw) OR " + kListSearchFunction + "(p.tgt))";
  } else if (search) {
    f.pattern = "%" + std::string(*search) + "%";
    f.pattern_idx = f.next++;
    f.sql += " AND (p.src_raw LIKE ?" + std::to_string(f.pattern_idx) + " OR p.tgt LIKE ?" +
             std::to_string(f.pattern_idx) + ")";
  }
  if (source_file) {
    f.path_idx = f.next++;
    f.sql += std::string(kLinkedToPath) + "?" + std::to_string(f.path_idx) + ")";
  }
  return f;
}

// The index query for a search text: every run of three or more characters between the LIKE
// wildcards that LIKE reads as it is must occur, or the text is ill-formed (the matcher decides
// it). None when no run is such: the index cannot narrow that search, and the list scans the
// language pair once.
std::optional<std::string> trigram_query(std::string_view search) {
  if (search.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t stop = search.find_first_of("%_", start);
    if (stop == std::string_view::npos) stop = search.size();
    std::string_view run = search.substr(start, stop - start);
    // A run LIKE reads otherwise (a stray byte, a replacement character) may hold in texts whose
    // bytes differ from its own.
    if (base::utf8_count(run) >= 3 && tm_like_reads_literally(run)) {
      if (!out.empty()) out += " AND ";
      out += tm_fts5_phrase(run);
    }
    start = stop + 1;
  }
  if (out.empty()) return std::nullopt;
  return "(" + out + ") OR " + tm_fts5_phrase(kTmIllFormedTerm);
}

constexpr const char* kPairRecordColumns =
    "SELECT p.id, p.src_raw, p.tgt, (SELECT MIN(s.canonical_path) FROM tm_pair_source ps JOIN "
    "tm_source s ON s.id=ps.source_id WHERE ps.pair_id=p.id), p.len, p.use_count, "
    "p.created_seq, p.last_seen_seq FROM tm_pair p";

Result<TmPairRecord> read_pair_record(base::SqliteStatement& st) {
  TmPairRecord r;
  LINVO_ASSIGN_OR_RETURN(r.id, st.get_int64(0));
  LINVO_ASSIGN_OR_RETURN(r.src_raw, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(r.tgt, st.get_text(2));
  LINVO_ASSIGN_OR_RETURN(r.source_file, st.get_optional_text(3));
  LINVO_ASSIGN_OR_RETURN(r.len, st.get_int64(4));
  LINVO_ASSIGN_OR_RETURN(r.use_count, st.get_int64(5));
  LINVO_ASSIGN_OR_RETURN(r.created_seq, st.get_int64(6));
  LINVO_ASSIGN_OR_RETURN(r.last_seen_seq, st.get_int64(7));
  return r;
}

// The rows of the pairs of `ids`, in that order.
Result<std::vector<TmPairRecord>> read_pair_records(TmConnection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<TmPairRecord> rows;
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string(kPairRecordColumns) + " WHERE p.id=?1"));
  for (std::int64_t id : ids) {
    st.reset();
    LINVO_TRY(st.bind(1, id));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return Error{"pair " + std::to_string(id) + " vanished while the page was read"};
    LINVO_ASSIGN_OR_RETURN(auto r, read_pair_record(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The list's matcher as an SQL function of the connection while this object lives. Direct calls
// only: the memory's own triggers and views cannot reach it.
class ListSearchFunction {
 public:
  ListSearchFunction(TmConnection& conn, const TmLikeSearch& search) : db_(conn.handle()) {
    rc_ = sqlite3_create_function_v2(db_, kListSearchFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                     const_cast<TmLikeSearch*>(&search), &call, nullptr, nullptr, nullptr);
  }
  ~ListSearchFunction() {
    if (rc_ == SQLITE_OK)
      (void)sqlite3_create_function_v2(db_, kListSearchFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
  }
  ListSearchFunction(const ListSearchFunction&) = delete;
  ListSearchFunction& operator=(const ListSearchFunction&) = delete;

  Result<void> registered() const {
    if (rc_ != SQLITE_OK) return Error{std::string("search function not registered: ") + sqlite3_errstr(rc_)};
    return {};
  }

 private:
  static void call(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL holds nothing, as LIKE's NULL is no match.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_int(ctx, 0);
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) return sqlite3_result_error_nomem(ctx);
    const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const auto* search = static_cast<const TmLikeSearch*>(sqlite3_user_data(ctx));
    sqlite3_result_int(ctx, search->matches({reinterpret_cast<const char*>(text), bytes}) ? 1 : 0);
  }

  sqlite3* db_;
  int rc_;
};

// Whether every pair of the memory belongs to this language pair (the first and the last entry of
// an index on the language columns tell). Then reading the table in its own order is the
// cheapest way to try the search on every pair: the index would reach each row by a seek.
Result<bool> holds_only_language_pair(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang) {
  for (const char* dir : {"ASC", "DESC"}) {
    bool same = true;
    LINVO_TRY(base::sql::first(
        conn,
        std::string("SELECT src_lang=?1 AND tgt_lang=?2 FROM tm_pair ORDER BY src_lang ") + dir + ", tgt_lang " +
            dir + " LIMIT 1",
        [&](base::SqliteStatement& st) -> Result<void> {
          same = st.column_int64(0) != 0;
          return {};
        },
        src_lang, tgt_lang));
    if (!same) return false;
  }
  return true;
}

// The first `keep` of the hits offered, in the page's order (key, then id, in the chosen
// direction), and the number offered. Hits that may belong there gather in a buffer of twice
// `keep` (and some more); a full buffer is cut back to its first `keep`, whose last then bounds
// what may enter: a search that hits most of the memory keeps only what its page needs, and a hit
// costs a comparison and a store instead of a heap's reordering (where the keys grow with the
// order the hits come in, as a sequence read in id order does, every hit would enter the heap).
class PageCut {
 public:
  using Hit = std::pair<std::int64_t, std::int64_t>;  // (key, id)

  PageCut(std::uint64_t keep, bool ascending)
      : keep_(keep),
        buffer_(keep > (std::numeric_limits<std::uint64_t>::max() - 64) / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                             : 2 * keep + 64),
        ascending_(ascending) {}

  // Whether hit a comes before hit b on the page.
  struct Order {
    bool ascending;
    bool operator()(const Hit& a, const Hit& b) const { return ascending ? a < b : a > b; }
  };

  // Each pair once: the ids differ, so no two hits are equal.
  void offer(std::int64_t key, std::int64_t id) {
    ++total_;
    const Hit hit{key, id};
    if (bounded_ && !Order{ascending_}(hit, bound_)) return;
    kept_.push_back(hit);
    if (kept_.size() >= buffer_) cut_back();
  }

  std::uint64_t total() const { return total_; }

  // The last hit of the page among those offered so far, once `keep` have been: a hit after it
  // in the page's order cannot enter the page.
  std::optional<Hit> last_kept() {
    if (keep_ == 0 || kept_.size() < keep_) return std::nullopt;
    cut_back();
    return bound_;
  }

  std::vector<Hit> first_in_order() && {
    if (kept_.size() > keep_) cut_back();
    std::sort(kept_.begin(), kept_.end(), Order{ascending_});
    return std::move(kept_);
  }

 private:
  // Leaves the first `keep` of the kept hits (in no order) and bounds what may enter by the last.
  void cut_back() {
    if (keep_ == 0) {
      kept_.clear();
      return;
    }
    const auto last = kept_.begin() + static_cast<std::ptrdiff_t>(keep_ - 1);
    std::nth_element(kept_.begin(), last, kept_.end(), Order{ascending_});
    kept_.resize(static_cast<std::size_t>(keep_));
    bound_ = kept_.back();
    bounded_ = true;
  }

  std::uint64_t keep_;
  std::uint64_t buffer_;
  bool ascending_;
  std::uint64_t total_ = 0;
  std::vector<Hit> kept_;
  bool bounded_ = false;
  Hit bound_{};
};

// The ids of the page of `limit` from `offset` on among the hits a cut kept.
std::vector<std::int64_t> page_ids(PageCut&& cut, std::uint64_t limit, std::uint64_t offset) {
  const std::vector<PageCut::Hit> keyed = std::move(cut).first_in_order();
  std::vector<std::int64_t> ids;
  for (std::uint64_t i = offset; i < keyed.size() && ids.size() < limit; ++i) ids.push_back(keyed[i].second);
  return ids;
}

std::uint64_t effective_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kTmPageMax); }

thread_local TmListRoad last_list_road = TmListRoad::none;
thread_local bool last_read_run_places = false;
thread_local std::uint64_t last_hit_keys_read = 0;
thread_local bool last_read_links_on_demand = false;

// The search of the character index for a term: the pairs it holds the term for, or those it
// holds an ill-formed text for (which the list's matcher decides).
std::string char_index_match(std::string_view term) {
  return tm_fts5_phrase(term) + " OR " + tm_fts5_phrase(kTmIllFormedTerm);
}

// A set of pair ids within a known range, one bit each.
class PairIdSet {
 public:
  // The `span` ids from `first` on.
  PairIdSet(std::int64_t first, std::uint64_t span) : first_(first), span_(span), bits_(span / 64 + 1, 0) {}
  // An empty set over the same range as `other`.
  static PairIdSet empty_like(const PairIdSet& other) { return PairIdSet(other.first_, other.span_); }

  // False for an id outside the range.
  bool insert(std::int64_t id) {
    const std::optional<std::uint64_t> at = index_of(id);
    if (!at) return false;
    std::uint64_t& word = bits_[*at / 64];
    const std::uint64_t bit = std::uint64_t{1} << (*at % 64);
    size_ += (word & bit) == 0;
    word |= bit;
    return true;
  }

  void erase(std::int64_t id) {
    const std::optional<std::uint64_t> at = index_of(id);
    if (!at) return;
    std::uint64_t& word = bits_[*at / 64];
    const std::uint64_t bit = std::uint64_t{1} << (*at % 64);
    size_ -= (word & bit) != 0;
    word &= ~bit;
  }

  bool contains(std::int64_t id) const {
    const std::optional<std::uint64_t> at = index_of(id);
    return at && ((bits_[*at / 64] >> (*at % 64)) & 1) != 0;
  }

  // Calls f with every id held, in ascending order.
  template <class F>
  void each(F&& f) const {
    for (std::size_t w = 0; w < bits_.size(); ++w)
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
        f(first_ + static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
  }

  // Calls f with every id held from `low` to `high`, in ascending order.
  template <class F>
  void each_between(std::int64_t low, std::int64_t high, F&& f) const {
    each_word_between(low, high, [&](std::size_t w, std::uint64_t word) {
      for (; word != 0; word &= word - 1) f(id_at(w, static_cast<unsigned>(std::countr_zero(word))));
    });
  }

  // The number of ids held from `low` to `high`.
  std::uint64_t count_between(std::int64_t low, std::int64_t high) const {
    std::uint64_t n = 0;
    each_word_between(low, high, [&](std::size_t, std::uint64_t word) { n += static_cast<std::uint64_t>(std::popcount(word)); });
    return n;
  }

  // The held id nearest to `id` in a direction: the first at or after it (ascending) or the last
  // at or before it (descending); none when no held id lies that way.
  std::optional<std::int64_t> nearest(std::int64_t id, bool ascending) const {
    if (span_ == 0) return std::nullopt;
    std::uint64_t at = 0;
    if (id < first_) {
      if (!ascending) return std::nullopt;
    } else {
      at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
      if (at >= span_) {
        if (ascending) return std::nullopt;
        at = span_ - 1;
      }
    }
    std::size_t w = static_cast<std::size_t>(at / 64);
    const unsigned bit = static_cast<unsigned>(at % 64);
    if (ascending) {
      std::uint64_t word = bits_[w] & (~std::uint64_t{0} << bit);
      while (word == 0) {
        if (++w == bits_.size()) return std::nullopt;
        word = bits_[w];
      }
      return id_at(w, static_cast<unsigned>(std::countr_zero(word)));
    }
    std::uint64_t word = bits_[w] & (bit == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bit + 1)) - 1);
    while (word == 0) {
      if (w == 0) return std::nullopt;
      word = bits_[--w];
    }
    return id_at(w, 63u - static_cast<unsigned>(std::countl_zero(word)));
  }

  // Leaves only the ids `other` holds too.
  void keep_only(const PairIdSet& other) {
    if (other.first_ == first_ && other.span_ == span_) {
      size_ = 0;
      for (std::size_t w = 0; w < bits_.size(); ++w) {
        bits_[w] &= other.bits_[w];
        size_ += static_cast<std::uint64_t>(std::popcount(bits_[w]));
      }
      return;
    }
    PairIdSet both = empty_like(*this);
    each([&](std::int64_t id) {
      if (other.contains(id)) both.insert(id);
    });
    *this = std::move(both);
  }

  // Leaves only the ids from `low` to `high`.
  void keep_between(std::int64_t low, std::int64_t high) {
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      // A word whose 64 ids all lie within keeps its bits as they are.
      if (bits_[w] == 0 || (id_at(w, 0) >= low && id_at(w, 63) <= high && id_at(w, 0) <= id_at(w, 63))) continue;
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(word));
        const std::int64_t id = id_at(w, bit);
        if (id < low || id > high) bits_[w] &= ~(std::uint64_t{1} << bit);
      }
    }
    size_ = 0;
    for (const std::uint64_t word : bits_) size_ += static_cast<std::uint64_t>(std::popcount(word));
  }

  std::uint64_t size() const { return size_; }
  // The number of ids the range holds, and the first of them.
  std::uint64_t span() const { return span_; }
  std::int64_t first() const { return first_; }

 private:
  std::int64_t id_at(std::size_t word, unsigned bit) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(first_) + word * 64 + bit);
  }

  // Calls f with each word's index and its bits of the ids from `low` to `high`, the words that
  // hold none of them left out.
  template <class F>
  void each_word_between(std::int64_t low, std::int64_t high, F&& f) const {
    if (span_ == 0 || low > high) return;
    const std::int64_t last = static_cast<std::int64_t>(static_cast<std::uint64_t>(first_) + span_ - 1);
    if (high < first_ || low > last) return;
    const std::uint64_t from = low <= first_ ? 0 : static_cast<std::uint64_t>(low) - static_cast<std::uint64_t>(first_);
    const std::uint64_t to = high >= last ? span_ - 1 : static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(first_);
    for (std::size_t w = static_cast<std::size_t>(from / 64); w <= static_cast<std::size_t>(to / 64); ++w) {
      std::uint64_t word = bits_[w];
      if (w == from / 64) word &= ~std::uint64_t{0} << (from % 64);
      if (w == to / 64 && to % 64 != 63) word &= (std::uint64_t{1} << (to % 64 + 1)) - 1;
      if (word != 0) f(w, word);
    }
  }

  std::optional<std::uint64_t> index_of(std::int64_t id) const {
    if (id < first_) return std::nullopt;
    const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
    if (at >= span_) return std::nullopt;
    return at;
  }

  std::int64_t first_;
  std::uint64_t span_;
  std::vector<std::uint64_t> bits_;
  std::uint64_t size_ = 0;
};

// Steps `st` once for each id of `ids` (bound to ?1, in ascending order) and calls f with the id
// and whether the statement gave a row; the first failure ends the walk.
template <class F>
Result<void> each_id_row(base::SqliteStatement& st, const PairIdSet& ids, F&& f) {
  Result<void> status;
  ids.each([&](std::int64_t id) {
    if (!status) return;
    status = [&]() -> Result<void> {
      st.reset();
      LINVO_TRY(st.bind(1, id));
      LINVO_ASSIGN_OR_RETURN(auto row, st.step());
      return f(id, row);
    }();
  });
  return status;
}

// Ids closer than this after the row read before are reached by stepping over the rows between,
// farther ones by a seek (some ten steps' worth, see kSeekSteps).
constexpr std::uint64_t kIdsBeforeSeek = 16;

// Calls f with each id of `ids` in ascending order and whether the table holds its row, `st` (a
// statement of the table's rows, or of an index's entries by id, in id order from the id ?1 on,
// the id its first column) then on that row. Where the ids lie close together the rows are read
// as one pass over their part of the table: a step costs a fraction of a seek. (Not for rows
// whose texts a statement tries: each row stepped over would have its texts read too, which costs
// more than the seeks it saves.)
// With `low` and `high`, only the ids between them.
template <class F>
Result<void> each_id_row_in_order(base::SqliteStatement& st, const PairIdSet& ids, F&& f,
                                  std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                                  std::int64_t high = std::numeric_limits<std::int64_t>::max()) {
  Result<void> status;
  bool started = false, more = false;
  std::int64_t at = 0;  // the id of the row st is on, while more
  ids.each_between(low, high, [&](std::int64_t id) {
    if (!status) return;
    status = [&]() -> Result<void> {
      // Counted unsigned: the ids' difference may not fit a signed number.
      if (!started ||
          (more && at < id && static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(at) > kIdsBeforeSeek)) {
        started = true;
        st.reset();
        LINVO_TRY(st.bind(1, id));
        LINVO_ASSIGN_OR_RETURN(more, st.step());
        if (more) at = st.column_int64(0);
      }
      while (more && at < id) {
        LINVO_ASSIGN_OR_RETURN(more, st.step());
        if (more) at = st.column_int64(0);
      }
      // Past the id (or the table's end) after every row from below it: the table lacks it.
      return f(id, more && at == id);
    }();
  });
  return status;
}

// Ids are held one bit each up to this range (8 MiB); a memory whose ids spread wider is searched
// through its hits' rows.
constexpr std::uint64_t kMaxIdSpan = std::uint64_t{1} << 26;

// A search that a text index answers exactly for every well-formed text: the index, the text it
// is asked for and the index's query of one phrase for it.
struct ExactSearch {
  std::string_view table;
  std::string text;
  std::string phrase;
  // The search is its text's phrase in the trigram index (not a run followed by one '_').
  bool trigram_text = false;
};

// An empty set over the range of the memory's pair ids; none when they spread too wide.
Result<std::optional<PairIdSet>> empty_pair_id_set(TmConnection& conn) {
  std::optional<std::int64_t> first, last;
  // Two subqueries: each reads one end of the table, where MIN and MAX together would read it all.
  LINVO_TRY(base::sql::first(conn, "SELECT (SELECT MIN(id) FROM tm_pair), (SELECT MAX(id) FROM tm_pair)", [&](base::SqliteStatement& st) -> Result<void> {
    LINVO_ASSIGN_OR_RETURN(first, st.get_optional_int64(0));
    LINVO_ASSIGN_OR_RETURN(last, st.get_optional_int64(1));
    return {};
  }));
  if (!first || !last) return std::optional<PairIdSet>(PairIdSet(0, 0));
  // Counted unsigned: the ids' difference may not fit a signed number.
  const std::uint64_t width = static_cast<std::uint64_t>(*last) - static_cast<std::uint64_t>(*first);
  if (*last < *first || width >= kMaxIdSpan) return std::optional<PairIdSet>();
  return std::optional<PairIdSet>(PairIdSet(*first, width + 1));
}

// The first and the last id of the language pair's pairs, through the index on the language
// columns alone (two seeks); none when it holds no pair.
Result<std::optional<TmPairIdRange>> listed_id_range(TmConnection& conn, std::string_view src_lang,
                                                     std::string_view tgt_lang) {
  const std::string from = std::string(" FROM tm_pair INDEXED BY ") + kTmPairLanguageIndex;
  std::optional<std::int64_t> ends[2];
  for (int end = 0; end < 2; ++end) {
    LINVO_TRY(base::sql::first(
        conn,
        "SELECT id" + from + " WHERE src_lang=?1 AND tgt_lang=?2 ORDER BY id" + (end == 0 ? " ASC" : " DESC") +
            " LIMIT 1",
        [&](base::SqliteStatement& st) -> Result<void> {
          ends[end] = st.column_int64(0);
          return {};
        },
        src_lang, tgt_lang));
  }
  if (!ends[0] || !ends[1]) return std::optional<TmPairIdRange>();
  return std::optional<TmPairIdRange>(TmPairIdRange{*ends[0], *ends[1]});
}

// The pairs of the memory that hold a search that `exact` answers: those the index finds (with
// `within`, only those of its ids, the rest of the index unread), but for those with an ill-formed
// text (which the character index names), of which those the list's matcher (registered on the
// connection) keeps. None when the ids spread too wide or one falls outside the range read first.
// With `wanted`, the trigram index's road may leave out the pairs it is false for.
Result<std::optional<PairIdSet>> exact_search_hits(TmConnection& conn, const ExactSearch& exact,
                                                   std::optional<TmPairIdRange> within,
                                                   const std::function<bool(std::int64_t)>& wanted = {}) {
  LINVO_ASSIGN_OR_RETURN(auto range, empty_pair_id_set(conn));
  if (!range) return range;
  PairIdSet hits = std::move(*range);
  // Only an end within the memory's ids bounds the read (a bound costs a test on every pair read).
  if (within && hits.span() > 0 && within->first <= within->last) {
    const std::int64_t last = static_cast<std::int64_t>(static_cast<std::uint64_t>(hits.first()) + hits.span() - 1);
    if (within->first <= hits.first()) within->first = std::numeric_limits<std::int64_t>::min();
    if (within->last >= last) within->last = std::numeric_limits<std::int64_t>::max();
    if (within->first == std::numeric_limits<std::int64_t>::min() &&
        within->last == std::numeric_limits<std::int64_t>::max())
      within.reset();
  }
  bool in_range = true;
  const auto keep = [&](std::int64_t id) { in_range = hits.insert(id) && in_range; };
  if (exact.trigram_text) {
    LINVO_TRY(tm_trigram_index_each_match(conn, exact.table, exact.text, keep, TmTrigramRoad::cover, within, wanted));
  } else {
    LINVO_TRY(tm_text_index_each_phrase_match(conn, exact.table, exact.phrase, keep, within));
  }
  // The indexes hold one term for an ill-formed text, which SQLite reads by its own rules, so the
  // matcher decides each such pair, found or not.
  LINVO_TRY(tm_text_index_each_pair(conn, kTmPairCharsTable, kTmIllFormedTerm, [&](std::int64_t id) { hits.erase(id); }));
  const std::string table(kTmPairCharsTable);
  LINVO_TRY(base::sql::each(conn,
                            "SELECT p.id FROM tm_pair p WHERE p.id IN (SELECT rowid FROM " + table + " WHERE " + table +
                                " MATCH ?1) AND (" + kListSearchFunction + "(p.src_raw) OR " + kListSearchFunction +
                                "(p.tgt))",
                            [&](base::SqliteStatement& st) -> Result<void> {
                              keep(st.column_int64(0));
                              return {};
                            },
                            tm_fts5_phrase(kTmIllFormedTerm)));
  if (!in_range) return std::optional<PairIdSet>();
  return std::optional<PairIdSet>(std::move(hits));
}

// The trigram index's query of a run of at least two characters that LIKE reads as they are,
// followed by one character ('_'): the run's trigrams and, at the next place, any trigram that
// begins with its last two characters.
std::string trigram_query_of_run_and_one(std::string_view run) {
  std::size_t last_two = run.size();
  for (int k = 0; k < 2; ++k) {
    do --last_two;
    while ((static_cast<unsigned char>(run[last_two]) & 0xC0) == 0x80);
  }
  const std::string prefix = tm_fts5_phrase(run.substr(last_two)) + " *";
  if (last_two == 0) return prefix;
  return tm_fts5_phrase(run) + " + " + prefix;
}

// The index that answers the search exactly, if one does: the character index a search of one or
// two characters that LIKE reads as they are, the word index one of six to 32 word characters
// (the search is one of its terms), the trigram index any other of three and more (its phrase query
// finds the text where it occurs as LIKE finds it, and ends a text at its first NUL as LIKE does)
// and one of two characters and more followed by one '_' (such a run followed by any character). Both need the character index, which names the ill-formed texts.
Result<std::optional<ExactSearch>> exact_search(TmConnection& conn, std::string_view search) {
  LINVO_ASSIGN_OR_RETURN(auto chars, tm_has_pair_chars_index(conn));
  if (!chars) return std::optional<ExactSearch>();
  if (auto term = tm_char_index_term(search)) {
    std::string phrase = tm_fts5_phrase(*term);
    return std::optional<ExactSearch>(ExactSearch{kTmPairCharsTable, std::move(*term), std::move(phrase)});
  }
  // Six to 32 word characters: the word index's terms are rarer than any trigram of the search.
  if (auto words = tm_word_index_query(search)) {
    LINVO_ASSIGN_OR_RETURN(auto indexed, tm_has_pair_words_index(conn));
    if (indexed)
      return std::optional<ExactSearch>(ExactSearch{kTmPairWordsTable, std::string(search), std::move(*words)});
  }
  const bool then_one = !search.empty() && search.back() == '_';
  const std::string_view run = then_one ? search.substr(0, search.size() - 1) : search;
  if (!tm_like_reads_literally(run) || base::utf8_count(run) < (then_one ? 2 : 3)) return std::optional<ExactSearch>();
  LINVO_ASSIGN_OR_RETURN(auto trigram, tm_has_pair_text_index(conn));
  if (!trigram) return std::optional<ExactSearch>();
  return std::optional<ExactSearch>(ExactSearch{kTmPairTextTable, std::string(search),
                                                then_one ? trigram_query_of_run_and_one(run) : tm_fts5_phrase(run),
                                                !then_one});
}

// The runs of `search` between any of the wildcards `wildcards`, in order, the empty ones
// included (a search that starts, ends or repeats a wildcard).
std::vector<std::string_view> runs_between(std::string_view search, std::string_view wildcards) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t stop = search.find_first_of(wildcards, start);
    if (stop == std::string_view::npos) stop = search.size();
    runs.push_back(search.substr(start, stop - start));
    start = stop + 1;
  }
  return runs;
}

// The pairs of the memory that may hold a search LIKE does not read as it is (a wildcard among
// its characters): those that hold every run of its characters between the wildcards that an index
// can look for (three characters and more in the trigram index, one or two in the character
// index), and every pair with an ill-formed text. None
// when no run narrows the search, an index is missing or the ids spread too wide.
Result<std::optional<PairIdSet>> wildcard_candidates(TmConnection& conn, std::string_view search) {
  LINVO_ASSIGN_OR_RETURN(auto chars, tm_has_pair_chars_index(conn));
  LINVO_ASSIGN_OR_RETURN(auto trigram, tm_has_pair_text_index(conn));
  if (!chars) return std::optional<PairIdSet>();
  // LIKE's pattern ends at its first NUL.
  search = search.substr(0, std::min(search.size(), search.find('\0')));
  std::optional<PairIdSet> candidates;
  for (const std::string_view run : runs_between(search, "%_")) {
    std::string_view table;
    std::string text;
    if (auto term = tm_char_index_term(run)) {
      table = kTmPairCharsTable;
      text = std::move(*term);
    } else if (trigram && tm_like_reads_literally(run) && base::utf8_count(run) >= 3) {
      table = kTmPairTextTable;
      text = std::string(run);
    } else {
      continue;
    }
    const auto each_pair = [&](const std::function<void(std::int64_t)>& on_pair) -> Result<void> {
      if (table != kTmPairTextTable) return tm_text_index_each_pair(conn, table, text, on_pair);
      LINVO_TRY(tm_trigram_index_each_match(conn, table, text, on_pair));
      return {};
    };
    if (!candidates) {
      LINVO_ASSIGN_OR_RETURN(auto range, empty_pair_id_set(conn));
      if (!range) return range;
      bool in_range = true;
      LINVO_TRY(each_pair([&](std::int64_t id) { in_range = range->insert(id) && in_range; }));
      if (!in_range) return std::optional<PairIdSet>();
      candidates = std::move(range);
    } else {
      PairIdSet both = PairIdSet::empty_like(*candidates);
      LINVO_TRY(each_pair([&](std::int64_t id) {
        if (candidates->contains(id)) both.insert(id);
      }));
      candidates = std::move(both);
    }
    // No pair holds every run so far: the later runs cannot add one.
    if (candidates->size() == 0) break;
  }
  if (!candidates) return candidates;
  bool in_range = true;
  LINVO_TRY(tm_text_index_each_pair(conn, kTmPairCharsTable, kTmIllFormedTerm,
                                    [&](std::int64_t id) { in_range = candidates->insert(id) && in_range; }));
  if (!in_range) return std::optional<PairIdSet>();
  return candidates;
}

// The runs of a search of runs of two characters and more that LIKE reads as they are, between
// '%' wildcards (no '_'), in order; none for any other search.
std::optional<std::vector<std::string_view>> ordered_runs(std::string_view search) {
  if (search.find_first_of(std::string_view("_\0", 2)) != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> runs;
  for (const std::string_view run : runs_between(search, "%")) {
    if (run.empty()) continue;
    if (!tm_like_reads_literally(run) || base::utf8_count(run) < 2) return std::nullopt;
    runs.push_back(run);
  }
  if (runs.empty()) return std::nullopt;
  return runs;
}

// The two characters `run` in every ASCII letter case, as a text may end with them.
std::vector<std::string> letter_cases(std::string_view run) {
  std::vector<std::string> out{base::ascii_lower(run)};
  for (std::size_t at = 0; at < run.size(); ++at) {
    const char ch = out[0][at];
    if (ch < 'a' || ch > 'z') continue;
    const std::size_t held = out.size();
    for (std::size_t k = 0; k < held; ++k) {
      out.push_back(out[k]);
      out.back()[at] = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return out;
}

// Up to this many pairs whose texts end with a search's last run are tried without a look at
// whether they hold its other runs.
constexpr std::uint64_t kFewEndingPairs = 4096;

// The pairs of the memory (of every language pair) that hold a search of runs between '%'
// wildcards (ordered_runs): those in which the trigram index's positions show the runs in order,
// and of the pairs they cannot decide, which the list's matcher (registered on the connection)
// keeps. Those are the pairs with an ill-formed text and, when the last run is of two characters
// (whose places the index shows but at a text's end), the pairs with a text that ends with it.
// None when an index is missing or the ids spread too wide.
Result<std::optional<PairIdSet>> ordered_runs_hits(TmConnection& conn, std::string_view search,
                                                   const std::vector<std::string_view>& runs) {
  LINVO_ASSIGN_OR_RETURN(auto chars, tm_has_pair_chars_index(conn));
  LINVO_ASSIGN_OR_RETURN(auto trigram, tm_has_pair_text_index(conn));
  if (!chars || !trigram) return std::optional<PairIdSet>();
  const bool last_of_two = base::utf8_count(runs.back()) == 2;
  if (last_of_two) {
    LINVO_ASSIGN_OR_RETURN(auto ends, tm_has_pair_end_indexes(conn));
    if (!ends) return std::optional<PairIdSet>();
  }
  LINVO_ASSIGN_OR_RETURN(auto range, empty_pair_id_set(conn));
  if (!range) return range;
  PairIdSet hits = std::move(*range);
  PairIdSet undecided = PairIdSet::empty_like(hits);
  bool in_range = true;
  LINVO_TRY(tm_trigram_index_each_ordered_runs(conn, kTmPairTextTable, runs,
                                               [&](std::int64_t id) { in_range = hits.insert(id) && in_range; }));
  const auto undecide = [&](std::int64_t id) { in_range = undecided.insert(id) && in_range; };
  LINVO_TRY(tm_text_index_each_pair(conn, kTmPairCharsTable, kTmIllFormedTerm, undecide));
  if (last_of_two) {
    PairIdSet ending = PairIdSet::empty_like(hits);
    const std::vector<std::string> ends = letter_cases(runs.back());
    std::string in;
    for (std::size_t k = 0; k < ends.size(); ++k) in += (k ? ",?" : "?") + std::to_string(k + 1);
    for (const char* column : {"src_raw", "tgt"}) {
      LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT id FROM tm_pair WHERE substr(") + column +
                                                   ", -2) IN (" + in + ")"));
      for (std::size_t k = 0; k < ends.size(); ++k) LINVO_TRY(st.bind(static_cast<int>(k + 1), ends[k]));
      for (;;) {
        LINVO_ASSIGN_OR_RETURN(auto more, st.step());
        if (!more) break;
        in_range = ending.insert(st.column_int64(0)) && in_range;
      }
    }
    if (!in_range) return std::optional<PairIdSet>();
    // Many texts end with the run (a common ending): only those that hold every run are tried,
    // as the indexes name them, lest more rows be read than the candidates of every run.
    if (ending.size() > kFewEndingPairs) {
      LINVO_ASSIGN_OR_RETURN(auto candidates, wildcard_candidates(conn, search));
      if (!candidates) return candidates;
      ending.each([&](std::int64_t id) {
        if (candidates->contains(id)) undecide(id);
      });
    } else {
      ending.each(undecide);
    }
  }
  if (!in_range) return std::optional<PairIdSet>();
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT 1 FROM tm_pair p WHERE p.id=?1 AND (") +
                                               kListSearchFunction + "(p.src_raw) OR " + kListSearchFunction +
                                               "(p.tgt))"));
  LINVO_TRY(each_id_row(st, undecided, [&](std::int64_t id, bool held) -> Result<void> {
    if (held) hits.insert(id);
    else hits.erase(id);
    return {};
  }));
  return std::optional<PairIdSet>(std::move(hits));
}

// What reading a row by its id costs, counted in steps of an index.
constexpr std::uint64_t kSeekSteps = 10;

// Sets aside the pairs of the other language pairs in `hits` through the index on the language
// columns alone, whose entries of one language pair lie in id order: the hits outside the listed
// pair's first and last id go at once, and each other language pair (found by a seek after the one
// before) reads only its ids between those two. A memory whose language pairs came in blocks of
// ids (a file of each imported in turn) reads none of the others' ids. `read` counts the entries
// read; false when that passes `budget`.
Result<bool> drop_other_language_pairs_by_id(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
                                             std::uint64_t budget, std::uint64_t& read, PairIdSet& hits) {
  const std::string from = std::string(" FROM tm_pair INDEXED BY ") + kTmPairLanguageIndex;
  LINVO_ASSIGN_OR_RETURN(auto ends, listed_id_range(conn, src_lang, tgt_lang));
  // No pair of the listed language pair: no hit is one of its pairs.
  if (!ends) {
    hits = PairIdSet::empty_like(hits);
    return true;
  }
  const std::int64_t first = ends->first, last = ends->last;
  hits.keep_between(first, last);
  if (hits.size() == 0) return true;
  LINVO_ASSIGN_OR_RETURN(auto same_source,
                         conn.prepare("SELECT src_lang, tgt_lang" + from +
                                      " WHERE src_lang=?1 AND tgt_lang>?2 ORDER BY src_lang, tgt_lang LIMIT 1"));
  LINVO_ASSIGN_OR_RETURN(auto later_source,
                         conn.prepare("SELECT src_lang, tgt_lang" + from +
                                      " WHERE src_lang>?1 ORDER BY src_lang, tgt_lang LIMIT 1"));
  LINVO_ASSIGN_OR_RETURN(auto ids_between,
                         conn.prepare("SELECT id" + from + " WHERE src_lang=?1 AND tgt_lang=?2 AND id BETWEEN ?3 AND ?4"));
  // The language pairs in the index's order, from the first on: each after the one before, within
  // its source language or at the next one.
  std::optional<std::pair<std::string, std::string>> pair;
  bool text_languages = true;
  LINVO_TRY(base::sql::first(conn, "SELECT src_lang, tgt_lang" + from + " ORDER BY src_lang, tgt_lang LIMIT 1",
                             [&](base::SqliteStatement& st) -> Result<void> {
                               text_languages = st.column_type(0) == base::SqliteType::text &&
                                                st.column_type(1) == base::SqliteType::text;
                               LINVO_ASSIGN_OR_RETURN(auto src, st.get_text(0));
                               LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
                               pair.emplace(std::move(src), std::move(tgt));
                               return {};
                             }));
  if (!text_languages) return false;
  while (pair) {
    if (pair->first != src_lang || pair->second != tgt_lang) {
      ids_between.reset();
      LINVO_TRY(ids_between.bind(1, pair->first));
      LINVO_TRY(ids_between.bind(2, pair->second));
      LINVO_TRY(ids_between.bind(3, first));
      LINVO_TRY(ids_between.bind(4, last));
      for (;;) {
        LINVO_ASSIGN_OR_RETURN(auto more, ids_between.step());
        if (!more) break;
        if (++read > budget) return false;
        hits.erase(ids_between.column_int64(0));
      }
    }
    std::optional<std::pair<std::string, std::string>> next;
    for (base::SqliteStatement* st : {&same_source, &later_source}) {
      st->reset();
      LINVO_TRY(st->bind(1, pair->first));
      if (st == &same_source) LINVO_TRY(st->bind(2, pair->second));
      LINVO_ASSIGN_OR_RETURN(auto row, st->step());
      if (!row) continue;
      // A language stored as other than text would not be found again by its text: the caller
      // tries the candidates instead.
      if (st->column_type(0) != base::SqliteType::text || st->column_type(1) != base::SqliteType::text) return false;
      LINVO_ASSIGN_OR_RETURN(auto src, st->get_text(0));
      LINVO_ASSIGN_OR_RETURN(auto tgt, st->get_text(1));
      next.emplace(std::move(src), std::move(tgt));
      break;
    }
    // A seek costs some ten entries' steps.
    read += kSeekSteps;
    if (read > budget) return false;
    pair = std::move(next);
  }
  return true;
}

// The pairs linked to the file `path`, through the index of the links on their source, in a set
// over the range of `like`; none when that reads more than `budget` entries (counted in `read`).
Result<std::optional<PairIdSet>> read_linked_pairs(TmConnection& conn, const std::string& path, std::uint64_t budget,
                                                   std::uint64_t& read, const PairIdSet& like) {
  std::optional<std::int64_t> source;
  LINVO_TRY(base::sql::first(
      conn, "SELECT id FROM tm_source WHERE canonical_path=?1",
      [&](base::SqliteStatement& st) -> Result<void> {
        source = st.column_int64(0);
        return {};
      },
      path));
  PairIdSet linked = PairIdSet::empty_like(like);
  if (source) {
    LINVO_ASSIGN_OR_RETURN(auto st, base::sql::prepare(conn, "SELECT pair_id FROM tm_pair_source WHERE source_id=?1",
                                                       *source));
    for (;;) {
      LINVO_ASSIGN_OR_RETURN(auto more, st.step());
      if (!more) break;
      if (++read > budget) return std::optional<PairIdSet>();
      linked.insert(st.column_int64(0));
    }
  }
  return std::optional<PairIdSet>(std::move(linked));
}

// Pairs the trigram index's cover finds before the file's links are read (LinksOnDemand).
constexpr std::uint64_t kMatchesBeforeLinks = 4096;

// The pairs linked to the listed file, read once the trigram index's cover has found
// kMatchesBeforeLinks pairs: from then on only the file's pairs have the cover's offsets checked
// (some 1,300 instructions a pair, against some 800 a link read), and the set is the one the
// links are kept by after. A search of few pairs never reads them here. The links are read as the
// later setting aside would read them, within the same budget; over it, or when the read fails,
// every pair stays wanted and the links are read then as before.
class LinksOnDemand {
 public:
  LinksOnDemand(TmConnection& conn, std::string path) : conn_(conn), path_(std::move(path)) {}

  bool wanted(std::int64_t id) {
    if (asked_ < kMatchesBeforeLinks) {
      ++asked_;
      return true;
    }
    if (!tried_) {
      tried_ = true;
      read();
    }
    return !linked_ || linked_->contains(id);
  }

  // The file's links, when they were read.
  const PairIdSet* linked() const { return linked_ ? &*linked_ : nullptr; }

 private:
  void read() {
    auto range = empty_pair_id_set(conn_);
    if (!range || !*range) return;
    std::uint64_t entries = 0;
    auto linked = read_linked_pairs(conn_, path_, 16 * kMatchesBeforeLinks + 4096, entries, **range);
    if (linked && *linked) linked_ = std::move(**linked);
    last_read_links_on_demand = linked_.has_value();
  }

  TmConnection& conn_;
  std::string path_;
  std::uint64_t asked_ = 0;
  bool tried_ = false;
  std::optional<PairIdSet> linked_;
};

// Leaves in `hits` only the pairs of the language pair (and linked to `source_file`, when given),
// reading the ids of the other language pairs through an index on the language columns and the
// file's links through the index on their source (or taking them from `linked`, read before).
// False, with `hits` part-way, when that would read more than `budget` entries: trying each
// candidate's row is then cheaper.
Result<bool> keep_listed_pairs(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
                               const std::optional<std::string>& source_file, std::uint64_t budget,
                               PairIdSet& hits, const PairIdSet* linked = nullptr) {
  std::uint64_t read = 0;
  LINVO_ASSIGN_OR_RETURN(auto by_id, tm_has_pair_language_index(conn));
  if (by_id) {
    LINVO_ASSIGN_OR_RETURN(auto within, drop_other_language_pairs_by_id(conn, src_lang, tgt_lang, budget, read, hits));
    if (!within) return false;
  } else {
    // The language pairs that sort before the listed one and after it: four ranges of an index
    // that leads by the language columns (a range of both columns as one row value would step
    // through every entry of the listed source language), so a memory of one language pair reads
    // nothing.
    for (const char* others : {"src_lang<?1", "src_lang=?1 AND tgt_lang<?2", "src_lang=?1 AND tgt_lang>?2",
                               "src_lang>?1"}) {
      LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT id FROM tm_pair WHERE ") + others));
      LINVO_TRY(st.bind(1, src_lang));
      if (std::string_view(others).find("?2") != std::string_view::npos) LINVO_TRY(st.bind(2, tgt_lang));
      for (;;) {
        LINVO_ASSIGN_OR_RETURN(auto more, st.step());
        if (!more) break;
        if (++read > budget) return false;
        hits.erase(st.column_int64(0));
      }
    }
  }
  if (!source_file) return true;
  if (linked) {
    hits.keep_only(*linked);
    return true;
  }
  LINVO_ASSIGN_OR_RETURN(auto read_links, read_linked_pairs(conn, *source_file, budget, read, hits));
  if (!read_links) return false;
  hits.keep_only(*read_links);
  return true;
}

// A block of ids of the creation sequence's index by blocks (db.hpp) that holds hits: its ids, and
// the bound of its sequences on the page's side (the greatest for a page newest first, else the
// least), read as an integer.
struct KeyBlock {
  std::int64_t low = 0, high = 0;
  std::int64_t bound = 0;
};

// A block's hits are read together only where they are this many on average: each block costs a
// seek or two more than the keys of its hits.
constexpr std::uint64_t kHitsPerKeyBlock = 32;

// The blocks of ids that hold hits, in the order their keys are read: those whose bound may come
// first on the page first. None when the column has no index by blocks, when the hits are too few
// a block, or when a block's sequences are not all numbers (a text orders after them, so a block's
// greatest tells, and its least does not; the sequence read as an integer keeps the order of
// numbers, so a bound read so holds for the keys read so).
Result<std::optional<std::vector<KeyBlock>>> key_blocks(TmConnection& conn, const PairIdSet& hits,
                                                         std::string_view column, bool ascending) {
  using Blocks = std::optional<std::vector<KeyBlock>>;
  if (column != "created_seq" || hits.size() == 0) return Blocks();
  LINVO_ASSIGN_OR_RETURN(auto indexed, tm_has_pair_created_block_index(conn));
  if (!indexed) return Blocks();
  constexpr int bits = kTmPairIdBlockBits;
  const std::int64_t first_block = hits.first() >> bits;
  const std::int64_t last_block =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(hits.first()) + hits.span() - 1) >> bits;
  std::vector<KeyBlock> blocks;
  for (std::int64_t b = first_block; b <= last_block; ++b) {
    const std::int64_t low = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) << bits);
    const std::int64_t high = low + ((std::int64_t{1} << bits) - 1);
    if (hits.count_between(low, high) > 0) blocks.push_back(KeyBlock{low, high});
  }
  if (hits.size() < kHitsPerKeyBlock * blocks.size()) return Blocks();
  const std::string of_block = std::string("SELECT created_seq FROM tm_pair INDEXED BY ") + kTmPairCreatedBlockIndex +
                               " WHERE id >> " + std::to_string(bits) + " = ?1 ORDER BY created_seq";
  LINVO_ASSIGN_OR_RETURN(auto greatest, conn.prepare(of_block + " DESC LIMIT 1"));
  std::optional<base::SqliteStatement> least;
  if (ascending) {
    LINVO_ASSIGN_OR_RETURN(least, conn.prepare(of_block + " ASC LIMIT 1"));
  }
  const auto numeric = [](const base::SqliteStatement& st) {
    return st.column_type(0) == base::SqliteType::integer || st.column_type(0) == base::SqliteType::real;
  };
  for (KeyBlock& block : blocks) {
    const std::int64_t b = block.low >> bits;
    greatest.reset();
    LINVO_TRY(greatest.bind(1, b));
    LINVO_ASSIGN_OR_RETURN(auto row, greatest.step());
    if (!row) return Error{"the pairs of ids " + std::to_string(block.low) + " on vanished while the page was read"};
    if (!numeric(greatest)) return Blocks();
    if (!ascending) {
      block.bound = greatest.column_int64(0);
      continue;
    }
    least->reset();
    LINVO_TRY(least->bind(1, b));
    LINVO_ASSIGN_OR_RETURN(row, least->step());
    if (!row || !numeric(*least)) return Blocks();
    block.bound = least->column_int64(0);
  }
  // Blocks of one bound in the order of their ids on the page, the ids breaking ties of keys.
  std::sort(blocks.begin(), blocks.end(), [&](const KeyBlock& a, const KeyBlock& b) {
    if (a.bound != b.bound) return ascending ? a.bound < b.bound : a.bound > b.bound;
    return ascending ? a.low < b.low : a.low > b.low;
  });
  return Blocks(std::move(blocks));
}

// The page of the pairs in `hits`, each pair's sort key read in id order (hits close together by
// one pass) and the page cut from them in the page's order. The keys come from the column's index
// of (id, key) where it has one, else from the pairs' rows; where the column's index by blocks of
// ids serves (key_blocks), only the blocks whose bound may still reach the page are read.
Result<std::vector<std::int64_t>> hit_keys_page_ids(TmConnection& conn, const PairIdSet& hits, std::string_view column,
                                                    bool ascending, std::uint64_t limit, std::uint64_t offset,
                                                    std::uint64_t page_end) {
  LINVO_ASSIGN_OR_RETURN(auto by_id, tm_has_pair_key_by_id_index(conn, column));
  std::string from = " FROM tm_pair";
  if (by_id) from += " INDEXED BY " + std::string(*tm_pair_key_by_id_index_name(column));
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT id, " + std::string(column) + from +
                                               " WHERE id>=?1 ORDER BY id"));
  PageCut cut(page_end, ascending);
  last_hit_keys_read = 0;
  const auto offer = [&](std::int64_t id, bool row) -> Result<void> {
    if (!row) return Error{"pair " + std::to_string(id) + " vanished while the page was read"};
    ++last_hit_keys_read;
    cut.offer(st.column_int64(1), id);
    return {};
  };
  LINVO_ASSIGN_OR_RETURN(auto blocks, key_blocks(conn, hits, column, ascending));
  if (!blocks) {
    LINVO_TRY(each_id_row_in_order(st, hits, offer));
    return page_ids(std::move(cut), limit, offset);
  }
  for (const KeyBlock& block : *blocks) {
    // Once a block cannot reach the page's last hit (its bound comes after that key, or equals it
    // and each of its ids comes after that hit's), no block after it can.
    if (const auto last = cut.last_kept()) {
      const auto [key, id] = *last;
      const bool beyond = ascending ? block.bound > key || (block.bound == key && block.low > id)
                                    : block.bound < key || (block.bound == key && block.high < id);
      if (beyond) break;
    }
    LINVO_TRY(each_id_row_in_order(st, hits, offer, block.low, block.high));
  }
  return page_ids(std::move(cut), limit, offset);
}

// The sort columns whose index yields the language pair's pairs in the page's order (key, then id;
// by last seen, SQLite sorts the runs of one key the recency index yields), so that the page is
// found by walking that order until it is full.
bool walkable_sort(std::string_view column) {
  return column == "len" || column == "use_count" || column == "created_seq" || column == "last_seen_seq";
}

// The sort columns whose index holds a run of one key in id order, so that the walk can enter the
// run at any id.
bool runs_in_id_order(std::string_view column) {
  return column == "len" || column == "use_count" || column == "created_seq";
}

// Whether the page is cheaper found by walking the sort order (about page_end * pairs / hits
// index entries, each a step) than by reading every hit's row (a seek each).
bool walk_pays(std::uint64_t hits, std::uint64_t page_end, std::uint64_t pairs) {
  return static_cast<double>(kSeekSteps) * static_cast<double>(hits) * static_cast<double>(hits) >
         static_cast<double>(page_end) * static_cast<double>(pairs);
}

// The steps after which a walk gives up for reading the hits' keys: a walk that meets the hits far
// later than if they were spread evenly (they gather in the ids the order puts last) stops at four
// times what it was expected to read, or at what reading their keys would cost if that is more
// (read in id order, the rows' pages are those just read: some two steps of the walk a hit).
std::uint64_t walk_budget(std::uint64_t hits, std::uint64_t page_end, std::uint64_t pairs) {
  const double expected = static_cast<double>(page_end) * static_cast<double>(pairs) /
                          static_cast<double>(std::max<std::uint64_t>(hits, 1));
  return std::max<std::uint64_t>(2 * hits, static_cast<std::uint64_t>(4 * expected)) + page_end;
}

// Misses in a row within one key's run after which the walk leaps to the run's next hit: where
// the hits gather in a part of the ids (the newest pairs hold none, say), walking every pair of a
// large run would read most of the index.
constexpr int kMissesBeforeLeap = 16;

// The id after `id` in the page's direction, if there is one.
std::optional<std::int64_t> id_after(std::int64_t id, bool ascending) {
  if (ascending) {
    if (id == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return id + 1;
  }
  if (id == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return id - 1;
}

// The ids of the page: the language pair's pairs in the sort column's order, those in `hits` kept
// from the offset on until the page is full. Within a run of one key the walk leaps over the ids
// between two hits (none of them is one). None when it would cost more than `budget` steps (an
// index entry one, a leap a seek's worth).
Result<std::optional<std::vector<std::int64_t>>> walk_page_ids(TmConnection& conn, std::string_view src_lang,
                                                               std::string_view tgt_lang, const PairIdSet& hits,
                                                               std::string_view column, bool ascending,
                                                               std::uint64_t limit, std::uint64_t offset,
                                                               std::uint64_t budget) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  const std::string key = "p." + std::string(column);
  const char* dir = ascending ? " ASC" : " DESC";
  const std::string order = " ORDER BY " + key + dir + ", p.id" + dir;
  const std::string listed = " FROM tm_pair p WHERE p.src_lang=?1 AND p.tgt_lang=?2";
  LINVO_ASSIGN_OR_RETURN(auto from_start, base::sql::prepare(conn, "SELECT " + key + ", p.id" + listed + order,
                                                             src_lang, tgt_lang));
  const bool leaps = runs_in_id_order(column);
  // After a run: the keys beyond it. Within a run: its pairs from an id on.
  std::optional<base::SqliteStatement> beyond, run;
  if (leaps) {
    LINVO_ASSIGN_OR_RETURN(beyond, base::sql::prepare(conn,
                                                      "SELECT " + key + ", p.id" + listed + " AND " + key +
                                                          (ascending ? ">" : "<") + "?3" + order,
                                                      src_lang, tgt_lang));
    LINVO_ASSIGN_OR_RETURN(run, base::sql::prepare(conn,
                                                   "SELECT p.id" + listed + " AND " + key + "=?3 AND p.id" +
                                                       (ascending ? ">=" : "<=") + "?4 ORDER BY p.id" + dir,
                                                   src_lang, tgt_lang));
  }
  std::vector<std::int64_t> ids;
  std::uint64_t skipped = 0, cost = 0;
  const auto take = [&](std::int64_t id) {
    if (skipped < offset) {
      ++skipped;
    } else {
      ids.push_back(id);
    }
  };
  // The rest of the run of `run_key` from the hit `from` on, leaping again after each streak of
  // misses; false when over the budget.
  const auto walk_run = [&](std::int64_t run_key, std::int64_t from) -> Result<bool> {
    std::int64_t next = from;
    for (bool more_hits = true; more_hits && ids.size() < limit;) {
      cost += kSeekSteps;
      if (cost > budget) return false;
      run->reset();
      LINVO_TRY(run->bind(3, run_key));
      LINVO_TRY(run->bind(4, next));
      more_hits = false;
      int misses = 0;
      while (ids.size() < limit) {
        if (++cost > budget) return false;
        LINVO_ASSIGN_OR_RETURN(auto more, run->step());
        if (!more) break;
        const std::int64_t id = run->column_int64(0);
        if (hits.contains(id)) {
          take(id);
          misses = 0;
        } else if (++misses >= kMissesBeforeLeap) {
          // No pair between this one and the run's next hit is a hit.
          const auto after = id_after(id, ascending);
          const auto hit = after ? hits.nearest(*after, ascending) : std::nullopt;
          more_hits = hit.has_value();
          if (hit) next = *hit;
          break;
        }
      }
    }
    return true;
  };
  base::SqliteStatement* walk = &from_start;
  // The misses in a row within the run of miss_key.
  int misses = 0;
  std::int64_t miss_key = 0;
  while (ids.size() < limit) {
    if (++cost > budget) return Ids();
    LINVO_ASSIGN_OR_RETURN(auto more, walk->step());
    if (!more) break;
    const std::int64_t id = walk->column_int64(1);
    if (hits.contains(id)) {
      take(id);
      misses = 0;
      continue;
    }
    // Only a run of an integer key is entered by its value (no other value is stored as equal),
    // and only a run that went on for a streak of misses: where every key is a run of its own
    // (a sequence), leaping would cost two seeks per streak and skip nothing.
    if (!leaps || walk->column_type(0) != base::SqliteType::integer) continue;
    const std::int64_t run_key = walk->column_int64(0);
    if (misses == 0 || run_key != miss_key) {
      miss_key = run_key;
      misses = 1;
      continue;
    }
    if (++misses < kMissesBeforeLeap) continue;
    misses = 0;
    const auto after = id_after(id, ascending);
    if (const auto from = after ? hits.nearest(*after, ascending) : std::nullopt) {
      LINVO_ASSIGN_OR_RETURN(auto within, walk_run(run_key, *from));
      if (!within) return Ids();
    }
    beyond->reset();
    LINVO_TRY(beyond->bind(3, run_key));
    walk = &*beyond;
    cost += kSeekSteps;
  }
  return Ids(std::move(ids));
}

// The sort columns that hold a sequence: each pair a key of its own, the keys spread about evenly
// between the language pair's first and last, so that where a key lies between them tells about
// how far a walk of the order must go to meet it.
bool spread_sequence(std::string_view column) { return column == "created_seq" || column == "last_seen_seq"; }

// The hits whose keys are read to foresee a walk: with this many spread over the hits, hits spread
// evenly over the order are never taken for late ones (the one met first lies within a
// sixty-fourth of the order, less than any budget), and the reads cost a fraction of a millisecond.
constexpr std::uint64_t kWalkProbes = 64;

// Whether a walk of a sequence's order would run to its budget before it meets the page: the keys
// of hits spread over the set (in id order) are read, and the steps to the one the walk meets first
// are estimated from where its key lies between the order's ends. True means the hits gather in the
// keys the walk meets last (the oldest pairs, newest first): reading their keys at once spares the
// walk that would give up. Either road gives the same page; this only chooses between them.
Result<bool> walk_meets_hits_late(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
                                  const PairIdSet& hits, std::string_view column, bool ascending,
                                  std::uint64_t budget) {
  if (!spread_sequence(column) || hits.size() == 0) return false;
  const std::string key(column);
  std::optional<std::int64_t> ends[2];
  for (int end = 0; end < 2; ++end) {
    bool integer = false;
    LINVO_TRY(base::sql::first(conn,
                               "SELECT " + key + " FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2 ORDER BY " + key +
                                   (end == 0 ? " ASC" : " DESC") + " LIMIT 1",
                               [&](base::SqliteStatement& st) -> Result<void> {
                                 integer = st.column_type(0) == base::SqliteType::integer;
                                 ends[end] = st.column_int64(0);
                                 return {};
                               },
                               src_lang, tgt_lang));
    if (!integer) return false;
  }
  const std::int64_t first = *ends[0], last = *ends[1];
  if (first >= last) return false;
  const std::uint64_t stride = std::max<std::uint64_t>(1, hits.size() / kWalkProbes);
  std::vector<std::int64_t> probes;
  std::uint64_t rank = 0;
  hits.each([&](std::int64_t id) {
    if (rank++ % stride == 0) probes.push_back(id);
  });
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT " + key + " FROM tm_pair WHERE id=?1"));
  std::optional<std::int64_t> met_first;
  for (std::int64_t id : probes) {
    st.reset();
    LINVO_TRY(st.bind(1, id));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row || st.column_type(0) != base::SqliteType::integer) return false;
    const std::int64_t k = st.column_int64(0);
    if (!met_first || (ascending ? k < *met_first : k > *met_first)) met_first = k;
  }
  // Counted in doubles: the keys' differences may not fit a signed number.
  const double before = ascending ? static_cast<double>(*met_first) - static_cast<double>(first)
                                  : static_cast<double>(last) - static_cast<double>(*met_first);
  const double steps = before / (static_cast<double>(last) - static_cast<double>(first)) *
                       static_cast<double>(hits.span());
  return steps > static_cast<double>(budget);
}

}  // namespace

Result<TmPairListPage> tm_list_pairs_scan_query(TmConnection& conn, std::string_view src_lang,
                                                std::string_view tgt_lang,
                                                const std::optional<std::string>& search,
                                                const std::optional<std::string>& source_file,
                                                std::uint64_t limit, std::uint64_t offset,
                                                std::string_view sort_key, std::string_view direction) {
  LINVO_TRY(tm_prepare_read(conn));
  const PairFilter filter = pair_filter(effective_search(search), source_file);

  TmPairListPage page;
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT COUNT(*) FROM tm_pair p" + filter.sql));
    LINVO_TRY(filter.bind(st, src_lang, tgt_lang, source_file));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return Error{"count returned no row"};
    LINVO_ASSIGN_OR_RETURN(auto total, st.get_int64(0));
    page.total = non_negative(total);
  }

  const auto eff_offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Equal keys come in id order (in the chosen direction), so that pages never overlap.
  const char* dir = base::ascii_iequal(direction, "asc") ? " ASC" : " DESC";
  const int next = filter.next;
  std::string sql = std::string(kPairRecordColumns) + filter.sql + " ORDER BY p." + sort_column(sort_key) + dir +
                    ", p.id" + dir + " LIMIT ?" + std::to_string(next) + " OFFSET ?" + std::to_string(next + 1);
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(filter.bind(st, src_lang, tgt_lang, source_file));
  LINVO_TRY(st.bind(next, static_cast<std::int64_t>(effective_limit(limit))));
  LINVO_TRY(st.bind(next + 1, eff_offset));
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto r, read_pair_record(st));
    page.items.push_back(std::move(r));
  }
  return page;
}

Result<TmPairListPage> tm_list_pairs_query(TmConnection& conn, std::string_view src_lang,
                                           std::string_view tgt_lang,
                                           const std::optional<std::string>& search,
                                           const std::optional<std::string>& source_file,
                                           std::uint64_t limit, std::uint64_t offset,
                                           std::string_view sort_key, std::string_view direction) {
  const auto trimmed = effective_search(search);
  // Without a search the indexes on the language pair serve the count and the page.
  if (!trimmed)
    return tm_list_pairs_scan_query(conn, src_lang, tgt_lang, search, source_file, limit, offset, sort_key,
                                    direction);
  LINVO_TRY(tm_prepare_read(conn));
  PairFilterOptions options;
  if (auto q = trigram_query(*trimmed)) {
    LINVO_ASSIGN_OR_RETURN(auto indexed, tm_has_pair_text_index(conn));
    if (indexed) options.text_match = std::move(q);
  }
  // A pattern over SQLite's limit is refused by LIKE, with LIKE's error, whatever the index holds.
  if (trimmed->size() + 2 > static_cast<std::size_t>(sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
    last_list_road = TmListRoad::every_pair;
    return tm_list_pairs_scan_query(conn, src_lang, tgt_lang, search, source_file, limit, offset, sort_key,
                                    direction);
  }
  const TmLikeSearch matcher(*trimmed);
  const ListSearchFunction function(conn, matcher);
  LINVO_TRY(function.registered());
  options.own_matcher = true;
  const std::uint64_t page_limit = effective_limit(limit);
  const std::uint64_t page_end =
      offset > std::numeric_limits<std::uint64_t>::max() - page_limit ? offset : offset + page_limit;
  const bool ascending = base::ascii_iequal(direction, "asc");
  // A run followed by one '_' reads its last two characters as one term of the trigram index's
  // prefix index, with a source file too: for one document's pairs (a twentieth of the memory) that
  // costs less than trying those of its pairs that hold the run (50-52 ms against 107-114 ms p95 at
  // 1M pairs).
  LINVO_ASSIGN_OR_RETURN(auto exact, exact_search(conn, *trimmed));
  // The matches and their page's rows are read from one snapshot of the memory.
  LINVO_ASSIGN_OR_RETURN(auto snapshot, base::SqliteTransaction::begin(conn, base::SqliteTxMode::deferred));
  // The pairs that hold the search, when an index answers it exactly or the places of its runs
  // between '%' wildcards decide it. With a source file the pairs of the file that hold each run
  // (a twentieth of the memory in the bench) are tried by a seek each for less than the runs'
  // places over the whole memory are read: 77-87 ms against 135-176 ms at 1M pairs (p95).
  std::optional<PairIdSet> hits;
  std::optional<LinksOnDemand> links;
  bool answered = false;
  last_read_run_places = false;
  last_read_links_on_demand = false;
  if (exact) {
    // The index is read over the listed pair's ids only: the pairs of the others beyond them
    // (a language pair imported after another) are set aside unread.
    std::optional<TmPairIdRange> within;
    LINVO_ASSIGN_OR_RETURN(auto by_language, tm_has_pair_language_index(conn));
    if (by_language) {
      LINVO_ASSIGN_OR_RETURN(within, listed_id_range(conn, src_lang, tgt_lang));
      // No pair of the language pair: an empty range finds none.
      if (!within) within = TmPairIdRange{1, 0};
    }
    if (source_file) links.emplace(conn, *source_file);
    const auto wanted = [&](std::int64_t id) { return links->wanted(id); };
    LINVO_ASSIGN_OR_RETURN(hits, exact_search_hits(conn, *exact, within,
                                                   links ? std::function<bool(std::int64_t)>(wanted) : nullptr));
    answered = true;
  } else if (const auto runs = source_file ? std::nullopt : ordered_runs(*trimmed)) {
    LINVO_ASSIGN_OR_RETURN(hits, ordered_runs_hits(conn, *trimmed, *runs));
    answered = last_read_run_places = hits.has_value();
  }
  if (answered) {
    const std::string_view column = sort_column(sort_key);
    const bool chars = exact && exact->table == kTmPairCharsTable;
    const std::uint64_t found = hits ? hits->size() : 0;
    // Found over most of the pairs, the search's pairs are read faster by one pass over the table
    // than by a seek each.
    const bool dense = hits && 4 * found > hits->span();
    // Setting the other language pairs and the unlinked pairs aside must cost less than trying
    // each candidate's row would (some ten steps each).
    bool exact_total = false;
    if (hits) {
      LINVO_ASSIGN_OR_RETURN(exact_total,
                             keep_listed_pairs(conn, src_lang, tgt_lang, source_file, 16 * found + 4096, *hits,
                                               links ? links->linked() : nullptr));
    }
    bool walk = exact_total && walkable_sort(column) && walk_pays(hits->size(), page_end, hits->span());
    if (walk) {
      LINVO_ASSIGN_OR_RETURN(walk, tm_has_pair_sort_index(conn, column));
    }
    // Else the hits' keys are read by a seek each: fewer rows than the candidates the indexes
    // name, unless one or two characters are found in most of the listed pairs, which one pass
    // over the table reads faster.
    const bool scan_pays = chars && dense && 4 * hits->size() > hits->span();
    if (walk || (exact_total && !scan_pays)) {
      TmPairListPage page;
      page.total = hits->size();
      bool unwalked = false;
      if (offset < page.total) {
        std::optional<std::vector<std::int64_t>> ids;
        const std::uint64_t budget = walk ? walk_budget(hits->size(), page_end, hits->span()) : 0;
        if (walk) {
          LINVO_ASSIGN_OR_RETURN(unwalked,
                                 walk_meets_hits_late(conn, src_lang, tgt_lang, *hits, column, ascending, budget));
          walk = !unwalked;
        }
        if (walk) {
          LINVO_ASSIGN_OR_RETURN(ids, walk_page_ids(conn, src_lang, tgt_lang, *hits, column, ascending, page_limit,
                                                    offset, budget));
          walk = ids.has_value();
        }
        if (!ids) {
          LINVO_ASSIGN_OR_RETURN(ids, hit_keys_page_ids(conn, *hits, column, ascending, page_limit, offset, page_end));
        }
        LINVO_ASSIGN_OR_RETURN(page.items, read_pair_records(conn, *ids));
      }
      LINVO_TRY(snapshot.commit());
      last_list_road = walk ? TmListRoad::sort_walk : unwalked ? TmListRoad::hit_keys_unwalked : TmListRoad::hit_keys;
      return page;
    }
    // The trigram index narrows as it does for any search; the character index narrows a search
    // of one or two characters unless its hits are dense.
    if (chars && !dense) {
      options.text_match = char_index_match(exact->text);
      options.text_table = kTmPairCharsTable;
    }
  }
  if (!exact) {
    // A wildcard search: the pairs the indexes name, when they are few, are tried by a seek each.
    LINVO_ASSIGN_OR_RETURN(auto candidates, wildcard_candidates(conn, *trimmed));
    bool listed = false;
    if (candidates && 4 * candidates->size() <= candidates->span()) {
      LINVO_ASSIGN_OR_RETURN(listed, keep_listed_pairs(conn, src_lang, tgt_lang, source_file,
                                                       16 * candidates->size() + 4096, *candidates));
    }
    if (listed) {
      LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT p.") + sort_column(sort_key) +
                                                   " FROM tm_pair p WHERE p.id=?1 AND (" + kListSearchFunction +
                                                   "(p.src_raw) OR " + kListSearchFunction + "(p.tgt))"));
      PageCut cut(page_end, ascending);
      LINVO_TRY(each_id_row(st, *candidates, [&](std::int64_t id, bool held) -> Result<void> {
        if (held) cut.offer(st.column_int64(0), id);
        return {};
      }));
      TmPairListPage page;
      page.total = cut.total();
      LINVO_ASSIGN_OR_RETURN(page.items, read_pair_records(conn, page_ids(std::move(cut), page_limit, offset)));
      LINVO_TRY(snapshot.commit());
      last_list_road = TmListRoad::candidate_ids;
      return page;
    }
  }
  if (!options.text_match) {
    LINVO_ASSIGN_OR_RETURN(options.scan_table, holds_only_language_pair(conn, src_lang, tgt_lang));
  }
  last_list_road = options.text_match ? TmListRoad::indexed_pairs : TmListRoad::every_pair;
  const PairFilter filter = pair_filter(trimmed, source_file, std::move(options));

  // One pass finds the matching pairs with their sort keys: their number is the total, and the
  // page is cut from them in the order of the scan road (key, then id, in the chosen direction).
  PageCut cut(page_end, ascending);
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT p.") + sort_column(sort_key) +
                                                 ", p.id FROM tm_pair p" + filter.sql));
    LINVO_TRY(filter.bind(st, src_lang, tgt_lang, source_file));
    for (;;) {
      LINVO_ASSIGN_OR_RETURN(auto more, st.step());
      if (!more) break;
      LINVO_ASSIGN_OR_RETURN(auto key, st.get_int64(0));
      LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(1));
      cut.offer(key, id);
    }
  }
  TmPairListPage page;
  page.total = cut.total();
  const std::vector<PageCut::Hit> cut_hits = std::move(cut).first_in_order();
  if (offset >= cut_hits.size()) {
    LINVO_TRY(snapshot.commit());
    return page;
  }
  const std::size_t first = static_cast<std::size_t>(offset);
  const std::size_t last = first + std::min<std::size_t>(cut_hits.size() - first, page_limit);

  std::vector<std::int64_t> ids;
  for (std::size_t i = first; i < last; ++i) ids.push_back(cut_hits[i].second);
  LINVO_ASSIGN_OR_RETURN(page.items, read_pair_records(conn, ids));
  LINVO_TRY(snapshot.commit());
  return page;
}

TmListRoad TEST_last_list_road() { return last_list_road; }
bool TEST_last_search_read_run_places() { return last_read_run_places; }
std::uint64_t TEST_last_hit_keys_read() { return last_hit_keys_read; }
bool TEST_last_search_read_links_on_demand() { return last_read_links_on_demand; }

Result<std::vector<TmSourceFileCount>> tm_source_files_scan_query(TmConnection& conn,
                                                                  std::string_view src_lang,
                                                                  std::string_view tgt_lang) {
  LINVO_TRY(tm_prepare_read(conn));
  std::vector<TmSourceFileCount> out;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT s.canonical_path, COUNT(*) AS c FROM tm_source s "
      "JOIN tm_pair_source ps ON ps.source_id=s.id JOIN tm_pair p ON "
      "p.id=ps.pair_id WHERE p.src_lang=?1 AND p.tgt_lang=?2 GROUP BY s.id "
      "ORDER BY c DESC, s.canonical_path ASC",
      [&](base::SqliteStatement& st) -> Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto path, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto count, st.get_int64(1));
        out.push_back(TmSourceFileCount{std::move(path), non_negative(count)});
        return {};
      },
      src_lang, tgt_lang));
  return out;
}

Result<std::optional<std::vector<std::pair<std::int64_t, std::uint64_t>>>> tm_pair_links_by_source(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang) {
  using Counts = std::vector<std::pair<std::int64_t, std::uint64_t>>;
  LINVO_ASSIGN_OR_RETURN(auto by_language, tm_has_pair_language_index(conn));
  if (!by_language) return std::optional<Counts>();
  LINVO_ASSIGN_OR_RETURN(auto range, listed_id_range(conn, src_lang, tgt_lang));
  if (!range) return std::optional<Counts>(Counts{});
  const std::uint64_t width = static_cast<std::uint64_t>(range->last) - static_cast<std::uint64_t>(range->first);
  if (width >= kMaxIdSpan) return std::optional<Counts>();
  PairIdSet listed(range->first, width + 1);
  LINVO_TRY(base::sql::each(
      conn, std::string("SELECT id FROM tm_pair INDEXED BY ") + kTmPairLanguageIndex + " WHERE src_lang=?1 AND tgt_lang=?2",
      [&](base::SqliteStatement& st) -> Result<void> {
        listed.insert(st.column_int64(0));
        return {};
      },
      src_lang, tgt_lang));
  // A pair id that is no integer names no pair (ids are rowids); the integer bounds leave out
  // texts and blobs, and a real between them is no id either.
  std::unordered_map<std::int64_t, std::uint64_t> counts;
  bool integer_sources = true;
  LINVO_TRY(base::sql::each(
      conn, "SELECT pair_id, source_id FROM tm_pair_source WHERE pair_id BETWEEN ?1 AND ?2",
      [&](base::SqliteStatement& st) -> Result<void> {
        if (st.column_type(0) != base::SqliteType::integer || !listed.contains(st.column_int64(0))) return {};
        if (st.column_type(1) != base::SqliteType::integer) integer_sources = false;
        ++counts[st.column_int64(1)];
        return {};
      },
      range->first, range->last));
  if (!integer_sources) return std::optional<Counts>();
  Counts out(counts.begin(), counts.end());
  std::sort(out.begin(), out.end());
  return std::optional<Counts>(std::move(out));
}

Result<std::vector<TmSourceFileCount>> tm_source_files_query(TmConnection& conn,
                                                             std::string_view src_lang,
                                                             std::string_view tgt_lang) {
  LINVO_TRY(tm_prepare_read(conn));
  // The counts and the sources' paths are read from one snapshot of the memory.
  LINVO_ASSIGN_OR_RETURN(auto snapshot, base::sqlite_read_snapshot(conn));
  LINVO_ASSIGN_OR_RETURN(auto by_source, tm_pair_links_by_source(conn, src_lang, tgt_lang));
  if (!by_source) {
    if (snapshot) LINVO_TRY(snapshot->commit());
    return tm_source_files_scan_query(conn, src_lang, tgt_lang);
  }
  // Only the sources tm_source holds are listed, as the statement's join lists them.
  std::vector<std::pair<std::uint64_t, std::string>> listed;
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT canonical_path FROM tm_source WHERE id=?1"));
  for (const auto& [source, count] : *by_source) {
    st.reset();
    LINVO_TRY(st.bind(1, source));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) continue;
    LINVO_ASSIGN_OR_RETURN(auto path, st.get_text(0));
    listed.emplace_back(count, std::move(path));
  }
  if (snapshot) LINVO_TRY(snapshot->commit());
  // Most links first, then by path in byte order, as the statement's ORDER BY sorts them.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<TmSourceFileCount> out;
  out.reserve(listed.size());
  for (auto& [count, path] : listed) out.push_back(TmSourceFileCount{std::move(path), count});
  return out;
}

namespace {

using LanguagePairKey = std::pair<std::string, std::string>;

// The text of the first row's first column, none when there is no row; false in `text` when the
// value is not text (the statement reads the values then).
struct LanguageSeek {
  std::optional<std::string> value;
  bool text = true;
};

Result<LanguageSeek> seek_language(base::SqliteStatement& st) {
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  LanguageSeek out;
  if (!row) return out;
  if (st.column_type(0) != base::SqliteType::text) {
    out.text = false;
    return out;
  }
  out.value = st.column_text(0);
  return out;
}

// The distinct language pairs of the pairs in byte order, one seek each: the first source language
// after the one before, then each of its target languages after the one before, through an index
// that leads by the two columns (the unique key of every layout does). None when a value is not
// text.
Result<std::optional<std::vector<LanguagePairKey>>> distinct_language_pairs(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto first_src, conn.prepare("SELECT src_lang FROM tm_pair ORDER BY src_lang LIMIT 1"));
  LINVO_ASSIGN_OR_RETURN(auto next_src,
                         conn.prepare("SELECT src_lang FROM tm_pair WHERE src_lang>?1 ORDER BY src_lang LIMIT 1"));
  LINVO_ASSIGN_OR_RETURN(auto first_tgt,
                         conn.prepare("SELECT tgt_lang FROM tm_pair WHERE src_lang=?1 ORDER BY tgt_lang LIMIT 1"));
  LINVO_ASSIGN_OR_RETURN(
      auto next_tgt,
      conn.prepare("SELECT tgt_lang FROM tm_pair WHERE src_lang=?1 AND tgt_lang>?2 ORDER BY tgt_lang LIMIT 1"));
  std::vector<LanguagePairKey> out;
  LINVO_ASSIGN_OR_RETURN(auto src, seek_language(first_src));
  while (src.value) {
    if (!src.text) return std::optional<std::vector<LanguagePairKey>>();
    first_tgt.reset();
    LINVO_TRY(first_tgt.bind(1, *src.value));
    LINVO_ASSIGN_OR_RETURN(auto tgt, seek_language(first_tgt));
    while (tgt.value) {
      if (!tgt.text) return std::optional<std::vector<LanguagePairKey>>();
      out.emplace_back(*src.value, *tgt.value);
      next_tgt.reset();
      LINVO_TRY(next_tgt.bind(1, *src.value));
      LINVO_TRY(next_tgt.bind(2, *tgt.value));
      LINVO_ASSIGN_OR_RETURN(tgt, seek_language(next_tgt));
    }
    if (!tgt.text) return std::optional<std::vector<LanguagePairKey>>();
    next_src.reset();
    LINVO_TRY(next_src.bind(1, *src.value));
    LINVO_ASSIGN_OR_RETURN(src, seek_language(next_src));
  }
  if (!src.text) return std::optional<std::vector<LanguagePairKey>>();
  return std::optional<std::vector<LanguagePairKey>>(std::move(out));
}

// Whether the last language pairs' listing on this thread was answered by the statement.
thread_local bool last_language_pairs_scanned = false;

// The first cap of the pairs counted of each language pair.
constexpr std::int64_t kFirstLanguageCountCap = 4096;

// The number of pairs of each of `languages` (every language pair the pairs have), `total` the
// number of all pairs: each language pair's counted up to a cap that doubles while two or more
// reach it, the one left the rest of the total. The pairs of a memory are most of them of one
// language pair, whose count then comes from the count of all rows, which SQLite reads from the
// pages of its smallest index without a step per row; the others cost their own rows, where
// counting every language pair's rows walked the whole index a row at a time.
Result<std::vector<std::uint64_t>> language_pair_counts(TmConnection& conn, const std::vector<LanguagePairKey>& languages,
                                                        std::uint64_t total) {
  LINVO_ASSIGN_OR_RETURN(
      auto capped,
      conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2 LIMIT ?3)"));
  std::vector<std::uint64_t> counts(languages.size(), 0);
  std::vector<bool> counted(languages.size(), false);
  std::size_t open = languages.size();
  for (std::int64_t cap = kFirstLanguageCountCap; open > 1; cap = cap > std::numeric_limits<std::int64_t>::max() / 2
                                                                      ? std::numeric_limits<std::int64_t>::max()
                                                                      : cap * 2) {
    for (std::size_t i = 0; i < languages.size(); ++i) {
      if (counted[i]) continue;
      capped.reset();
      LINVO_TRY(capped.bind(1, languages[i].first));
      LINVO_TRY(capped.bind(2, languages[i].second));
      LINVO_TRY(capped.bind(3, cap));
      LINVO_ASSIGN_OR_RETURN(auto row, capped.step());
      if (!row) return Error{"count returned no row"};
      LINVO_ASSIGN_OR_RETURN(auto n, capped.get_int64(0));
      if (n >= cap) continue;
      counts[i] = non_negative(n);
      counted[i] = true;
      --open;
    }
  }
  std::uint64_t known = 0;
  for (std::size_t i = 0; i < languages.size(); ++i) known += counted[i] ? counts[i] : 0;
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (!counted[i]) counts[i] = total >= known ? total - known : 0;
  }
  return counts;
}

// The rows of tm_language_pairs_scan_query from the pairs' distinct language pairs and their
// counts, the registrations counted by language pair and the language pairs' state rows. None when
// a language code is not text: the statement reads them as it does.
Result<std::optional<std::vector<TmLanguagePair>>> counted_language_pairs(TmConnection& conn) {
  using Out = std::optional<std::vector<TmLanguagePair>>;
  LINVO_ASSIGN_OR_RETURN(auto total, base::sqlite_query_int64(conn, "SELECT COUNT(*) FROM tm_pair"));
  LINVO_ASSIGN_OR_RETURN(auto languages, distinct_language_pairs(conn));
  if (!languages) return Out();
  LINVO_ASSIGN_OR_RETURN(auto counts, language_pair_counts(conn, *languages, non_negative(total)));
  std::map<LanguagePairKey, TmLanguagePair> rows;
  for (std::size_t i = 0; i < languages->size(); ++i) {
    const auto& [src, tgt] = (*languages)[i];
    rows[(*languages)[i]] = TmLanguagePair{src, tgt, counts[i], 0};
  }
  bool all_text = true;
  // The row of a registration's or a state row's language pair; none where a code is not text.
  const auto row_of = [&](base::SqliteStatement& st) -> TmLanguagePair* {
    if (st.column_type(0) != base::SqliteType::text || st.column_type(1) != base::SqliteType::text) {
      all_text = false;
      return nullptr;
    }
    LanguagePairKey key{st.column_text(0), st.column_text(1)};
    auto& row = rows[key];
    row.source_lang = key.first;
    row.target_lang = key.second;
    return &row;
  };
  LINVO_TRY(base::sql::each(conn,
                            "SELECT src_lang, tgt_lang, COUNT(*) FROM tm_source_language GROUP BY src_lang, tgt_lang",
                            [&](base::SqliteStatement& st) -> Result<void> {
                              TmLanguagePair* row = row_of(st);
                              if (!row) return {};
                              LINVO_ASSIGN_OR_RETURN(auto regs, st.get_int64(2));
                              row->registered_sources = non_negative(regs);
                              return {};
                            }));
  LINVO_TRY(base::sql::each(conn, "SELECT src_lang, tgt_lang FROM tm_language_state",
                            [&](base::SqliteStatement& st) -> Result<void> {
                              row_of(st);
                              return {};
                            }));
  if (!all_text) return Out();
  std::vector<TmLanguagePair> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return Out(std::move(out));
}

}  // namespace

Result<std::vector<TmLanguagePair>> tm_language_pairs_query(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read(conn));
  // The counts are read from one snapshot of the memory, as the statement reads them.
  LINVO_ASSIGN_OR_RETURN(auto snapshot, base::sqlite_read_snapshot(conn));
  LINVO_ASSIGN_OR_RETURN(auto counted, counted_language_pairs(conn));
  last_language_pairs_scanned = !counted;
  if (!counted) {
    if (snapshot) LINVO_TRY(snapshot->commit());
    return tm_language_pairs_scan_query(conn);
  }
  if (snapshot) LINVO_TRY(snapshot->commit());
  return std::move(*counted);
}

bool TEST_last_language_pairs_scanned() { return last_language_pairs_scanned; }

Result<std::vector<TmLanguagePair>> tm_language_pairs_scan_query(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read(conn));
  std::vector<TmLanguagePair> out;
  LINVO_TRY(base::sql::each(conn,
                        "WITH combos AS (SELECT src_lang, tgt_lang FROM tm_pair UNION "
                        "SELECT src_lang, tgt_lang FROM tm_source_language UNION "
                        "SELECT src_lang, tgt_lang FROM tm_language_state) "
                        "SELECT c.src_lang, c.tgt_lang, "
                        "(SELECT COUNT(*) FROM tm_pair p WHERE p.src_lang=c.src_lang AND "
                        "p.tgt_lang=c.tgt_lang), "
                        "(SELECT COUNT(*) FROM tm_source_language l WHERE l.src_lang=c.src_lang "
                        "AND l.tgt_lang=c.tgt_lang) "
                        "FROM combos c ORDER BY c.src_lang, c.tgt_lang",
                        [&](base::SqliteStatement& st) -> Result<void> {
                          LINVO_ASSIGN_OR_RETURN(auto src, st.get_text(0));
                          LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
                          LINVO_ASSIGN_OR_RETURN(auto pairs, st.get_int64(2));
                          LINVO_ASSIGN_OR_RETURN(auto regs, st.get_int64(3));
                          out.push_back(TmLanguagePair{std::move(src), std::move(tgt), non_negative(pairs),
                                                       non_negative(regs)});
                          return {};
                        }));
  return out;
}

Result<std::int64_t> tm_count_pairs(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read(conn));
  return base::sqlite_query_int64(conn, "SELECT COUNT(*) FROM tm_pair");
}

Result<TmMigrationError> tm_migration_error_query(TmConnection& conn) {
  TmMigrationError out;
  LINVO_ASSIGN_OR_RETURN(
      bool found, base::sql::first(conn, "SELECT migration_error FROM tm_schema_state WHERE id=1",
                                   [&](base::SqliteStatement& st) -> Result<void> {
                                     LINVO_ASSIGN_OR_RETURN(auto text, st.get_optional_text(0));
                                     if (text) {
                                       out.state = TmMigrationError::State::text;
                                       out.text = std::move(*text);
                                     }
                                     return {};
                                   }));
  if (!found) out.state = TmMigrationError::State::missing_row;
  return out;
}

}  // namespace linvo::app::tm
