/*
 * Decides how pasted text is laid out and cuts it into pairs, prose items or chunks. Detection
 * works on the non-blank lines: it splits them at a candidate separator, measures the share of CJK
 * letters in each column and picks one CJK and one other column. The resulting separator and
 * column numbers are what split_on_codepoint needs to read the rows; a prose layout leaves the
 * text to split_prose_items. The line and field helpers return views into the caller's text, which
 * must outlive them.
 */
#include "desktop/src/assisted/import_text.hpp"

#include <algorithm>
#include <cmath>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::assisted {

namespace {

// Limits only the letter statistics; the separator share and the column count are taken over all
// lines.
constexpr std::size_t kSampleLines = 50;

bool is_cjk_char(char32_t c) {
  // Punctuation such as 0x3002 lies outside these ranges, so it does not raise a column's CJK
  // share.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_letter(char32_t c) {
  // Every CJK character must also count as a letter: try_separator subtracts the two counts as
  // unsigned numbers. Digits are not letters.
  return is_cjk_char(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c > 0xA9 && base::unicode_is_alphabetic(c));
}

bool is_blank(std::string_view s) { return base::unicode_trim(s).empty(); }

// The lines cut at each line feed (a carriage return before it goes with it), blank ones left out.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The `<=` lets empty text, or text ending in a line feed, take one last pass with an empty
  // line, which is then dropped as blank.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) out.push_back(line);
    if (last) break;
    start = lf + 1;
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line, char32_t separator) {
  const std::string sep = base::utf8_encode(separator);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    // A byte search is enough: in valid UTF-8 an encoded character cannot match in the middle of
    // another one.
    const std::size_t at = line.find(sep, start);
    if (at == std::string_view::npos) {
      // There is one field more than there are separators: "a,b," gives "a", "b" and an empty
      // field, and a line without a separator gives itself.
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, at - start));
    start = at + sep.size();
  }
}

// Per column: the sum of the CJK shares of its fields, the number of non-blank fields, and the
// number of letters that are not CJK, whatever their script.
struct ColumnStats {
  float sum = 0;
  std::uint64_t count = 0;
  std::uint64_t latin = 0;
};

// The table layout with this separator, or a prose layout when it does not fit.
ImportLayout try_separator(const std::vector<std::string_view>& lines, char32_t separator, bool source_is_cjk) {
  const std::string sep = base::utf8_encode(separator);
  std::size_t carrying = 0;
  std::size_t columns = 0;
  for (auto line : lines) {
    if (line.find(sep) != std::string_view::npos) ++carrying;
    // The widest line sets the column count; shorter lines simply add nothing to the columns they
    // lack.
    columns = std::max(columns, split_fields(line, separator).size());
  }
  // Of 10 lines, 5 with the separator are too few and 7 are enough.
  if (static_cast<float>(carrying) < 0.6f * static_cast<float>(lines.size())) return {};
  if (columns < 2) return {};

  std::vector<ColumnStats> stats(columns);
  for (std::size_t li = 0; li < std::min(lines.size(), kSampleLines); ++li) {
    const auto fields = split_fields(lines[li], separator);
    for (std::size_t c = 0; c < fields.size() && c < columns; ++c) {
      const auto field = base::unicode_trim(fields[c]);
      if (field.empty()) continue;
      std::uint64_t cjk = 0, letters = 0;
      for (std::size_t i = 0; i < field.size();) {
        const char32_t ch = base::utf8_decode(field, i);
        if (is_cjk_char(ch)) ++cjk;
        if (is_letter(ch)) ++letters;
      }
      // A field without letters, such as "12", counts as share 0, while a blank one was skipped
      // above and leaves the average alone. The zero check also avoids a division by zero.
      stats[c].sum += letters == 0 ? 0.0f : static_cast<float>(cjk) / static_cast<float>(letters);
      stats[c].count += 1;
      stats[c].latin += letters - cjk;
    }
  }
  std::vector<float> average(columns);
  for (std::size_t c = 0; c < columns; ++c)
    average[c] = stats[c].count == 0 ? 0.0f : stats[c].sum / static_cast<float>(stats[c].count);

  // Ties go to the column further right. With rows like "1", "valve", "阀门" the averages are 0, 0
  // and 1, so column 2 is the CJK column.
  std::size_t cjk_col = 0;
  for (std::size_t c = 0; c < columns; ++c)
    if (average[c] >= average[cjk_col]) cjk_col = c;
  const float lowest = *std::min_element(average.begin(), average.end());
  // A column of numbers ties with the Latin column at the lowest average, so the letter count
  // decides: in the same rows "1" has 0 letters and "valve" has 5, which gives column 1. The
  // lowest value is itself one of the averages, so a column is always found and the dereferences
  // below have a value.
  std::optional<std::size_t> latin_col;
  for (std::size_t c = 0; c < columns; ++c) {
    if (std::fabs(average[c] - lowest) >= 0.000001f) continue;
    if (!latin_col || stats[c].latin >= stats[*latin_col].latin) latin_col = c;
  }
  if (cjk_col == *latin_col || average[cjk_col] < 0.3f || average[*latin_col] > 0.3f) return {};
  ImportLayout out{true, separator, 0, 0};
  out.sourceColumn = source_is_cjk ? cjk_col : *latin_col;
  out.targetColumn = source_is_cjk ? *latin_col : cjk_col;
  return out;
}

