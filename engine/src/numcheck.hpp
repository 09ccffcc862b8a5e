#pragma once
// Number and unit tokens of a segment's plain text, and the check that every number of a source
// comes back in its translation (normalised: separators, leading zeros, full-width digits and
// Chinese numerals do not matter; a unit written after a source number must come back with it).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linvo::engine {

struct NumToken {
  std::string norm;               // normalised text compared by the check
  std::string digits;             // ASCII digits of raw (of the value for a Chinese numeral)
  std::vector<std::string> keys;  // comparison keys (integers, date/time/version/range parts)
  std::string raw;                // the token as found, after full-width folding; no sign, no unit
  std::optional<std::string> value;  // integers and decimals: equal to norm
  std::optional<std::string> unit;   // unit key, integers and decimals only
  std::string kind;  // integer, decimal, identifier, date, time, version, range, alnum
  std::size_t start = 0;  // characters; includes a minus sign taken as one
  std::size_t end = 0;    // exclusive
  bool operator==(const NumToken&) const = default;
};

struct NumIssue {
  std::string mid;
  std::string kind;      // "number" or "unit"
  std::string subkind;   // the source token's kind, or the unit key
  std::string severity;  // "error" or "warning"
  std::string source;    // the source token's raw text
  std::string expected;
  std::string actual;    // always "(缺失)"
  std::string unitFamily;
  std::size_t spanStart = 0;
  std::size_t spanEnd = 0;
  bool operator==(const NumIssue&) const = default;
};

struct NumUnit {
  std::u32string text;
  std::string key;
};

// The 64 units in table order (exact lookups of letters written right after a number).
const std::vector<NumUnit>& numcheck_units();
// The same, stably sorted longest first (units looked for after a number).
const std::vector<NumUnit>& numcheck_units_sorted();

std::vector<NumToken> numcheck_tokenize(std::string_view text);

std::vector<NumIssue> numcheck_compare_segment(std::string_view mid, std::string_view source,
                                               std::string_view target);

// Small text utilities.
std::string fold_fullwidth(std::string_view text);
std::string digits_only(std::string_view text);
std::string ascii_alnum_only(std::string_view text);
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace linvo::engine
