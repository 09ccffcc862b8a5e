#include "desktop/src/tm/trigram_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

using TrigramCallback = int (*)(void*, int, const char*, int, int, int);

// Every run of three characters of a well-formed folded text, at its byte offsets. ASCII folding
// keeps the bytes' offsets, so they are the text's own.
int emit_trigrams(void* ctx, std::string_view folded, TrigramCallback emit) {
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
int tokenize_trigrams(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, TrigramCallback emit) {
  std::string_view view;
  if (text != nullptr && bytes > 0) view = std::string_view(text, static_cast<std::size_t>(bytes));
  if (const void* nul = std::memchr(view.data(), 0, view.size()))
    view = view.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - view.data()));
  if (!base::utf8_valid(view))
    return emit(ctx, 0, kTmIllFormedTerm.data(), static_cast<int>(kTmIllFormedTerm.size()), 0,
                static_cast<int>(view.size()));
  const std::string folded = base::ascii_lower(view);
  if ((flags & FTS5_TOKENIZE_PREFIX) != 0 && !folded.empty() && base::utf8_count(folded) < 3)
    return emit(ctx, 0, folded.data(), static_cast<int>(folded.size()), 0, static_cast<int>(folded.size()));
  return emit_trigrams(ctx, folded, emit);
}

// The tokenizer has no state: one shared object stands for every instance.
int create_trigram_tokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void delete_trigram_tokenizer(Fts5Tokenizer*) {}

// A phrase of n characters is fixed by fewer of its n-2 trigrams than the phrase query reads: any
// set of them that covers every character (offset 0, offset n-3, and no gap of three between two
// chosen offsets), for a text holds the phrase exactly where it holds each chosen trigram at its
// offset from one start in one column (a text's k-th trigram is its token k). The phrase query
// reads every trigram for the pairs its rarest one holds, leaping over the rest: it pays where
// one trigram is rare. Where all are common (a long word held by a quarter of the memory) the
// index's function reads the cover whose trigrams hold the fewest pairs, rarest first, and keeps
// the pairs where each sits at its offset from one start. Which road is cheaper is told by each
// trigram's pairs, estimated from the first of them in id order; only the time depends on the
// estimate, both roads find the same pairs.
constexpr const char* kCoverFunction = "linvo_trigrams_each_match";
constexpr const char* kCoverPointer = "linvo_trigrams_each_match";

// The pairs read of each trigram to estimate how many hold it.
constexpr int kTrigramSample = 1024;

// One trigram of the cover: the query's phrase that holds it and its offset in the search text.
struct CoverStep {
  int phrase = 0;
  int offset = 0;
};

// The state of one search while the index's function runs.
struct CoverMatch {
  TmTrigramRoad road = TmTrigramRoad::chosen;
  // The query's phrase of each trigram of the search text, by offset (a repeated trigram is one
  // phrase), and the number of phrases.
  std::vector<int> phrase_at;
  int phrases = 0;
  // The memory's pair ids run from first_id to last_id.
  std::int64_t first_id = 0, last_id = 0;
  // Each phrase's estimated pairs.
  std::vector<double> pairs_of;
  // The road the function took: the phrase query is left to the caller.
  TmTrigramRoad taken = TmTrigramRoad::cover;

