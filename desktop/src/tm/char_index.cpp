/*
 * Feeds an FTS5 index with single characters and two-character runs, and reads the row ids for a
 * phrase back out of such an index. FTS5 calls tokenize for both jobs: a stored text is split into
 * overlapping terms, while a query stays one folded term. A lookup wraps the caller's callback in
 * a PairVisit, binds it as an SQL pointer to a one-row MATCH statement, and each_pair then walks
 * the matches inside that single step through hand_pair. tm_register_char_tokenizer must have run
 * on the connection first, since it registers both the tokenizer and the function that the
 * lookup's SQL names.
 */
#include "desktop/src/tm/char_index.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/like_search.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

constexpr const char* kCharTokenizerName = "linvo_chars";



// Every character of the folded text and every run of two that starts at one. ASCII folding keeps
// the byte offsets of the text, so the folded copy's offsets are the text's.
int tokenize_document(void* ctx, std::string_view text, TmTokenCallback emit) {
  if (!base::utf8_valid(text))
    return emit(ctx, 0, kTmIllFormedTerm.data(), static_cast<int>(kTmIllFormedTerm.size()), 0,
                static_cast<int>(text.size()));
  const std::string folded = base::ascii_lower(text);
  std::size_t at = 0;
  std::size_t len = base::utf8_seq_len(folded, 0);
  // The text aBc gives a, ab, b, bc and c with the byte ranges 0-1, 0-2, 1-2, 1-3 and 2-3. The
  // last character has no successor, so next_len is 0 and no run starts there.
  while (len != 0) {
    const std::size_t next_len = base::utf8_seq_len(folded, at + len);
    const int start = static_cast<int>(at);
    if (int rc = emit(ctx, 0, folded.data() + at, static_cast<int>(len), start, static_cast<int>(at + len));
        rc != SQLITE_OK)
      return rc;
    if (next_len != 0) {
      const std::size_t pair = len + next_len;
      if (int rc = emit(ctx, 0, folded.data() + at, static_cast<int>(pair), start, static_cast<int>(at + pair));
          rc != SQLITE_OK)
        return rc;
    }
    at += len;
    len = next_len;
  }
  return SQLITE_OK;
}

// A tokenizer of no state: one shared object stands for every instance.
int create_stateless_tokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  // FTS5 only passes this address back, and tokenize ignores it. Being static it needs no freeing,
  // hence the empty delete function.
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void delete_stateless_tokenizer(Fts5Tokenizer*) {}

// Only stored texts are cut at the first NUL and split. Splitting the query ab the same way would
// make it the three-token phrase a, ab, b, which an index with detail=none cannot answer.
int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, TmTokenCallback emit) {
  // A query is one term: the search text folded (see tm_char_index_term).
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return tm_emit_query_term(ctx, text, bytes, emit);
  return tokenize_document(ctx, tm_like_text(text, bytes), emit);
}

// The index's function that hands every pair of the query's first phrase to a callback, called
// on the query's first row: the doclist is read by FTS5 alone, a row of the statement per pair
// would cost about as much again.
constexpr const char* kEachPairFunction = "linvo_chars_each_pair";
// A type tag: sqlite3_value_pointer returns null unless it is given the same string as
// sqlite3_bind_pointer was, so both sides use this constant.
constexpr const char* kEachPairPointer = "linvo_chars_each_pair";

// The callback and the ids it is handed.
struct PairVisit {
  // Borrowed from the caller, so it must stay alive until the statement has run.
  const std::function<void(std::int64_t)>* on_pair;
  std::int64_t first, last;
};

// The pairs come in id order: past the last id the read ends.
int hand_pair(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  const auto& visit = *static_cast<const PairVisit*>(user);
  const std::int64_t id = api->xRowid(fts);
  // With a range of 10 to 20, id 5 is skipped, 10 is handed over and 21 ends the walk.
  // xQueryPhrase turns SQLITE_DONE into SQLITE_OK, so stopping early is no error for each_pair.
  if (id > visit.last) return SQLITE_DONE;
  if (id >= visit.first) (*visit.on_pair)(id);
  return SQLITE_OK;
}

void each_pair(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  void* callback = argc == 1 ? sqlite3_value_pointer(argv[0], kEachPairPointer) : nullptr;
  if (callback == nullptr) return sqlite3_result_error(ctx, "linvo_chars_each_pair: no callback", -1);
  // xQueryPhrase makes its own pass over the rows of phrase 0, so the outer statement's row serves
  // only to trigger this call.
  if (int rc = api->xQueryPhrase(fts, 0, callback, &hand_pair); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, 1);
}

}  // namespace