// Whether the sentence ends right after the character at `i`, which ends at `next`.
bool ends_sentence(std::string_view text, char32_t c, std::size_t next) {
  switch (c) {
    case '!': case ';': case '?': case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F: case 0x2026:
      return true;
    case '.': {
      // A full stop counts only before white space or at the end of the text, so "3.5" stays
      // whole. The other marks end a sentence whatever follows.
      if (next >= text.size()) return true;
      // utf8_decode moves the index it is given, hence the copy.
      std::size_t j = next;
      return base::is_unicode_white_space(base::utf8_decode(text, j));
    }
    default:
      return false;
  }
}

// A line of more than 8000 characters in pieces cut at white space.
void push_long_line(std::string_view line, std::vector<std::string>& out) {
  // Decoded first so that the limit and the cuts count characters and cannot fall inside a UTF-8
  // sequence.
  const std::u32string chars = base::utf8_to_u32(line);
  std::size_t s = 0;
  while (s < chars.size()) {
    std::size_t end = chars.size();
    if (chars.size() - s > kProseItemMaxChars) {
      end = s + kProseItemMaxChars;
      // Looks backwards for the last white space, and cuts at the full limit if there is none:
      // 20000 characters without a space give pieces of 8000, 8000 and 4000. The search stops
      // before `s` because a piece often starts with the white space of the previous cut; cutting
      // there again would give an empty piece and an endless loop.
      for (std::size_t k = s + kProseItemMaxChars - 1; k > s; --k)
        if (base::is_unicode_white_space(chars[k])) {
          end = k;
          break;
        }
    }
    const std::string piece = base::u32_to_utf8(std::u32string_view(chars).substr(s, end - s));
    const auto trimmed = base::unicode_trim(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    s = end;
  }
}

}  // namespace

bool is_cjk_language_name(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  // Matched as a substring, so "Simplified Chinese" counts too.
  for (std::string_view n : {"chinese", "japanese", "korean"})
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

ImportLayout detect_import_table(std::string_view raw, std::string_view source_lang, std::string_view target_lang) {
  const auto lines = non_blank_lines(raw);
  if (lines.empty()) return {};
  const bool source_cjk = is_cjk_language_name(source_lang);
  // With both or neither language CJK, the CJK share cannot tell the source column from the target
  // column.
  if (source_cjk == is_cjk_language_name(target_lang)) return {};
  // Tab goes first, so a tab table with commas inside its cells is not split at the commas.
  for (char32_t sep : {U'\t', U','}) {
    ImportLayout layout = try_separator(lines, sep, source_cjk);
    if (layout.table) return layout;
  }
  return {};
}

std::vector<TextPair> split_on_codepoint(std::string_view raw, char32_t separator, std::size_t source_column,
                                         std::size_t target_column) {
  std::vector<TextPair> out;
  for (auto line : non_blank_lines(raw)) {
    const auto fields = split_fields(line, separator);
    if (source_column >= fields.size() || target_column >= fields.size()) continue;
    const auto src = base::unicode_trim(fields[source_column]);
    const auto tgt = base::unicode_trim(fields[target_column]);
    if (src.empty() || tgt.empty()) continue;
    out.emplace_back(std::string(src), std::string(tgt));
  }
  return out;
}

std::vector<std::string> split_prose_items(std::string_view raw) {
  std::vector<std::string> out;
  const auto lines = non_blank_lines(raw);
  // Blank lines do not count: one paragraph with empty lines around it is still cut into
  // sentences.
  if (lines.size() >= 2) {
    for (auto line : lines) {
      const auto trimmed = base::unicode_trim(line);
      if (base::utf8_count(trimmed) > kProseItemMaxChars)
        push_long_line(trimmed, out);
      else
        out.emplace_back(trimmed);
    }
    return out;
  }
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    const auto sentence = base::unicode_trim(raw.substr(start, end - start));
    if (!sentence.empty()) out.emplace_back(sentence);
    start = end;
  };
  // No increment: utf8_decode moves `i` past the character, so close(i) keeps the end mark with
  // its sentence. "Open it. Close it" gives "Open it." and "Close it".
  for (std::size_t i = 0; i < raw.size();) {
    const char32_t c = base::utf8_decode(raw, i);
    if (ends_sentence(raw, c, i)) close(i);
  }
  close(raw.size());
  if (out.empty()) out.emplace_back(base::unicode_trim(raw));
  return out;
}

std::vector<std::vector<std::string>> chunk_texts_by_budget(const std::vector<std::string>& items, std::uint64_t budget,
                                                            std::size_t item_limit) {
  return chunk_by_budget(items, budget, item_limit, [](const std::string& item) -> std::uint64_t {
    const std::size_t chars = base::utf8_count(item);
    // 30 is the lowest cost, and the two cases meet without a jump: 61 characters cost 30 and 62
    // cost 31.
    return chars > 61 ? chars / 2 : 30;
  });
}

}  // namespace linvo::app::assisted