  // The cover as it is read, rarest trigram first.
  std::vector<CoverStep> steps;
  std::size_t step = 0;  // the step being read
  // The pairs that hold every trigram read before at one start, ascending, and for pairs[i] those
  // starts (column << 32 | token offset, ascending) at starts[first[i]] up to starts[first[i + 1]].
  std::vector<std::int64_t> pairs;
  std::vector<std::size_t> first{0};
  std::vector<std::int64_t> starts;
  // The same as the trigram being read narrows them.
  std::vector<std::int64_t> next_pairs;
  std::vector<std::size_t> next_first{0};
  std::vector<std::int64_t> next_starts;
  std::size_t at = 0;  // the first of `pairs` not passed by the trigram being read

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

// The cover whose trigrams hold the fewest pairs in all, rarest first, and those pairs.
double cheapest_cover(CoverMatch& m) {
  const int last = static_cast<int>(m.phrase_at.size()) - 1;
  const auto pairs_at = [&](int offset) { return m.pairs_of[static_cast<std::size_t>(m.phrase_at[static_cast<std::size_t>(offset)])]; };
  // best[o]: the fewest pairs of a set whose last offset is o that covers every character up to o+2;
  // before[o] the offset chosen before o in it.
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
  return best[static_cast<std::size_t>(last)];
}

// What each road costs, in nanoseconds, by the trigrams' pairs (measured at 1M pairs). The phrase
// query steps through each trigram's entries up to the pairs its rarest one holds (about 35 ns an
// entry; where those are few it leaps over the rest, some 20 entries' worth a leap) and reads the
// instances of every trigram of each pair that holds them all (some 80 ns a trigram). The index's
// function steps through every entry of each trigram of the cover (some 80 ns, what FTS5 costs a
// pair it hands over) and reads the instances where the pairs kept so far lie (some 70 ns).
constexpr double kPhraseStepNs = 35, kPhraseLeapSteps = 20, kPhraseInstancesNs = 80;
constexpr double kCoverStepNs = 80, kCoverInstancesNs = 70;

double phrase_query_cost(const CoverMatch& m) {
  double rarest = std::numeric_limits<double>::infinity();
  for (int phrase : m.phrase_at) rarest = std::min(rarest, m.pairs_of[static_cast<std::size_t>(phrase)]);
  double steps = 0;
  for (int phrase : m.phrase_at) steps += std::min(m.pairs_of[static_cast<std::size_t>(phrase)], kPhraseLeapSteps * rarest);
  return kPhraseStepNs * steps + kPhraseInstancesNs * static_cast<double>(m.phrase_at.size()) * rarest;
}

// `pairs` is what the cover's trigrams hold in all, m.steps the cover, rarest first.
double cover_cost(const CoverMatch& m, double pairs) {
  const double rarest = m.pairs_of[static_cast<std::size_t>(m.steps.front().phrase)];
  return kCoverStepNs * pairs + kCoverInstancesNs * static_cast<double>(m.steps.size()) * rarest;
}

int read_cover_trigram(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto& m = *static_cast<CoverMatch*>(user);
  const std::int64_t pair = api->xRowid(fts);
  if (m.step > 0) {
    while (m.at < m.pairs.size() && m.pairs[m.at] < pair) ++m.at;
    // No pair after this one can be kept: the query ends here.
    if (m.at == m.pairs.size()) return SQLITE_DONE;
    if (m.pairs[m.at] != pair) return SQLITE_OK;
  }
  const int offset = m.steps[m.step].offset;
  const std::size_t before = m.next_starts.size();
  Fts5PhraseIter it;
  int column = 0, token = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &column, &token); rc != SQLITE_OK) return rc;
  // Both the instances and the starts held come in (column, offset) order: one merge keeps the
  // starts this trigram sits at too, and it ends with the starts held.
  std::size_t held = m.step == 0 ? 0 : m.first[m.at];
  const std::size_t held_end = m.step == 0 ? 0 : m.first[m.at + 1];
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &token)) {
    if (token < offset) continue;
    const std::int64_t start = (std::int64_t{column} << 32) | (token - offset);
    if (m.step == 0) {
      m.next_starts.push_back(start);
      continue;
    }
    while (held < held_end && m.starts[held] < start) ++held;
    if (held == held_end) break;
    if (m.starts[held] == start) m.next_starts.push_back(m.starts[held++]);
  }
  if (m.next_starts.size() > before) {
    m.next_pairs.push_back(pair);
    m.next_first.push_back(m.next_starts.size());
  }
  return SQLITE_OK;
}

int read_cover(const Fts5ExtensionApi* api, Fts5Context* fts, CoverMatch& m) {
  for (m.step = 0; m.step < m.steps.size(); ++m.step) {
    m.at = 0;
    m.next_pairs.reserve(m.pairs.size());
    m.next_first.reserve(m.pairs.size() + 1);
    m.next_starts.reserve(m.starts.size());
    if (int rc = api->xQueryPhrase(fts, m.steps[m.step].phrase, &m, &read_cover_trigram); rc != SQLITE_OK) return rc;
    m.pairs.swap(m.next_pairs);
    m.first.swap(m.next_first);
    m.starts.swap(m.next_starts);
    m.next_pairs.clear();
    m.next_first.assign(1, 0);
    m.next_starts.clear();
    if (m.pairs.empty()) break;
  }
  return SQLITE_OK;
}

