#include "desktop/src/tm/trigram_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

// A phrase of n characters is fixed by fewer of its n-2 trigrams than the phrase query reads: those
// at the offsets 0, 3, 6, ... and n-3 cover every character, and a text holds the phrase exactly
// where it holds each of them at its offset from one start in one column (a text's k-th trigram
// is its token k). The phrase query reads every trigram's instances, and a trigram held by a
// quarter of a large memory costs some 20 ms to read, so the index's function reads only these,
// one after the other, and keeps for each pair the starts at which every one read so far sits.
constexpr const char* kCoverFunction = "linvo_trigrams_each_match";
constexpr const char* kCoverPointer = "linvo_trigrams_each_match";

// The trigram offsets that cover a phrase of `chars` characters (at least three), ascending.
std::vector<int> cover_offsets(std::size_t chars) {
  const int last = static_cast<int>(chars) - 3;
  std::vector<int> offsets;
  for (int at = 0; at < last; at += 3) offsets.push_back(at);
  offsets.push_back(last);
  return offsets;
}

// The state of one search while the index's function reads the query's phrases, one trigram each
// at offsets[i] of the search text.
struct CoverMatch {
  std::vector<int> offsets;
  std::size_t phrase = 0;  // the phrase being read
  // The pairs that hold every phrase read before at one start, ascending, and for pairs[i] those
  // starts (column << 32 | token offset, ascending) at starts[first[i]] up to starts[first[i + 1]].
  std::vector<std::int64_t> pairs;
  std::vector<std::size_t> first{0};
  std::vector<std::int64_t> starts;
  // The same as the phrase being read narrows them.
  std::vector<std::int64_t> next_pairs;
  std::vector<std::size_t> next_first{0};
  std::vector<std::int64_t> next_starts;
  std::size_t at = 0;  // the first of `pairs` not passed by the phrase being read
};

int read_cover_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto& m = *static_cast<CoverMatch*>(user);
  const std::int64_t pair = api->xRowid(fts);
  if (m.phrase > 0) {
    while (m.at < m.pairs.size() && m.pairs[m.at] < pair) ++m.at;
    // No pair after this one can be kept: the query ends here.
    if (m.at == m.pairs.size()) return SQLITE_DONE;
    if (m.pairs[m.at] != pair) return SQLITE_OK;
  }
  const int offset = m.offsets[m.phrase];
  const std::size_t before = m.next_starts.size();
  Fts5PhraseIter it;
  int column = 0, token = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &column, &token); rc != SQLITE_OK) return rc;
  // Both the instances and the starts held come in (column, offset) order: one merge keeps the
  // starts this phrase sits at too, and it ends with the starts held.
  std::size_t held = m.phrase == 0 ? 0 : m.first[m.at];
  const std::size_t held_end = m.phrase == 0 ? 0 : m.first[m.at + 1];
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &token)) {
    if (token < offset) continue;
    const std::int64_t start = (std::int64_t{column} << 32) | (token - offset);
    if (m.phrase == 0) {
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

void each_cover_match(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
  auto* m = argc == 1 ? static_cast<CoverMatch*>(sqlite3_value_pointer(argv[0], kCoverPointer)) : nullptr;
  if (m == nullptr) return sqlite3_result_error(ctx, "linvo_trigrams_each_match: no search", -1);
  if (static_cast<std::size_t>(api->xPhraseCount(fts)) != m->offsets.size())
    return sqlite3_result_error(ctx, "linvo_trigrams_each_match: the query is not the search's", -1);
  for (m->phrase = 0; m->phrase < m->offsets.size(); ++m->phrase) {
    m->at = 0;
    m->next_pairs.reserve(m->pairs.size());
    m->next_first.reserve(m->pairs.size() + 1);
    m->next_starts.reserve(m->starts.size());
    if (int rc = api->xQueryPhrase(fts, static_cast<int>(m->phrase), m, &read_cover_phrase); rc != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
    m->pairs.swap(m->next_pairs);
    m->first.swap(m->next_first);
    m->starts.swap(m->next_starts);
    m->next_pairs.clear();
    m->next_first.assign(1, 0);
    m->next_starts.clear();
    if (m->pairs.empty()) break;
  }
  sqlite3_result_int(ctx, 1);
}

}  // namespace

Result<void> tm_trigram_index_each_match(base::SqliteConnection& conn, std::string_view table, std::string_view text,
                                         const std::function<void(std::int64_t)>& on_pair) {
  // The byte offset of each character, and the text's end.
  if (!base::utf8_valid(text) || text.find('\0') != std::string_view::npos)
    return Error{"TEXT_INVALID:the search text is not well-formed"};
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += base::utf8_seq_len(text, at)) starts.push_back(at);
  if (starts.size() < 3) return Error{"TEXT_INVALID:the search text is shorter than a trigram"};
  starts.push_back(text.size());
  CoverMatch match;
  match.offsets = cover_offsets(starts.size() - 1);
  // Up to four characters the cover is every trigram: the phrase query reads no more.
  if (match.offsets.size() + 2 == starts.size() - 1) return tm_text_index_each_pair(conn, table, text, on_pair);
  std::string query;
  for (int offset : match.offsets) {
    const auto at = static_cast<std::size_t>(offset);
    if (!query.empty()) query += " OR ";
    query += tm_fts5_phrase(text.substr(starts[at], starts[at + 3] - starts[at]));
  }
  // The function runs on the first row of any of the trigrams (none: no pair holds the text).
  const std::string name(table);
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
  // The function never ran when no pair holds any of the trigrams; else the pairs left hold them all.
  if (rc == SQLITE_ROW)
    for (std::int64_t pair : match.pairs) on_pair(pair);
  return {};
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
