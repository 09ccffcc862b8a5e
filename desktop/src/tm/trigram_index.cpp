#include "desktop/src/tm/trigram_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/char_index.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

// The ends of a range that bound nothing.
constexpr TmPairIdRange kNoBound{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};

// Every run of three characters of a well-formed folded text, at its byte offsets. ASCII folding
// keeps the bytes' offsets, so they are the text's own.
int emit_trigrams(void* ctx, std::string_view folded, TmTokenCallback emit) {
  std::size_t first = base::utf8_seq_len(folded, 0);
  if (first == 0) return SQLITE_OK;
  std::size_t second = base::utf8_seq_len(folded, first);
  if (second == 0) return SQLITE_OK;
  for (std::size_t at = 0;;) {
    const std::size_t third = base::utf8_seq_len(folded, at + first + second);
    if (third == 0) return SQLITE_OK;
    const std::size_t end = at + first + second + third;
    if (int rc = emit(ctx, 0, folded.data() + at, static_cast<int>(end - at), static_cast<int>(at),
                      static_cast<int>(end));
        rc != SQLITE_OK)
      return rc;
    at += first;
    first = second;
    second = third;
  }
}

// A document and a query's phrase are read alike: up to the first NUL (where LIKE ends a text and
// a pattern), an ill-formed text as its one term. The list asks for phrases of well-formed search
// texts only. A prefix of one or two characters is its own term, so that it finds the trigrams it
// begins (those characters followed by at least as many more as make three).
int tokenize_trigrams(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, TmTokenCallback emit) {
  const std::string_view view = tm_like_text(text, bytes);
  if (!base::utf8_valid(view))
    return emit(ctx, 0, kTmIllFormedTerm.data(), static_cast<int>(kTmIllFormedTerm.size()), 0,
                static_cast<int>(view.size()));
  const std::string folded = base::ascii_lower(view);
  if ((flags & FTS5_TOKENIZE_PREFIX) != 0 && !folded.empty() && base::utf8_count(folded) < 3)
    return emit(ctx, 0, folded.data(), static_cast<int>(folded.size()), 0, static_cast<int>(folded.size()));
  return emit_trigrams(ctx, folded, emit);
}

// A phrase of n characters is fixed by fewer of its n-2 trigrams than the phrase query reads: any
// set of them that covers every character (offset 0, offset n-3, and no gap of three between two
// chosen offsets), for a text holds the phrase exactly where it holds each chosen trigram at its
// offset from one start in one column (a text's k-th trigram is its token k). The phrase query
// reads the instances of every trigram in each pair that holds them all, which for a long word
// held by a quarter of the memory is most of its cost; the index's AND query of a cover's
// trigrams leaps over the pairs its rarest one lacks as the phrase query does, and the index's
// function checks the offsets of only those trigrams in each pair it finds. The cover is the one
// whose trigrams hold the fewest pairs by an estimate from the first of each one's pairs in id
// order; only the time depends on the estimate, every cover finds the same pairs.
constexpr const char* kSampleFunction = "linvo_trigrams_sample";
constexpr const char* kCoverFunction = "linvo_trigrams_cover_row";
constexpr const char* kCoverPointer = "linvo_trigrams_cover";

// The pairs read of each trigram to estimate how many hold it.
constexpr int kTrigramSample = 1024;

// One trigram of the cover: the phrase that holds it in a query and its offset in the search text.
struct CoverStep {
  int phrase = 0;
  int offset = 0;
};

// The state of one search while the index's functions run.
struct CoverMatch {
  // The sample query's phrase of each trigram of the search text, by offset (a repeated trigram is
  // one phrase), and the number of phrases.
  std::vector<int> phrase_at;
  int phrases = 0;
  // The memory's pair ids run from first_id to last_id.
  std::int64_t first_id = 0, last_id = 0;
  // Each phrase's estimated pairs.
  std::vector<double> pairs_of;
  // The cover, by the phrases of the sample query once chosen, by those of the AND query then.
  std::vector<CoverStep> steps;
  // The pairs found, ascending.
  std::vector<std::int64_t> pairs;
  // Whether a pair is wanted at all (none: every pair), asked before its offsets are checked.
  const std::function<bool(std::int64_t)>* wanted = nullptr;
  // Within one pair: the starts (column << 32 | token offset, ascending) at which every trigram
  // checked so far sits.
  std::vector<std::int64_t> starts;

