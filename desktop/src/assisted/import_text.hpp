#pragma once
// The text side of asset import: is pasted text a two-column term table or prose, the table's
// rows as source/target pairs, prose cut into items, and items grouped into chunks under a
// budget. Pure functions over texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/assisted/term_mining.hpp"

namespace linvo::app::assisted {

// The language name (not a code such as "zh") names Chinese, Japanese or Korean.
bool is_cjk_language_name(std::string_view name);

struct ImportLayout {
  bool table = false;  // false: prose
  char32_t separator = 0;  // tab or comma
  std::size_t sourceColumn = 0;
  std::size_t targetColumn = 0;
  bool operator==(const ImportLayout&) const = default;
};

// A table is looked for only when exactly one of the two languages is a CJK language: with tab,
// then comma, as separator, at least 60 % of the non-blank lines must hold it, and over the first
// 50 lines one column must be mostly CJK letters and another mostly other letters.
ImportLayout detect_import_table(std::string_view raw, std::string_view source_lang, std::string_view target_lang);

// Every non-blank line split at each separator (no quoting); lines whose source or target field
// is missing or blank are skipped. Both sides trimmed.
std::vector<TextPair> split_on_codepoint(std::string_view raw, char32_t separator, std::size_t source_column,
                                         std::size_t target_column);

// Two or more non-blank lines: one item per line, trimmed (a line past 8000 characters is cut at
// white space into pieces of at most 8000). Otherwise the text is cut into sentences; with no
// sentence at all, the one item is the whole text trimmed, even when empty.
std::vector<std::string> split_prose_items(std::string_view raw);

inline constexpr std::size_t kProseItemMaxChars = 8000;

// Items in order under the budget: an item of more than 61 characters costs half its
// characters, a shorter one 30. An item is never split.
std::vector<std::vector<std::string>> chunk_texts_by_budget(const std::vector<std::string>& items, std::uint64_t budget,
                                                            std::size_t item_limit);

}  // namespace linvo::app::assisted
