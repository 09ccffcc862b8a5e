#include "desktop/src/tm/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "base/diagnostic.hpp"
#include "base/utf8.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "base/xml_text.hpp"
#include "desktop/src/tm/tmx.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;
using base::SqliteStatement;

std::string tm_normalize_source(std::string_view text) { return base::collapse_whitespace(text); }

namespace {

std::int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The source filter of every lookup query: the pair is linked to a listed canonical path or to a
// source known under a listed alias. Parameters start at `first`: the list once for the
// canonical paths, then once again for the aliases.
std::string source_filter_sql(std::size_t count, int first, std::string_view pair_ref) {
  if (count == 0) return {};
  auto params = [&](int from) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) s += ',';
      s += '?' + std::to_string(from + static_cast<int>(k));
    }
    return s;
  };
  std::string sql = " AND EXISTS(SELECT 1 FROM tm_pair_source ps JOIN tm_source s ON "
                    "s.id=ps.source_id WHERE ps.pair_id=";
  sql.append(pair_ref);
  sql += " AND (s.canonical_path IN(" + params(first) +
         ") OR s.id IN(SELECT source_id FROM tm_source_alias WHERE alias_path IN(" +
         params(first + static_cast<int>(count)) + "))))";
  return sql;
}

Result<void> bind_source_filter(SqliteStatement& st, const std::vector<std::string>& files,
                                int first) {
  const int n = static_cast<int>(files.size());
  for (int k = 0; k < n; ++k) {
    LINVO_TRY(st.bind(first + k, files[static_cast<std::size_t>(k)]));
    LINVO_TRY(st.bind(first + n + k, files[static_cast<std::size_t>(k)]));
  }
  return {};
}

struct Candidate {
  std::int64_t id = 0;
  std::int64_t last_seen_seq = 0;
  std::int64_t len = 0;
  std::string src_norm;
  std::string src_raw;
  std::string tgt;
};

// Candidate order of the fuzzy query: most recently seen first; ties by length, then id, both
// descending (the order of a backward walk over the recency index).
bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.last_seen_seq != b.last_seen_seq) return a.last_seen_seq > b.last_seen_seq;
  if (a.len != b.len) return a.len > b.len;
  return a.id > b.id;
}

Result<Candidate> read_candidate(const SqliteStatement& st) {
  Candidate c;
  LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
  LINVO_ASSIGN_OR_RETURN(auto norm, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(2));
  LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(3));
  LINVO_ASSIGN_OR_RETURN(auto seq, st.get_int64(4));
  LINVO_ASSIGN_OR_RETURN(auto len, st.get_int64(5));
  c.id = id;
  c.src_norm = std::move(norm);
  c.src_raw = std::move(raw);
  c.tgt = std::move(tgt);
  c.last_seen_seq = seq;
  c.len = len;
  return c;
}

// A window of at most twice the rows the lookup keeps is read whole through the length index and
// ordered here; a larger one is walked by recency, which then meets cap + 1 window rows after
// reading at most (cap + 1) / density index entries.
std::int64_t whole_window_rows(std::int64_t limit) {
  return limit > std::numeric_limits<std::int64_t>::max() / 2 ? limit : 2 * limit;
}

// The first cap + 1 rows of the window in candidate order (fewer when the window is smaller).
// The rows a lookup reads of its window: cap + 1, so that it knows whether the cap cut it.
std::int64_t row_limit(std::uint64_t cap) {
  return cap >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(cap) + 1;
}

// Whether the window is small enough to be read whole through the length index (counted up to
// the bound, inside that index only) rather than walked by recency.
Result<bool> reads_whole_window(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
                                const TmLengthWindow& w, std::int64_t limit) {
  auto probe = conn.prepare(
      "SELECT COUNT(*) FROM (SELECT 1 FROM tm_pair INDEXED BY idx_tm_pair_len WHERE "
      "src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4 LIMIT ?5)");
  if (!probe) return std::move(probe).take_error();
  LINVO_TRY(probe->bind(1, src_lang));
  LINVO_TRY(probe->bind(2, tgt_lang));
  LINVO_TRY(probe->bind(3, w.low));
  LINVO_TRY(probe->bind(4, w.high));
  const std::int64_t bound = whole_window_rows(limit);
  LINVO_TRY(probe->bind(5, bound == std::numeric_limits<std::int64_t>::max() ? bound : bound + 1));
  LINVO_ASSIGN_OR_RETURN(auto row, probe->step());
  if (!row) return Error{"window count returned no row"};
  LINVO_ASSIGN_OR_RETURN(auto count, probe->get_int64(0));
  return count <= bound;
}