  // While a phrase is sampled: the pairs read and the last one's id.
  int sampled = 0;
  std::int64_t sampled_last = 0;
};

int sample_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto& m = *static_cast<CoverMatch*>(user);
  m.sampled_last = api->xRowid(fts);
  return ++m.sampled < kTrigramSample ? SQLITE_OK : SQLITE_DONE;
}

// Estimates the pairs of every phrase: all of them when it holds fewer than the sample, else the
// sample's share of the ids it spans.
int estimate_phrase_pairs(const Fts5ExtensionApi* api, Fts5Context* fts, CoverMatch& m) {
  m.pairs_of.assign(static_cast<std::size_t>(m.phrases), 0);
  const double span = static_cast<double>(m.last_id) - static_cast<double>(m.first_id) + 1;
  for (int p = 0; p < m.phrases; ++p) {
    m.sampled = 0;
    if (int rc = api->xQueryPhrase(fts, p, &m, &sample_phrase); rc != SQLITE_OK) return rc;
    double estimate = m.sampled;
    if (m.sampled >= kTrigramSample) {
      const double spanned = std::max(1.0, static_cast<double>(m.sampled_last) - static_cast<double>(m.first_id) + 1);
      estimate = std::max(estimate, static_cast<double>(m.sampled) * span / spanned);
    }
    m.pairs_of[static_cast<std::size_t>(p)] = estimate;
  }
  return SQLITE_OK;
}

// The cover whose trigrams hold the fewest pairs in all, rarest first.
void choose_cover(CoverMatch& m) {
  const int last = static_cast<int>(m.phrase_at.size()) - 1;
  const auto pairs_at = [&](int offset) {
    return m.pairs_of[static_cast<std::size_t>(m.phrase_at[static_cast<std::size_t>(offset)])];
  };
  // best[o]: the fewest pairs of a set whose last offset is o that covers every character up to
  // o+2; before[o] the offset chosen before o in it.
  std::vector<double> best(static_cast<std::size_t>(last) + 1);
  std::vector<int> before(static_cast<std::size_t>(last) + 1, -1);
  for (int o = 0; o <= last; ++o) {
    double cost = 0;
    if (o > 0) {
      cost = std::numeric_limits<double>::infinity();
      for (int p = std::max(0, o - 3); p < o; ++p)
        if (best[static_cast<std::size_t>(p)] < cost) {
          cost = best[static_cast<std::size_t>(p)];
          before[static_cast<std::size_t>(o)] = p;
        }
    }
    best[static_cast<std::size_t>(o)] = cost + pairs_at(o);
  }
  m.steps.clear();
  for (int o = last; o >= 0; o = before[static_cast<std::size_t>(o)])
    m.steps.push_back(CoverStep{m.phrase_at[static_cast<std::size_t>(o)], o});
  std::stable_sort(m.steps.begin(), m.steps.end(), [&](const CoverStep& a, const CoverStep& b) {
    return m.pairs_of[static_cast<std::size_t>(a.phrase)] < m.pairs_of[static_cast<std::size_t>(b.phrase)];
  });
}

