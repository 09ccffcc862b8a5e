#include "desktop/src/tm/char_index.hpp"

#include <sqlite3.h>

#include <cstring>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/like_search.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

constexpr const char* kCharTokenizerName = "linvo_chars";

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// A text as LIKE reads it: up to its first NUL.
std::string_view like_text(const char* text, int bytes) {
  if (text == nullptr || bytes <= 0) return {};
  const auto size = static_cast<std::size_t>(bytes);
  const void* nul = std::memchr(text, 0, size);
  return {text, nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - text)};
}

// Every character of the folded text and every run of two that starts at one. ASCII folding keeps
// the byte offsets of the text, so the folded copy's offsets are the text's.
int tokenize_document(void* ctx, std::string_view text, TokenCallback emit) {
  if (!base::utf8_valid(text))
    return emit(ctx, 0, kTmIllFormedTerm.data(), static_cast<int>(kTmIllFormedTerm.size()), 0,
                static_cast<int>(text.size()));
  const std::string folded = base::ascii_lower(text);
  std::size_t at = 0;
  std::size_t len = base::utf8_seq_len(folded, 0);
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

// The tokenizer has no state: one shared object stands for every instance.
int create_tokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void delete_tokenizer(Fts5Tokenizer*) {}

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, TokenCallback emit) {
  // A query is one term: the search text folded (see tm_char_index_term).
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
    const std::string folded = base::ascii_lower(std::string_view(text == nullptr ? "" : text,
                                                                  bytes <= 0 ? 0 : static_cast<std::size_t>(bytes)));
    if (folded.empty()) return SQLITE_OK;
    return emit(ctx, 0, folded.data(), static_cast<int>(folded.size()), 0, static_cast<int>(folded.size()));
  }
  return tokenize_document(ctx, like_text(text, bytes), emit);
}

Result<fts5_api*> fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr)
    return Error{std::string("FTS5 unavailable: ") + (rc == SQLITE_ROW ? "no api" : sqlite3_errmsg(db))};
  return api;
}

}  // namespace

Result<void> tm_register_char_tokenizer(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, fts5_of(conn.handle()));
  fts5_tokenizer tokenizer{&create_tokenizer, &delete_tokenizer, &tokenize};
  if (int rc = api->xCreateTokenizer(api, kCharTokenizerName, nullptr, &tokenizer, nullptr); rc != SQLITE_OK)
    return Error{std::string("tokenizer not registered: ") + sqlite3_errstr(rc)};
  return {};
}

std::optional<std::string> tm_char_index_term(std::string_view search) {
  if (search.empty() || !tm_like_reads_literally(search) || base::utf8_count(search) > 2) return std::nullopt;
  return base::ascii_lower(search);
}

std::string tm_fts5_phrase(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace linvo::app::tm