// The first `limit` rows of the window in candidate order, read by `plan` (by_recency or a plan
// that reads the window whole).
Result<std::vector<Candidate>> fetch_window(TmConnection& conn, TmFuzzyPlan plan, std::string_view src_lang,
                                            std::string_view tgt_lang, const TmLengthWindow& w, std::int64_t limit,
                                            const std::optional<std::vector<std::string>>& files) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(tm_fuzzy_query_sql(files ? files->size() : 0, plan)));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_TRY(st.bind(3, w.low));
  LINVO_TRY(st.bind(4, w.high));
  const bool whole_window = plan != TmFuzzyPlan::by_recency;
  if (!whole_window) LINVO_TRY(st.bind(5, limit));
  if (files) LINVO_TRY(bind_source_filter(st, *files, 6));
  std::vector<Candidate> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto c, read_candidate(st));
    out.push_back(std::move(c));
  }
  if (whole_window) {
    std::sort(out.begin(), out.end(), candidate_before);
    if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  }
  return out;
}

Result<std::vector<Candidate>> fetch_candidates(
    TmConnection& conn, bool version2, std::string_view src_lang, std::string_view tgt_lang,
    const TmLengthWindow& w, std::uint64_t cap,
    const std::optional<std::vector<std::string>>& files) {
  const std::int64_t limit = row_limit(cap);
  bool whole_window = true;  // the legacy layout is read through views: no index hints possible
  if (version2) {
    LINVO_ASSIGN_OR_RETURN(whole_window, reads_whole_window(conn, src_lang, tgt_lang, w, limit));
  }

  return fetch_window(conn, !version2 ? TmFuzzyPlan::legacy_views
                             : whole_window ? TmFuzzyPlan::whole_window
                                            : TmFuzzyPlan::by_recency,
                      src_lang, tgt_lang, w, limit, files);
}

// The exact hit of a normalized source: the most recently seen pair holding it, or none.
Result<std::optional<TmMatch>> exact_hit(TmConnection& conn, std::int64_t version, std::string_view src_lang,
                                         std::string_view tgt_lang, const std::string& norm,
                                         const std::optional<std::vector<std::string>>& files) {
  const std::size_t nfiles = files ? files->size() : 0;
  std::string sql =
      std::string("SELECT src_raw, tgt, last_seen_seq FROM tm_pair ") +
      // Pinned: with the recency index present the planner would rather walk the whole language
      // pair in last_seen_seq order than sort the few rows of one source text.
      (version >= 2 ? "INDEXED BY idx_tm_pair_exact " : "") +
      "WHERE src_lang=?1 AND tgt_lang=?2 AND src_norm=?3" +
      source_filter_sql(nfiles, 4, "tm_pair.id") + " ORDER BY last_seen_seq DESC, id DESC LIMIT 1";
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_TRY(st.bind(3, norm));
  if (files) LINVO_TRY(bind_source_filter(st, *files, 4));
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::optional<TmMatch>();
  LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(0));
  LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(auto seq, st.get_int64(2));
  return std::optional<TmMatch>(TmMatch{std::move(raw), std::move(tgt), 1.0, seq, true});
}

// A source registered from a bilingual file keeps its character references as the file wrote
// them ("Spelling &amp; Grammar"), one read from a TMX is decoded, and the page asks with the text
// as the translator reads it. The sentence is looked up in each form before it counts as having
// no exact hit: otherwise the prompt calls "similar" a pair the match panel shows at 100%.
Result<std::optional<TmMatch>> exact_hit_in_any_form(TmConnection& conn, std::int64_t version, std::string_view src_lang,
                                                     std::string_view tgt_lang, const std::string& norm,
                                                     const std::optional<std::vector<std::string>>& files) {
  LINVO_ASSIGN_OR_RETURN(auto hit, exact_hit(conn, version, src_lang, tgt_lang, norm, files));
  if (hit) return hit;
  for (const std::string& form : {base::escape_xml_text(norm), tmx_decode_entities(norm)}) {
    if (form == norm) continue;
    LINVO_ASSIGN_OR_RETURN(hit, exact_hit(conn, version, src_lang, tgt_lang, form, files));
    if (hit) return hit;
  }
  return hit;
}

