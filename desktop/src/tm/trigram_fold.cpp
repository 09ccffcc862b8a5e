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

// The trigram tokenizer's fold of every character it changes, and the other way round.
struct TrigramFold {
  std::unordered_map<char32_t, char32_t> folded;
  std::unordered_map<char32_t, std::vector<char32_t>> folded_from;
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

// Tokenizes every character of the first two planes (but NUL, which ends a text, and the
// surrogates, which UTF-8 cannot hold) with the index's tokenizer as the index's table configures
// it. Unicode has no letter with case beyond them (the ideographs, tags and private use), and
// reading them too would cost the first search of a process some 60 ms instead of a few.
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
  for (char32_t c = 1; c <= 0x1FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) base::utf8_append(text, c);
  text += "  ";  // the last two characters begin tokens too
  TrigramFold fold;
  FoldScan scan{text, &fold};
  const int rc = tokenizer.xTokenize(instance, &scan, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                                     &note_fold);
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return Error{std::string("trigram tokenizer failed: ") + sqlite3_errstr(rc)};
  for (const auto& [from, to] : fold.folded) fold.folded_from[to].push_back(from);
  return fold;
}

// A character as LIKE folds it.
char32_t like_fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

Result<TmTrigramFoldSuspects> tm_trigram_fold_suspects(base::SqliteConnection& conn, std::string_view search) {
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
  // For each character of the search, every character the index folds as it folds that one (it
  // among them), and of those the ones LIKE does not take for it.
  std::vector<std::vector<char32_t>> same, suspect;
  for (std::size_t i = 0; i < search.size();) {
    const char32_t c = base::utf8_decode(search, i);
    const auto to = fold->folded.find(c);
    const char32_t f = to == fold->folded.end() ? c : to->second;
    std::vector<char32_t> folded{f};
    if (const auto from = fold->folded_from.find(f); from != fold->folded_from.end())
      folded.insert(folded.end(), from->second.begin(), from->second.end());
    std::vector<char32_t> apart;
    for (const char32_t d : folded)
      if (like_fold(d) != like_fold(c)) apart.push_back(d);
    same.push_back(std::move(folded));
    suspect.push_back(std::move(apart));
  }
  std::vector<char32_t> characters;
  std::vector<std::string> runs;
  const auto run_of = [](char32_t a, char32_t b) {
    std::string r = base::utf8_encode(a);
    base::utf8_append(r, b);
    return r;
  };
  for (std::size_t i = 0; i < suspect.size(); ++i) {
    characters.insert(characters.end(), suspect[i].begin(), suspect[i].end());
    for (const char32_t d : suspect[i]) {
      if (i + 1 < same.size()) {
        for (const char32_t next : same[i + 1]) runs.push_back(run_of(d, next));
      } else if (i > 0) {
        for (const char32_t before : same[i - 1]) runs.push_back(run_of(before, d));
      }
    }
  }
  TmTrigramFoldSuspects out;
  std::sort(characters.begin(), characters.end());
  characters.erase(std::unique(characters.begin(), characters.end()), characters.end());
  for (const char32_t d : characters) out.characters.push_back(base::utf8_encode(d));
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  out.runs = std::move(runs);
  return out;
}

}  // namespace linvo::app::tm
