#include "desktop/src/tm/trigram_fold.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/src/tm/char_index.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

// The trigram tokenizer's fold of every character it changes, and the folds that a character
// beyond ASCII reaches (sorted): a search character whose fold is among them finds a character
// that LIKE tells apart from it.
struct TrigramFold {
  std::unordered_map<char32_t, char32_t> folded;
  std::vector<char32_t> shared;
};

struct FoldScan {
  std::string_view text;
  TrigramFold* out;
};

// Each token is the fold of the three characters from iStart on: its first character is the fold
// of the text's character there.
int note_fold(void* ctx, int, const char* token, int token_bytes, int start, int) {
  auto* scan = static_cast<FoldScan*>(ctx);
  std::size_t at = static_cast<std::size_t>(start), first = 0;
  const char32_t from = base::utf8_decode(scan->text, at);
  const char32_t to = base::utf8_decode(std::string_view(token, static_cast<std::size_t>(token_bytes)), first);
  if (from != to) scan->out->folded.emplace(from, to);
  return SQLITE_OK;
}

// Tokenizes every character (but NUL, which ends a text, and the surrogates, which UTF-8 cannot
// hold) with the index's tokenizer as the index's table configures it.
Result<TrigramFold> read_trigram_fold(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(fts5_api * api, tm_fts5_api(conn));
  void* user = nullptr;
  fts5_tokenizer tokenizer{};
  if (int rc = api->xFindTokenizer(api, "trigram", &user, &tokenizer); rc != SQLITE_OK)
    return Error{std::string("trigram tokenizer unavailable: ") + sqlite3_errstr(rc)};
  Fts5Tokenizer* instance = nullptr;
  if (int rc = tokenizer.xCreate(user, nullptr, 0, &instance); rc != SQLITE_OK)
    return Error{std::string("trigram tokenizer not created: ") + sqlite3_errstr(rc)};
  std::string text;
  for (char32_t c = 1; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) base::utf8_append(text, c);
  text += "  ";  // the last two characters begin tokens too
  TrigramFold fold;
  FoldScan scan{text, &fold};
  const int rc = tokenizer.xTokenize(instance, &scan, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                                     &note_fold);
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return Error{std::string("trigram tokenizer failed: ") + sqlite3_errstr(rc)};
  for (const auto& [from, to] : fold.folded)
    if (from >= 0x80) fold.shared.push_back(to);
  std::sort(fold.shared.begin(), fold.shared.end());
  return fold;
}

}  // namespace

Result<bool> tm_trigram_folds_as_like(base::SqliteConnection& conn, std::string_view search) {
  static std::mutex mutex;
  static std::optional<TrigramFold> cached;
  const TrigramFold* fold = nullptr;
  {
    const std::lock_guard lock(mutex);
    if (!cached) {
      LINVO_ASSIGN_OR_RETURN(auto read, read_trigram_fold(conn));
      cached = std::move(read);
    }
    fold = &*cached;
  }
  for (std::size_t i = 0; i < search.size();) {
    char32_t c = base::utf8_decode(search, i);
    if (auto it = fold->folded.find(c); it != fold->folded.end()) c = it->second;
    if (std::binary_search(fold->shared.begin(), fold->shared.end(), c)) return false;
  }
  return true;
}

}  // namespace linvo::app::tm