// A query's candidates past the cap are cut to it; recall may suffer, so the person running the
// program is told that the list was cut.
void cut_to_cap(std::size_t& count, std::uint64_t cap) {
  if (count <= cap) return;
  const std::string c = std::to_string(cap);
  base::diagnostic("tm", "warning", "TM 模糊候选超过 hard_cap=" + c + "(实际>" + c + "),已截断、可能漏召回");
  count = static_cast<std::size_t>(cap);
}

// The fuzzy tail of a lookup: the candidates (in candidate order) scored against the query, those
// that share the exact hit's target skipped, then the best of them, by score and then recency,
// appended to `hits` until it holds top_k. `score_of(i, above)` scores candidate i, and may answer
// nothing for one whose ratio cannot exceed `above`.
//
// Once the list has the hits it still needs, a later candidate enters it only with a score above
// the lowest of them: one that ties it comes after it, as candidates come most recently seen first
// and the sort is stable. So the lowest score of the best hits so far is the floor of the next
// scoring, and the scorer's bounds turn most candidates away without the matcher.
// What a hit takes from its row.
struct CandidateText {
  std::string_view src_raw;
  std::string_view tgt;
  std::int64_t last_seen_seq = 0;
};

template <class ScoreOf, class RowOf>
void add_fuzzy_hits(ScoreOf score_of, RowOf row_of, std::size_t count, std::uint64_t top_k,
                    const std::optional<std::string>& seen_target, std::vector<TmMatch>& hits) {
  // Nothing the scores could add: the exact hit alone already fills the list.
  if (hits.size() >= top_k) return;
  const std::size_t need = static_cast<std::size_t>(std::min<std::uint64_t>(top_k - hits.size(), count));
  std::vector<TmMatch> fuzzy;
  std::vector<double> best;  // the `need` best scores so far, as a heap with the lowest on top
  double floor = TmScorer::kNoFloor;
  for (std::size_t i = 0; i < count; ++i) {
    auto score = score_of(i, floor);
    if (!score) continue;
    const CandidateText c = row_of(i);
    if (seen_target && c.tgt == *seen_target) continue;
    fuzzy.push_back(TmMatch{std::string(c.src_raw), std::string(c.tgt), *score, c.last_seen_seq, false});
    best.push_back(*score);
    std::push_heap(best.begin(), best.end(), std::greater<>());
    if (best.size() > need) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.pop_back();
    }
    if (best.size() == need) floor = best.front();
  }
  std::stable_sort(fuzzy.begin(), fuzzy.end(), [](const TmMatch& a, const TmMatch& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.last_seen_seq > b.last_seen_seq;
  });
  for (TmMatch& m : fuzzy) {
    if (hits.size() >= top_k) break;
    hits.push_back(std::move(m));
  }
}

CandidateText text_of(const Candidate& c) { return CandidateText{c.src_raw, c.tgt, c.last_seen_seq}; }

// The rows a shared walk may read before the queries it has not yet served read their own windows.
constexpr std::int64_t kSharedWalkRowsPerLimit = 4;

// The rows a batch reads, held flat so that its thousands of rows cost no allocation each: the
// numbers of their characters, and their sources as last seen and targets one after the other.
// The characters are numbered in order of first sight (the alphabet gives each number's
// character): a query then finds each character's place in its own tables by one load from a
// table as small as the batch's alphabet.
class RowStore {
 public:
  RowStore() : plane_number_(std::size_t{1} << 16, kNoNumber) {}

  // Room for `rows` rows of sentences of some hundred bytes, made once rather than by doubling:
  // room that no row takes is never touched, so costs no page of memory.
  void reserve(std::size_t rows) {
    rows_.reserve(rows);
    numbers_.reserve(rows * 128);
    texts_.reserve(rows * 512);
  }

  std::size_t size() const { return rows_.size(); }
  const std::u32string& alphabet() const { return alphabet_; }

  // A row's place in candidate order.
  struct Key {
    std::int64_t last_seen_seq = 0, len = 0, id = 0;
  };

