#include "desktop/src/tm/word_index.hpp"

#include <sqlite3.h>

#include <cstring>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/like_search.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

using WordTokenCallback = int (*)(void*, int, const char*, int, int, int);

// A text as LIKE reads it: up to its first NUL.
std::string_view word_like_text(const char* text, int bytes) {
  if (text == nullptr || bytes <= 0) return {};
  const auto size = static_cast<std::size_t>(bytes);
  const void* nul = std::memchr(text, 0, size);
  return {text, nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - text)};
}

// Emits the runs of one word (its characters start at starts[first..last), the word ends at
// starts[last]) of kTmWordSearchMinChars to kTmWordSearchMaxChars characters.
int emit_word_runs(void* ctx, const std::string& folded, const std::vector<std::size_t>& starts, std::size_t first,
                   std::size_t last, WordTokenCallback emit) {
  for (std::size_t at = first; at + kTmWordSearchMinChars <= last; ++at) {
    for (std::size_t end = at + kTmWordSearchMinChars; end <= last && end - at <= kTmWordSearchMaxChars; ++end) {
      if (int rc = emit(ctx, 0, folded.data() + starts[at], static_cast<int>(starts[end] - starts[at]),
                        static_cast<int>(starts[at]), static_cast<int>(starts[end]));
          rc != SQLITE_OK)
        return rc;
    }
  }
  return SQLITE_OK;
}

// Every word's runs. ASCII folding keeps the byte offsets, so the folded copy's are the text's.
int tokenize_word_document(void* ctx, std::string_view text, WordTokenCallback emit) {
  if (!base::utf8_valid(text))
    return emit(ctx, 0, kTmIllFormedTerm.data(), static_cast<int>(kTmIllFormedTerm.size()), 0,
                static_cast<int>(text.size()));
  const std::string folded = base::ascii_lower(text);
  // The byte offset of each character of the word being read, and its end.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at < folded.size()) {
    std::size_t next = at;
    const char32_t c = base::utf8_decode(folded, next);
    if (tm_is_word_char(c)) {
      starts.push_back(at);
    } else if (!starts.empty()) {
      starts.push_back(at);
      if (int rc = emit_word_runs(ctx, folded, starts, 0, starts.size() - 1, emit); rc != SQLITE_OK) return rc;
      starts.clear();
    }
    at = next;
  }
  if (starts.empty()) return SQLITE_OK;
  starts.push_back(folded.size());
  return emit_word_runs(ctx, folded, starts, 0, starts.size() - 1, emit);
}

// The tokenizer has no state: one shared object stands for every instance.
int create_word_tokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void delete_word_tokenizer(Fts5Tokenizer*) {}

int tokenize_words(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, WordTokenCallback emit) {
  // A query is one term: the search text folded (see tm_word_index_query).
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) {
    const std::string folded = base::ascii_lower(std::string_view(text == nullptr ? "" : text,
                                                                  bytes <= 0 ? 0 : static_cast<std::size_t>(bytes)));
    if (folded.empty()) return SQLITE_OK;
    return emit(ctx, 0, folded.data(), static_cast<int>(folded.size()), 0, static_cast<int>(folded.size()));
  }
  return tokenize_word_document(ctx, word_like_text(text, bytes), emit);
}

}  // namespace

bool tm_is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Latin-1 letters (not the multiplication and division signs), Latin Extended-A and -B, IPA.
  if (c >= 0xC0 && c <= 0x2AF) return c != 0xD7 && c != 0xF7;
  // Combining diacritical marks (a letter written decomposed), Greek (not its question mark and
  // middle dot), Cyrillic and its supplement.
  if (c >= 0x300 && c <= 0x52F) return c != 0x37E && c != 0x387;
  // Latin Extended Additional (Vietnamese), Greek Extended.
  return c >= 0x1E00 && c <= 0x1FFF;
}

std::optional<std::string> tm_word_index_query(std::string_view search) {
  if (!tm_like_reads_literally(search)) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < search.size();) {
    if (!tm_is_word_char(base::utf8_decode(search, at))) return std::nullopt;
    ++chars;
  }
  if (chars < kTmWordSearchMinChars || chars > kTmWordSearchMaxChars) return std::nullopt;
  return tm_fts5_phrase(base::ascii_lower(search));
}

Result<void> tm_register_word_tokenizer(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  fts5_tokenizer tokenizer{&create_word_tokenizer, &delete_word_tokenizer, &tokenize_words};
  if (int rc = api->xCreateTokenizer(api, kTmWordTokenizer, nullptr, &tokenizer, nullptr); rc != SQLITE_OK)
    return Error{std::string("tokenizer not registered: ") + sqlite3_errstr(rc)};
  return {};
}

}  // namespace linvo::app::tm