void each_cover_match(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
  auto* m = argc == 1 ? static_cast<CoverMatch*>(sqlite3_value_pointer(argv[0], kCoverPointer)) : nullptr;
  if (m == nullptr) return sqlite3_result_error(ctx, "linvo_trigrams_each_match: no search", -1);
  if (api->xPhraseCount(fts) != m->phrases)
    return sqlite3_result_error(ctx, "linvo_trigrams_each_match: the query is not the search's", -1);
  if (int rc = estimate_phrase_pairs(api, fts, *m); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double cover = cheapest_cover(*m);
  if (m->road == TmTrigramRoad::chosen && cover_cost(*m, cover) >= phrase_query_cost(*m)) {
    m->taken = TmTrigramRoad::phrase;
  } else if (int rc = read_cover(api, fts, *m); rc != SQLITE_OK) {
    return sqlite3_result_error_code(ctx, rc);
  }
  sqlite3_result_int(ctx, 1);
}

}  // namespace

Result<TmTrigramRoad> tm_trigram_index_each_match(base::SqliteConnection& conn, std::string_view table,
                                                  std::string_view text,
                                                  const std::function<void(std::int64_t)>& on_pair,
                                                  TmTrigramRoad road) {
  if (!base::utf8_valid(text) || text.find('\0') != std::string_view::npos)
    return Error{"TEXT_INVALID:the search text is not well-formed"};
  // The byte offset of each character, and the text's end.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += base::utf8_seq_len(text, at)) starts.push_back(at);
  if (starts.size() < 3) return Error{"TEXT_INVALID:the search text is shorter than a trigram"};
  starts.push_back(text.size());
  const std::size_t trigrams = starts.size() - 3;
  // Up to four characters every cover is every trigram: the phrase query reads no more.
  if (road == TmTrigramRoad::phrase || trigrams <= 2) {
    LINVO_TRY(tm_text_index_each_pair(conn, table, text, on_pair));
    return TmTrigramRoad::phrase;
  }
  CoverMatch match;
  match.road = road;
  std::vector<std::string_view> distinct;
  std::string query;
  for (std::size_t at = 0; at < trigrams; ++at) {
    const std::string_view trigram = text.substr(starts[at], starts[at + 3] - starts[at]);
    const auto seen = std::find(distinct.begin(), distinct.end(), trigram);
    match.phrase_at.push_back(static_cast<int>(seen - distinct.begin()));
    if (seen != distinct.end()) continue;
    distinct.push_back(trigram);
    if (!query.empty()) query += " OR ";
    query += tm_fts5_phrase(trigram);
  }
  match.phrases = static_cast<int>(distinct.size());
  const std::string name(table);
  // The index's rows are the pairs': their ids are read from the table, at its two ends.
  LINVO_TRY(base::sql::first(conn, "SELECT (SELECT MIN(id) FROM tm_pair), (SELECT MAX(id) FROM tm_pair)",
                             [&](base::SqliteStatement& st) -> Result<void> {
                               match.first_id = st.column_int64(0);
                               match.last_id = st.column_int64(1);
                               return {};
                             }));
  // The function runs on the first row of any of the trigrams (none: no pair holds the text).
  const std::string sql = std::string("SELECT ") + kCoverFunction + "(" + name + ", ?2) FROM " + name + " WHERE " +
                          name + " MATCH ?1 LIMIT 1";
  sqlite3* db = conn.handle();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 2, &match, kCoverPointer, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  std::string error = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (!error.empty()) return Error{error};
  // The function never ran when no pair holds any of the trigrams.
  if (rc != SQLITE_ROW) return road == TmTrigramRoad::chosen ? TmTrigramRoad::cover : road;
  if (match.taken == TmTrigramRoad::phrase) {
    LINVO_TRY(tm_text_index_each_pair(conn, table, text, on_pair));
    return TmTrigramRoad::phrase;
  }
  for (std::int64_t pair : match.pairs) on_pair(pair);
  return TmTrigramRoad::cover;
}

Result<void> tm_register_trigram_tokenizer(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  fts5_tokenizer tokenizer{&create_trigram_tokenizer, &delete_trigram_tokenizer, &tokenize_trigrams};
  if (int rc = api->xCreateTokenizer(api, kTmTrigramTokenizer, nullptr, &tokenizer, nullptr); rc != SQLITE_OK)
    return Error{std::string("tokenizer not registered: ") + sqlite3_errstr(rc)};
  if (int rc = api->xCreateFunction(api, kCoverFunction, nullptr, &each_cover_match, nullptr); rc != SQLITE_OK)
    return Error{std::string("index function not registered: ") + sqlite3_errstr(rc)};
  return {};
}

}  // namespace linvo::app::tm