  void add(std::string_view norm, std::string_view raw, std::string_view tgt, const Key& key) {
    Row r;
    r.key = key;
    decoded_.clear();
    TmScorer::append_utf8(norm, decoded_);
    r.numbers_at = numbers_.size();
    r.numbers_size = decoded_.size();
    for (const char32_t c : decoded_) numbers_.push_back(number_of(c));
    r.classes = TmScorer::class_counts(std::span(numbers_).subspan(r.numbers_at, r.numbers_size));
    r.text_at = texts_.size();
    r.raw_size = raw.size();
    texts_.append(raw);
    r.tgt_size = tgt.size();
    texts_.append(tgt);
    rows_.push_back(r);
  }

  std::optional<double> score(std::size_t row, const TmScorer& scorer, const TmScorer::NumberedTable& table,
                              double t, double above) const {
    const Row& r = rows_[row];
    return scorer.score_numbered(std::span(numbers_).subspan(r.numbers_at, r.numbers_size), r.classes, table, t, above);
  }

  CandidateText text(std::size_t row) const {
    const Row& r = rows_[row];
    const std::string_view all(texts_);
    return CandidateText{all.substr(r.text_at, r.raw_size), all.substr(r.text_at + r.raw_size, r.tgt_size),
                         r.key.last_seen_seq};
  }

  const Key& key(std::size_t row) const { return rows_[row].key; }

 private:
  static constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    std::size_t numbers_at = 0, numbers_size = 0;
    std::size_t text_at = 0, raw_size = 0, tgt_size = 0;
    Key key;
    TmScorer::ClassCounts classes;
  };

  std::uint32_t number_of(char32_t c) {
    std::uint32_t& n = c < 0x10000 ? plane_number_[c] : other_number_.try_emplace(c, kNoNumber).first->second;
    if (n == kNoNumber) {
      n = static_cast<std::uint32_t>(alphabet_.size());
      alphabet_.push_back(c);
    }
    return n;
  }

  std::vector<Row> rows_;
  std::u32string decoded_;  // the characters of the row being added
  std::vector<std::uint32_t> numbers_;
  std::string texts_;
  std::u32string alphabet_;
  std::vector<std::uint32_t> plane_number_;
  std::unordered_map<char32_t, std::uint32_t> other_number_;
};

// One query of a batch on its way through the lookup.
struct BatchQuery {
  std::u32string chars;
  TmLengthWindow w;
  std::optional<std::string> seen_target;
  std::vector<std::size_t> taken;  // its window's rows among the batch's, in candidate order
  bool fuzzy = false;              // has a window to read
};

// The row a fuzzy query stands on, into the batch's rows, its columns checked as a single
// lookup's read checks them; `len` was read already.
Result<void> add_row(const SqliteStatement& st, std::int64_t len, RowStore& store) {
  LINVO_ASSIGN_OR_RETURN(const std::int64_t id, st.get_int64(0));
  LINVO_ASSIGN_OR_RETURN(const std::string_view norm, st.get_text_view(1));
  LINVO_ASSIGN_OR_RETURN(const std::string_view raw, st.get_text_view(2));
  LINVO_ASSIGN_OR_RETURN(const std::string_view tgt, st.get_text_view(3));
  LINVO_ASSIGN_OR_RETURN(const std::int64_t seq, st.get_int64(4));
  store.add(norm, raw, tgt, RowStore::Key{seq, len, id});
  return {};
}

// The rows of a query's window that the shared walk did not reach, after those it handed over,
// as the query's own walk would read them. A window small enough to be read whole is read again
// whole (walking on by recency could pass most of the language pair first); a larger one is
// walked on by recency from the last row the query took.
Result<void> read_rest_of_window(TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
                                 const std::optional<std::vector<std::string>>& files, std::int64_t limit,
                                 BatchQuery& q, RowStore& store) {
  LINVO_ASSIGN_OR_RETURN(const bool whole, reads_whole_window(conn, src_lang, tgt_lang, q.w, limit));
  if (whole) {
    LINVO_ASSIGN_OR_RETURN(const auto own,
                           fetch_window(conn, TmFuzzyPlan::whole_window, src_lang, tgt_lang, q.w, limit, files));
    q.taken.clear();
    for (const Candidate& c : own) {
      q.taken.push_back(store.size());
      store.add(c.src_norm, c.src_raw, c.tgt, RowStore::Key{c.last_seen_seq, c.len, c.id});
    }
    return {};
  }
  const bool after = !q.taken.empty();
  const std::size_t nfiles = files ? files->size() : 0;
  LINVO_ASSIGN_OR_RETURN(
      auto st, conn.prepare(tm_fuzzy_query_sql(nfiles, after ? TmFuzzyPlan::by_recency_after : TmFuzzyPlan::by_recency)));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  LINVO_TRY(st.bind(3, q.w.low));
  LINVO_TRY(st.bind(4, q.w.high));
  LINVO_TRY(st.bind(5, limit - static_cast<std::int64_t>(q.taken.size())));
  if (after) {
    const RowStore::Key& last = store.key(q.taken.back());
    LINVO_TRY(st.bind(6, last.last_seen_seq));
    LINVO_TRY(st.bind(7, last.len));
    LINVO_TRY(st.bind(8, last.id));
  }
  if (files) LINVO_TRY(bind_source_filter(st, *files, after ? 9 : 6));
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) return {};
    LINVO_ASSIGN_OR_RETURN(const std::int64_t len, st.get_int64(5));
    q.taken.push_back(store.size());
    LINVO_TRY(add_row(st, len, store));
  }
}

}  // namespace

