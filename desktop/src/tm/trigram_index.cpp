#include "desktop/src/tm/trigram_index.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace

Result<void> tm_register_trigram_tokenizer(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  fts5_tokenizer tokenizer{&create_trigram_tokenizer, &delete_trigram_tokenizer, &tokenize_trigrams};
  if (int rc = api->xCreateTokenizer(api, kTmTrigramTokenizer, nullptr, &tokenizer, nullptr); rc != SQLITE_OK)
    return Error{std::string("tokenizer not registered: ") + sqlite3_errstr(rc)};
  return {};
}

}  // namespace linvo::app::tm