Result<fts5_api*> tm_fts5_api(base::SqliteConnection& conn) {
  sqlite3* db = conn.handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  // FTS5 hands out its interface by writing to the address bound here. Success is therefore judged
  // below by api being set, not by the step's code alone.
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr)
    return Error{std::string("FTS5 unavailable: ") + (rc == SQLITE_ROW ? "no api" : sqlite3_errmsg(db))};
  return api;
}

int tm_emit_query_term(void* ctx, const char* text, int bytes, TmTokenCallback emit) {
  const std::string folded = base::ascii_lower(std::string_view(text == nullptr ? "" : text,
                                                                bytes <= 0 ? 0 : static_cast<std::size_t>(bytes)));
  // An empty query emits no term and still succeeds.
  if (folded.empty()) return SQLITE_OK;
  return emit(ctx, 0, folded.data(), static_cast<int>(folded.size()), 0, static_cast<int>(folded.size()));
}

// The five bytes a, b, NUL, c, d give the two-byte view ab. The view points into text and owns
// nothing.
std::string_view tm_like_text(const char* text, int bytes) {
  if (text == nullptr || bytes <= 0) return {};
  const auto size = static_cast<std::size_t>(bytes);
  const void* nul = std::memchr(text, 0, size);
  return {text, nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - text)};
}

Result<void> tm_register_stateless_tokenizer(base::SqliteConnection& conn, const char* name,
                                             TmTokenizeFunction tokenize) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  fts5_tokenizer tokenizer{&create_stateless_tokenizer, &delete_stateless_tokenizer, tokenize};
  if (int rc = api->xCreateTokenizer(api, name, nullptr, &tokenizer, nullptr); rc != SQLITE_OK)
    return Error{std::string("tokenizer not registered: ") + sqlite3_errstr(rc)};
  return {};
}

Result<void> tm_register_char_tokenizer(base::SqliteConnection& conn) {
  LINVO_TRY(tm_register_stateless_tokenizer(conn, kCharTokenizerName, &tokenize));
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  // The function is registered for the connection, not for one table, so a lookup can name it over
  // another text index too.
  if (int rc = api->xCreateFunction(api, kEachPairFunction, nullptr, &each_pair, nullptr); rc != SQLITE_OK)
    return Error{std::string("index function not registered: ") + sqlite3_errstr(rc)};
  return {};
}

Result<void> tm_text_index_each_pair(base::SqliteConnection& conn, std::string_view index, std::string_view text,
                                     const std::function<void(std::int64_t)>& on_pair,
                                     std::optional<TmPairIdRange> within) {
  // Quoting keeps operators and punctuation in the text from being read as FTS5 query syntax.
  return tm_text_index_each_phrase_match(conn, index, tm_fts5_phrase(text), on_pair, within);
}

Result<void> tm_text_index_each_phrase_match(base::SqliteConnection& conn, std::string_view index,
                                             std::string_view match,
                                             const std::function<void(std::int64_t)>& on_pair,
                                             std::optional<TmPairIdRange> within) {
  // Without a range the limits span every 64-bit id, so neither test in hand_pair can trigger.
  PairVisit visit{&on_pair, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  if (within) {
    visit.first = within->first;
    visit.last = within->last;
  }
  // A table name cannot be a bound parameter, so it is pasted into the SQL and must be a plain
  // identifier.
  const std::string table(index);
  // FTS5 consumes the table argument itself, which is why each_pair sees one argument, the pointer
  // in ?2. LIMIT 1 fits the single step below: one call already visits all the matches.
  const std::string sql = std::string("SELECT ") + kEachPairFunction + "(" + table + ", ?2) FROM " + table + " WHERE " +
                          table + " MATCH ?1 LIMIT 1";
  sqlite3* db = conn.handle();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // SQLITE_STATIC makes no copy: the bytes of match must outlive the statement, which is finalized
  // before this method returns.
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_pointer(st, 2, &visit, kEachPairPointer, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  // A damaged index fails the step: its code goes with SQLite's message, for the caller to tell.
  std::optional<Error> error;
  // SQLITE_DONE means that nothing matched: on_pair was not called and the lookup still succeeds.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) error = base::sqlite_error(db, rc);
  sqlite3_finalize(st);
  if (error) return std::move(*error);
  return {};
}

std::optional<std::string> tm_char_index_term(std::string_view search) {
  // The limit counts characters, not bytes: two Chinese characters of three bytes each are within
  // it, abc is not. Ab is looked up as ab, the form tokenize_document emits.
  if (search.empty() || !tm_like_reads_literally(search) || base::utf8_count(search) > 2) return std::nullopt;
  return base::ascii_lower(search);
}

std::string tm_fts5_phrase(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The text a"b becomes "a""b", which FTS5 reads back as a"b.
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace linvo::app::tm