std::string tm_fuzzy_query_sql(std::size_t source_files, TmFuzzyPlan plan) {
  const std::string filter =
      source_filter_sql(source_files, plan == TmFuzzyPlan::by_recency_after ? 9 : 6, "tm_pair.id");
  std::string sql = "SELECT id, src_norm, src_raw, tgt, last_seen_seq, len FROM tm_pair ";
  switch (plan) {
    case TmFuzzyPlan::by_recency:
      sql += "INDEXED BY idx_tm_pair_recent WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 "
             "AND ?4" +
             filter + " ORDER BY last_seen_seq DESC, len DESC, id DESC LIMIT ?5";
      break;
    case TmFuzzyPlan::by_recency_after:
      // The bound on last_seen_seq is where the index walk starts; the rows of that number at or
      // before the given row are passed over.
      sql += "INDEXED BY idx_tm_pair_recent WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 "
             "AND ?4 AND last_seen_seq<=?6 AND (last_seen_seq<?6 OR len<?7 OR (len=?7 AND id<?8))" +
             filter + " ORDER BY last_seen_seq DESC, len DESC, id DESC LIMIT ?5";
      break;
    case TmFuzzyPlan::whole_window:
      sql += "INDEXED BY idx_tm_pair_len WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4" +
             filter;
      break;
    case TmFuzzyPlan::legacy_views:
      sql += "WHERE src_lang=?1 AND tgt_lang=?2 AND len BETWEEN ?3 AND ?4" + filter;
      break;
  }
  return sql;
}

TmLengthWindow tm_length_window(double t, std::int64_t n) {
  TmLengthWindow w;
  if (std::isnan(t) || t > 1.0 + kTmRatioTolerance) {
    w.empty = true;
    return w;
  }
  if (t <= 0.0) {  // every ratio reaches such a threshold
    w.low = 0;
    w.high = std::numeric_limits<std::int64_t>::max();
    return w;
  }
  const double nd = static_cast<double>(n);
  w.low = sat_add(saturate_to_i64(std::ceil(t * nd / (2.0 - t))), -1);
  if (w.low < 0) w.low = 0;
  w.high = sat_add(saturate_to_i64(std::floor((2.0 - t) * nd / t)), 1);
  return w;
}

Result<std::vector<TmMatch>> tm_lookup(TmConnection& conn, std::string_view src_lang,
                                       std::string_view tgt_lang, std::string_view source_text,
                                       double t, std::uint64_t top_k, std::uint64_t cap,
                                       const std::optional<std::vector<std::string>>& files) {
  LINVO_ASSIGN_OR_RETURN(auto version, tm_prepare_read_version(conn));
  std::vector<TmMatch> hits;
  if (files && files->empty()) return hits;
  const std::string norm = tm_normalize_source(source_text);
  if (norm.empty()) return hits;
  const std::u32string query = base::utf8_to_u32(norm);
  const auto n = static_cast<std::int64_t>(query.size());

  // Exact hit.
  std::optional<std::string> seen_target;
  LINVO_ASSIGN_OR_RETURN(auto exact, exact_hit_in_any_form(conn, version, src_lang, tgt_lang, norm, files));
  if (exact) {
    seen_target = exact->tgt;
    hits.push_back(std::move(*exact));
  }

  const TmLengthWindow w = tm_length_window(t, n);
  if (w.empty || w.low > w.high) return hits;
  LINVO_ASSIGN_OR_RETURN(auto cands, fetch_candidates(conn, version >= 2, src_lang, tgt_lang, w, cap, files));
  std::size_t count = cands.size();
  cut_to_cap(count, cap);
  const TmScorer scorer(query);
  add_fuzzy_hits([&](std::size_t i, double above) { return scorer.score_utf8(cands[i].src_norm, t, above); },
                 [&](std::size_t i) { return text_of(cands[i]); }, count, top_k, seen_target, hits);
  return hits;
}