// Run on the sample query's first row: estimates each trigram's pairs and chooses the cover.
void sample_and_choose(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
  auto* m = argc == 1 ? static_cast<CoverMatch*>(sqlite3_value_pointer(argv[0], kCoverPointer)) : nullptr;
  if (m == nullptr) return sqlite3_result_error(ctx, "linvo_trigrams_sample: no search", -1);
  if (api->xPhraseCount(fts) != m->phrases)
    return sqlite3_result_error(ctx, "linvo_trigrams_sample: the query is not the search's", -1);
  if (int rc = estimate_phrase_pairs(api, fts, *m); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  choose_cover(*m);
  sqlite3_result_int(ctx, 1);
}

// Run on each pair the AND query finds: keeps it when every trigram of the cover sits at its
// offset from one start in one column.
void check_cover_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
  auto* m = argc == 1 ? static_cast<CoverMatch*>(sqlite3_value_pointer(argv[0], kCoverPointer)) : nullptr;
  if (m == nullptr) return sqlite3_result_error(ctx, "linvo_trigrams_cover_row: no search", -1);
  if (m->wanted != nullptr && !(*m->wanted)(api->xRowid(fts))) return sqlite3_result_int(ctx, 0);
  std::vector<std::int64_t>& starts = m->starts;
  bool first = true;
  for (const CoverStep& step : m->steps) {
    Fts5PhraseIter it;
    int column = 0, token = 0;
    if (int rc = api->xPhraseFirst(fts, step.phrase, &it, &column, &token); rc != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
    // The instances come in (column, offset) order, so the starts do too.
    if (first) {
      starts.clear();
      for (; column >= 0; api->xPhraseNext(fts, &it, &column, &token))
        if (token >= step.offset) starts.push_back((std::int64_t{column} << 32) | (token - step.offset));
      first = false;
    } else {
      // The starts this trigram sits at too, kept in place by one pass over both; its instances
      // past the last start are not read.
      std::size_t kept = 0, at = 0;
      for (; column >= 0 && at < starts.size(); api->xPhraseNext(fts, &it, &column, &token)) {
        if (token < step.offset) continue;
        const std::int64_t start = (std::int64_t{column} << 32) | (token - step.offset);
        while (at < starts.size() && starts[at] < start) ++at;
        if (at < starts.size() && starts[at] == start) starts[kept++] = starts[at++];
      }
      starts.resize(kept);
    }
    if (starts.empty()) return sqlite3_result_int(ctx, 0);
  }
  m->pairs.push_back(api->xRowid(fts));
  sqlite3_result_int(ctx, 1);
}

// A search of runs between '%' wildcards, read from the positions of the runs' phrases in each
// pair the index's AND query of them finds: LIKE's match of such a search in one column is the
// first place of each run at or after the end of the one before, so the earliest positions decide.
constexpr const char* kRunsFunction = "linvo_trigrams_runs_row";
constexpr const char* kRunsPointer = "linvo_trigrams_runs";

struct OrderedRunsMatch {
  // Each run's characters, in the search's order; run k is the query's phrase k.
  std::vector<int> run_chars;
  // The pairs found, ascending.
  std::vector<std::int64_t> pairs;
  // Within one pair: each phrase's instances (column << 32 | token offset, ascending).
  std::vector<std::vector<std::int64_t>> at;
};

// Run on each pair the AND query finds: keeps it when one column holds every run in order.
void check_runs_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                    sqlite3_value** argv) {
  auto* m = argc == 1 ? static_cast<OrderedRunsMatch*>(sqlite3_value_pointer(argv[0], kRunsPointer)) : nullptr;
  if (m == nullptr) return sqlite3_result_error(ctx, "linvo_trigrams_runs_row: no search", -1);
  const std::size_t runs = m->run_chars.size();
  if (api->xPhraseCount(fts) != static_cast<int>(runs))
    return sqlite3_result_error(ctx, "linvo_trigrams_runs_row: the query is not the search's", -1);
  m->at.resize(runs);
  for (std::size_t k = 0; k < runs; ++k) {
    m->at[k].clear();
    Fts5PhraseIter it;
    int column = 0, token = 0;
    if (int rc = api->xPhraseFirst(fts, static_cast<int>(k), &it, &column, &token); rc != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &token))
      m->at[k].push_back((std::int64_t{column} << 32) | token);
  }
  // Each column alone, from its first instance of the first run on: every later run's first
  // instance in that column at or after the end of the one before.
  std::vector<std::int64_t>& first = m->at[0];
  for (std::size_t i = 0; i < first.size();) {
    const std::int64_t column = first[i] >> 32;
    std::int64_t from = first[i] + m->run_chars[0];
    bool held = true;
    for (std::size_t k = 1; k < runs && held; ++k) {
      const auto next = std::lower_bound(m->at[k].begin(), m->at[k].end(), from);
      held = next != m->at[k].end() && (*next >> 32) == column;
      if (held) from = *next + m->run_chars[k];
    }
    if (held) {
      m->pairs.push_back(api->xRowid(fts));
      return sqlite3_result_int(ctx, 1);
    }
    // The column's first instance decided it: on to the next column's.
    while (i < first.size() && (first[i] >> 32) == column) ++i;
  }
  sqlite3_result_int(ctx, 0);
}

