#include "desktop/src/tm/word_index.hpp"

#include <sqlite3.h>

#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/like_search.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

// Emits the runs of one word (its characters start at starts[first..last), the word ends at
// starts[last]) of kTmWordSearchMinChars to kTmWordSearchMaxChars characters.
int emit_word_runs(void* ctx, const std::string& folded, const std::vector<std::size_t>& starts, std::size_t first,
                   std::size_t last, TmTokenCallback emit) {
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
int tokenize_word_document(void* ctx, std::string_view text, TmTokenCallback emit) {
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

int tokenize_words(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes, TmTokenCallback emit) {
  // A query is one term: the search text folded (see tm_word_index_query).
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return tm_emit_query_term(ctx, text, bytes, emit);
  return tokenize_word_document(ctx, tm_like_text(text, bytes), emit);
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
  return tm_register_stateless_tokenizer(conn, kTmWordTokenizer, &tokenize_words);
}

}  // namespace linvo::app::tm