Result<std::vector<std::vector<TmMatch>>> tm_lookup_batch(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::vector<std::string_view>& sources, double t, std::uint64_t top_k, std::uint64_t cap,
    const std::optional<std::vector<std::string>>& files) {
  LINVO_ASSIGN_OR_RETURN(auto version, tm_prepare_read_version(conn));
  std::vector<std::vector<TmMatch>> out(sources.size());
  if (files && files->empty()) return out;
  if (version < 2) {
    // The legacy layout is read through views, whole window by whole window.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      LINVO_ASSIGN_OR_RETURN(out[i], tm_lookup(conn, src_lang, tgt_lang, sources[i], t, top_k, cap, files));
    }
    return out;
  }

  // One snapshot for the whole batch: a query whose window is read in two statements (the shared
  // walk, then the rest of its own) sees the rows as one statement would.
  LINVO_ASSIGN_OR_RETURN(auto snapshot, base::sqlite_read_snapshot(conn));
  std::vector<BatchQuery> queries(sources.size());
  std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    BatchQuery& q = queries[i];
    const std::string norm = tm_normalize_source(sources[i]);
    if (norm.empty()) continue;
    q.chars = base::utf8_to_u32(norm);
    LINVO_ASSIGN_OR_RETURN(auto exact, exact_hit_in_any_form(conn, version, src_lang, tgt_lang, norm, files));
    if (exact) {
      q.seen_target = exact->tgt;
      out[i].push_back(std::move(*exact));
    }
    q.w = tm_length_window(t, static_cast<std::int64_t>(q.chars.size()));
    q.fuzzy = !q.w.empty && q.w.low <= q.w.high;
    if (!q.fuzzy) continue;
    low = std::min(low, q.w.low);
    high = std::max(high, q.w.high);
  }
  if (low > high) return out;  // no window to read; the snapshot ends with its guard

  // The batch's sentences share most of their candidates: the most recently seen pairs. One walk
  // by recency over the union of their windows reads each row once and hands it to every query
  // whose window holds it, until each has the cap + 1 rows its own walk would read. Its rows come
  // in candidate order, so each query's share is the first rows of its own window, as its own
  // walk gives them. A query that the walk has not served within its row budget (a narrow
  // window far from the others) reads its own window as a single lookup does.
  const std::int64_t limit = row_limit(cap);
  const std::int64_t budget =
      limit > std::numeric_limits<std::int64_t>::max() / kSharedWalkRowsPerLimit ? limit
                                                                                 : kSharedWalkRowsPerLimit * limit;
  RowStore store;
  store.reserve(static_cast<std::size_t>(std::min<std::int64_t>(budget, 1 << 14)));
  bool exhausted = false;  // the walk read the whole union window
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(tm_fuzzy_query_sql(files ? files->size() : 0,
                                                                    TmFuzzyPlan::by_recency)));
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    LINVO_TRY(st.bind(3, low));
    LINVO_TRY(st.bind(4, high));
    LINVO_TRY(st.bind(5, budget));
    if (files) LINVO_TRY(bind_source_filter(st, *files, 6));
    std::size_t waiting = 0;
    for (const BatchQuery& q : queries) waiting += q.fuzzy;
    std::int64_t walked = 0;
    while (waiting > 0) {
      LINVO_ASSIGN_OR_RETURN(auto more, st.step());
      if (!more) {
        exhausted = walked < budget;
        break;
      }
      ++walked;
      // The length decides which queries take the row; its texts are read only when one does.
      LINVO_ASSIGN_OR_RETURN(const std::int64_t len, st.get_int64(5));
      bool wanted = false;
      for (BatchQuery& q : queries) {
        if (!q.fuzzy || static_cast<std::int64_t>(q.taken.size()) >= limit) continue;
        if (len < q.w.low || len > q.w.high) continue;
        q.taken.push_back(store.size());
        wanted = true;
        if (static_cast<std::int64_t>(q.taken.size()) == limit) --waiting;
      }
      if (!wanted) continue;
      LINVO_TRY(add_row(st, len, store));
    }
    if (waiting == 0) exhausted = true;  // every query has all it can use
  }

  for (std::size_t i = 0; i < queries.size(); ++i) {
    BatchQuery& q = queries[i];
    if (!q.fuzzy) continue;
    if (!exhausted && static_cast<std::int64_t>(q.taken.size()) < limit) {
      LINVO_TRY(read_rest_of_window(conn, src_lang, tgt_lang, files, limit, q, store));
    }
    std::size_t count = q.taken.size();
    cut_to_cap(count, cap);
    const TmScorer scorer(std::move(q.chars));
    const TmScorer::NumberedTable table = scorer.index_table(store.alphabet());
    add_fuzzy_hits([&](std::size_t n, double above) { return store.score(q.taken[n], scorer, table, t, above); },
                   [&](std::size_t n) { return store.text(q.taken[n]); }, count, top_k, q.seen_target, out[i]);
  }
  if (snapshot) LINVO_TRY(snapshot->commit());
  return out;
}