// Steps `sql` (the index's query ?1 with the search's state bound to ?2) to its end, or to its
// first row when `first_row_only`; whether it gave a row. With `within`, the ends that bound it are
// bound to ?3 (the first) and ?4 (the last).
Result<bool> run_index_query(base::SqliteConnection& conn, const std::string& sql, const std::string& query,
                             void* match, const char* pointer_type, bool first_row_only,
                             std::optional<TmPairIdRange> within = std::nullopt) {
  sqlite3* db = conn.handle();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 2, match, pointer_type, nullptr);
  if (rc == SQLITE_OK && within && within->first != kNoBound.first) rc = sqlite3_bind_int64(st, 3, within->first);
  if (rc == SQLITE_OK && within && within->last != kNoBound.last) rc = sqlite3_bind_int64(st, 4, within->last);
  bool row = false;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      row = true;
      if (first_row_only) break;
    }
  }
  // A damaged index fails the step: its code goes with SQLite's message, for the caller to tell.
  std::optional<Error> error;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) error = base::sqlite_error(db, rc);
  sqlite3_finalize(st);
  if (error) return std::move(*error);
  return row;
}

// The query that calls `function` on every pair the index `table` finds for the query ?1, with the
// search's state bound to ?2; with `within`, only on those of its ids, which FTS5 reads from the
// first on (the index's entries before it are not stepped over). SQLite tests each bound on every
// row again, so only an end that bounds anything is in the query.
std::string row_query(const char* function, const std::string& table,
                      std::optional<TmPairIdRange> within = std::nullopt) {
  std::string sql = std::string("SELECT ") + function + "(" + table + ", ?2) FROM " + table + " WHERE " + table +
                    " MATCH ?1";
  if (within && within->first != kNoBound.first) sql += " AND " + table + ".rowid >= ?3";
  if (within && within->last != kNoBound.last) sql += " AND " + table + ".rowid <= ?4";
  return sql;
}

}  // namespace

Result<TmTrigramRoad> tm_trigram_index_each_match(base::SqliteConnection& conn, std::string_view table,
                                                  std::string_view text,
                                                  const std::function<void(std::int64_t)>& on_pair,
                                                  TmTrigramRoad road, std::optional<TmPairIdRange> within,
                                                  const std::function<bool(std::int64_t)>& wanted) {
  if (!base::utf8_valid(text) || text.find('\0') != std::string_view::npos)
    return Error{"TEXT_INVALID:the search text is not well-formed"};
  // The byte offset of each character, and the text's end.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += base::utf8_seq_len(text, at)) starts.push_back(at);
  if (starts.size() < 3) return Error{"TEXT_INVALID:the search text is shorter than a trigram"};
  starts.push_back(text.size());
  const std::size_t trigrams = starts.size() - 3;
  // Up to five characters a cover spares at most one trigram of the phrase query's, which costs
  // less than the index's function a pair costs (measured at 1M pairs: a search of five Chinese
  // characters 35 ms by the phrase query, 89 ms by a cover of two); from six on it spares two and
  // more.
  if (road == TmTrigramRoad::phrase || trigrams <= 3) {
    const auto wanted_pair = [&](std::int64_t id) {
      if (!wanted || wanted(id)) on_pair(id);
    };
    LINVO_TRY(tm_text_index_each_pair(conn, table, text, wanted_pair, within));
    return TmTrigramRoad::phrase;
  }
  CoverMatch match;
  if (wanted) match.wanted = &wanted;
  std::vector<std::string_view> distinct;
  std::string sample;
  for (std::size_t at = 0; at < trigrams; ++at) {
    const std::string_view trigram = text.substr(starts[at], starts[at + 3] - starts[at]);
    const auto seen = std::find(distinct.begin(), distinct.end(), trigram);
    match.phrase_at.push_back(static_cast<int>(seen - distinct.begin()));
    if (seen != distinct.end()) continue;
    distinct.push_back(trigram);
    if (!sample.empty()) sample += " OR ";
    sample += tm_fts5_phrase(trigram);
  }
  match.phrases = static_cast<int>(distinct.size());
  // The index's rows are the pairs': their ids are read from the table, at its two ends.
  LINVO_TRY(base::sql::first(conn, "SELECT (SELECT MIN(id) FROM tm_pair), (SELECT MAX(id) FROM tm_pair)",
                             [&](base::SqliteStatement& st) -> Result<void> {
                               match.first_id = st.column_int64(0);
                               match.last_id = st.column_int64(1);
                               return {};
                             }));
  const std::string name(table);
  // The sample runs on the first row of any of the trigrams (none: no pair holds the text).
  LINVO_ASSIGN_OR_RETURN(auto any, run_index_query(conn, row_query(kSampleFunction, name) + " LIMIT 1", sample, &match, kCoverPointer, true));
  if (!any) return TmTrigramRoad::cover;
  // The AND query of the cover's trigrams, each once.
  std::vector<int> and_phrase(distinct.size(), -1);
  std::string cover;
  int phrases = 0;
  for (CoverStep& step : match.steps) {
    int& at = and_phrase[static_cast<std::size_t>(step.phrase)];
    if (at < 0) {
      if (!cover.empty()) cover += " AND ";
      cover += tm_fts5_phrase(distinct[static_cast<std::size_t>(step.phrase)]);
      at = phrases++;
    }
    step.phrase = at;
  }
  LINVO_TRY(run_index_query(conn, row_query(kCoverFunction, name, within), cover, &match, kCoverPointer, false,
                            within));
  for (std::int64_t pair : match.pairs) on_pair(pair);
  return TmTrigramRoad::cover;
}

Result<void> tm_trigram_index_each_ordered_runs(base::SqliteConnection& conn, std::string_view table,
                                                const std::vector<std::string_view>& runs,
                                                const std::function<void(std::int64_t)>& on_pair) {
  if (runs.empty()) return Error{"TEXT_INVALID:no run to look for"};
  OrderedRunsMatch match;
  std::string query;
  for (std::string_view run : runs) {
    if (!base::utf8_valid(run) || run.find('\0') != std::string_view::npos)
      return Error{"TEXT_INVALID:a run is not well-formed"};
    const std::size_t chars = base::utf8_count(run);
    if (chars < 2) return Error{"TEXT_INVALID:a run is shorter than two characters"};
    match.run_chars.push_back(static_cast<int>(chars));
    if (!query.empty()) query += " AND ";
    // Two characters are the prefix of the trigrams they begin: one term of the memory's prefix
    // index of two characters, where the index has it.
    query += tm_fts5_phrase(run) + (chars == 2 ? " *" : "");
  }
  const std::string name(table);
  LINVO_TRY(run_index_query(conn, row_query(kRunsFunction, name), query, &match, kRunsPointer, false));
  for (std::int64_t pair : match.pairs) on_pair(pair);
  return {};
}

Result<void> tm_register_trigram_tokenizer(base::SqliteConnection& conn) {
  LINVO_TRY(tm_register_stateless_tokenizer(conn, kTmTrigramTokenizer, &tokenize_trigrams));
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  for (const auto& [name, function] : {std::pair{kSampleFunction, &sample_and_choose}, std::pair{kCoverFunction, &check_cover_row},
                                       std::pair{kRunsFunction, &check_runs_row}})
    if (int rc = api->xCreateFunction(api, name, nullptr, function, nullptr); rc != SQLITE_OK)
      return Error{std::string("index function not registered: ") + sqlite3_errstr(rc)};
  return {};
}

}  // namespace linvo::app::tm