std::string tm_match_label(const TmMatch& m) {
  if (m.exact) return "精确";
  const double pct = std::round(m.score * 100.0);  // half away from zero
  return "相似" + std::to_string(saturate_to_i64(pct)) + "%";
}

namespace {
Result<std::string> reference_block(const std::string& db_path, std::string_view src_lang,
                                    std::string_view tgt_lang, const std::vector<TmBatchSegment>& segments,
                                    const records::TmQuery& query);
}  // namespace

Result<std::string> tm_reference_block(const std::string& db_path, std::string_view src_lang,
                                       std::string_view tgt_lang,
                                       const std::vector<TmBatchSegment>& segments,
                                       const records::TmQuery& query) {
  if (!query.enabled) return std::string();
  // The block's failure is the job's warning, which the translator reads: told as every memory
  // command tells its own.
  auto block = reference_block(db_path, src_lang, tgt_lang, segments, query);
  if (!block) return tm_file_error(db_path, std::move(block).take_error());
  return block;
}

namespace {

Result<std::string> reference_block(const std::string& db_path, std::string_view src_lang,
                                    std::string_view tgt_lang, const std::vector<TmBatchSegment>& segments,
                                    const records::TmQuery& query) {
  LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(db_path));
  // The exact queries of the segments share a few texts: compiled once for the batch.
  conn.keep_prepared_statements();
  // The batch reads some thousand pages of the memory once each, on a connection of its own
  // whose page cache starts empty: mapped, they come from the system's file cache without a
  // system call and a copy each (SQLite caps the size at its own limit and reads the rest).
  LINVO_TRY(conn.exec("PRAGMA mmap_size=1099511627776"));

  struct Entry {
    double score;
    std::int64_t last_seen_seq;
    bool exact;
    std::string line;
  };
  std::vector<Entry> entries;
  std::vector<std::string_view> sources;
  for (const TmBatchSegment& seg : segments) sources.push_back(seg.source);
  LINVO_ASSIGN_OR_RETURN(auto found, tm_lookup_batch(conn, src_lang, tgt_lang, sources, query.threshold,
                                                     query.top_k, kTmFuzzyCandidateCap, query.source_files));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const TmBatchSegment& seg = segments[i];
    for (const TmMatch& h : found[i]) {
      std::string line = "[mid " + seg.mid + "] " + tm_match_label(h) + ": " + h.src_raw +
                         " \u2192 " + h.tgt;
      entries.push_back(Entry{h.score, h.last_seen_seq, h.exact, std::move(line)});
    }
  }
  if (entries.empty()) return std::string();
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.last_seen_seq > b.last_seen_seq;
  });
  std::string block(kTmBlockHeader);
  std::size_t chars = base::utf8_count(block);
  for (const Entry& e : entries) {
    const std::size_t line_chars = base::utf8_count(e.line);
    if (chars + line_chars >= kTmBlockBudgetChars) break;
    block.push_back('\n');
    block += e.line;
    chars += 1 + line_chars;
  }
  return block;
}

}  // namespace

}  // namespace linvo::app::tm
