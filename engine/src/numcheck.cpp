/*
 * Finds numbers and units in a source segment that its translation does not carry over. Text is
 * folded to ASCII digits and punctuation, then scanned left to right into tokens: digit runs with
 * an optional unit, codes mixing letters and digits, and Chinese numerals turned into values. A
 * token holds several normalised forms, and its kind decides which of them is compared. The
 * comparison first counts the forms present in the target, then walks the source tokens, looks up
 * or uses up those counts, and reports what it does not find.
 */
#include "engine/src/numcheck.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/regex.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace linvo::engine {

using base::Regex;

namespace {

struct UnitRow {
  std::string_view text;
  std::string_view key;
};

// Spellings of one unit share a key, so 5毫米 in the source agrees with 5 mm in the target (both
// length_mm). The array size must equal the number of rows: a missing row would leave an empty
// text, which the prefix search in number_run matches after a number with no real unit.
constexpr std::array<UnitRow, 64> kUnitRows = {{
    {"摄氏度", "celsius"},  {"百分之", "percent"},  {"帕斯卡", "pa"},       {"开尔文", "kelvin"},
    {"伏特", "volt"},       {"毫伏", "mvolt"},      {"千伏", "kvolt"},      {"安培", "amp"},
    {"毫安", "mamp"},       {"瓦特", "watt"},       {"千瓦", "kwatt"},      {"欧姆", "ohm"},
    {"分贝", "db"},         {"百分比", "percent"},  {"毫米", "length_mm"},  {"厘米", "length_cm"},
    {"千米", "length_km"},  {"公里", "length_km"},  {"微米", "length_um"},  {"纳米", "length_nm"},
    {"毫秒", "time_ms"},    {"纳秒", "time_ns"},    {"千赫", "freq_khz"},   {"兆赫", "freq_mhz"},
    {"吉赫", "freq_ghz"},   {"赫兹", "freq_hz"},    {"\u00B0C", "celsius"}, {"\u2103", "celsius"},
    {"GHz", "freq_ghz"},    {"MHz", "freq_mhz"},    {"kHz", "freq_khz"},    {"Hz", "freq_hz"},
    {"\u03BCm", "length_um"}, {"\u00B5m", "length_um"}, {"um", "length_um"}, {"nm", "length_nm"},
    {"mm", "length_mm"},    {"cm", "length_cm"},    {"km", "length_km"},    {"mV", "mvolt"},
    {"kV", "kvolt"},        {"mA", "mamp"},         {"kW", "kwatt"},        {"ms", "time_ms"},
    {"ns", "time_ns"},      {"dB", "db"},           {"Pa", "pa"},           {"\u03A9", "ohm"},
    {"ohm", "ohm"},         {"米", "length_m"},     {"秒", "time_s"},       {"伏", "volt"},
    {"安", "amp"},          {"瓦", "watt"},         {"帕", "pa"},           {"开", "kelvin"},
    {"欧", "ohm"},          {"m", "length_m"},      {"s", "time_s"},        {"V", "volt"},
    {"A", "amp"},           {"W", "watt"},          {"K", "kelvin"},        {"%", "percent"},
}};

// Thousands grouping in threes: 1,234,567.50 matches, 12,34 does not. The pattern is bound on the
// first call and reused by later ones.
const Regex& grouped_number_re() {
  static const Regex& re = Regex::fixed("^\\d{1,3}(,\\d{3})+(\\.\\d+)?$");
  return re;
}
const Regex& date_re() {
  static const Regex& re = Regex::fixed("^\\d{1,4}-\\d{1,2}-\\d{1,2}$");
  return re;
}
const Regex& range_re() {
  static const Regex& re = Regex::fixed("^\\d+-\\d+$");
  return re;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_alnum(char32_t c) { return is_digit(c) || is_letter(c); }
bool is_separator(char32_t c) {
  return c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':';
}

bool is_ascii_only(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Value of a Chinese digit character, or -1.
int chinese_digit(char32_t c) {
  switch (c) {
    case U'〇': case U'零': return 0;
    case U'一': return 1;
    case U'二': case U'两': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return -1;
  }
}

// 负 counts as part of a run so that the sign stays with its number; chinese_value rejects it
// anywhere but in front.
bool is_chinese_numeral(char32_t c) {
  return chinese_digit(c) >= 0 || c == U'十' || c == U'百' || c == U'千' || c == U'万' ||
         c == U'亿' || c == U'负';
}

bool is_approximation_mark(char32_t c) {
  return c == U'余' || c == U'几' || c == U'多' || c == U'数' || c == U'约' || c == U'近';
}

// Keeps one zero when there is nothing else: "007" gives "7", "000" gives "0".
std::string strip_zeros(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return i == s.size() ? std::string("0") : std::string(s.substr(i));
}

// Gives one piece more than there are separators, so the result is never empty. The pieces are
// views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  while (true) {
    std::size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

// Appends each stripped part to keys and returns the parts joined again: 08:05 adds "8" and "5"
// and returns "8:5". Callers for dates and ranges use only the keys.
std::string join_stripped(const std::vector<std::string_view>& parts, char sep,
                          std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    keys.push_back(strip_zeros(parts[i]));
    if (i) out.push_back(sep);
    out += keys.back();
  }
  return out;
}

// Only the integer part is normalised; the fraction stays as written, so 07.50 becomes 7.50 and is
// distinct from 7.5.
std::string decimal_norm(std::string_view int_part, std::string_view frac) {
  std::string out = strip_zeros(int_part);
  out.push_back('.');
  out.append(frac);
  return out;
}

// Kind and normalised forms of a run of ASCII digits and single separators.
NumToken classify_run(const std::string& run) {
  NumToken t;
  t.raw = run;
  t.digits = digits_only(run);
  const bool has_comma = run.find(',') != std::string::npos;
  const bool has_hyphen = run.find('-') != std::string::npos;
  if (run.find('/') != std::string::npos) {
    t.kind = "identifier";
    t.norm = t.digits;
    return t;
  }
  // 1,234 becomes integer 1234 with itself as key, while 1,234.5 becomes decimal 1234.5 and gets
  // no key.
  if (has_comma && grouped_number_re().is_match(run, base::Utf8::trusted)) {
    std::string plain;
    for (char c : run)
      if (c != ',') plain.push_back(c);
    const std::size_t dot = plain.find('.');
    if (dot != std::string::npos) {
      t.kind = "decimal";
      t.norm = decimal_norm(std::string_view(plain).substr(0, dot),
                            std::string_view(plain).substr(dot + 1));
    } else {
      t.kind = "integer";
      t.norm = strip_zeros(plain);
      t.keys = {t.norm};
    }
    if (t.kind == "decimal" || t.kind == "integer") t.value = t.norm;
    return t;
  }
  // Commas that are not thousands grouping, as in 1,2,3, say nothing about value, so only the
  // digit string 123 is compared.
  if (has_comma) {
    t.kind = "identifier";
    t.norm = t.digits;
    return t;
  }
  // Only the keys are filled: 2024-01-05 gives 2024, 1 and 5. They are looked up one by one, which
  // lets the date match 2024年1月5日.
  if (has_hyphen && date_re().is_match(run, base::Utf8::trusted)) {
    t.kind = "date";
    join_stripped(split(run, '-'), '-', t.keys);
    return t;
  }
  if (run.find(':') != std::string::npos) {
    t.kind = "time";
    t.norm = join_stripped(split(run, ':'), ':', t.keys);
    return t;
  }
  const auto pieces = split(run, '.');
  // Two or more dots make a version: 1.02.3 becomes 1.2.3. This must come before the decimal case,
  // which expects exactly two pieces.
  if (pieces.size() >= 3) {
    t.kind = "version";
    t.norm = join_stripped(pieces, '.', t.keys);
    return t;
  }
  if (pieces.size() == 2) {
    t.kind = "decimal";
    t.norm = decimal_norm(pieces[0], pieces[1]);
    t.value = t.norm;
    return t;
  }
  if (has_hyphen && range_re().is_match(run, base::Utf8::trusted)) {
    t.kind = "range";
    join_stripped(split(run, '-'), '-', t.keys);
    return t;
  }
  // Reached by hyphenated runs that are neither date nor range, such as 123-4567-8901, compared as
  // 12345678901.
  if (has_hyphen) {
    t.kind = "identifier";
    t.norm = t.digits;
    return t;
  }
  t.kind = "integer";
  t.norm = strip_zeros(run);
  t.keys = {t.norm};
  t.value = t.norm;
  return t;
}

// Other kinds have no sign and stay as they are. For an integer the key must change with norm,
// because the comparison looks norm up among the target's keys: a source -5 is not satisfied by a
// target 5.
void apply_minus(NumToken& t) {
  if (t.kind != "integer" && t.kind != "decimal") return;
  t.norm.insert(0, "-");
  t.value = t.norm;
  if (t.kind == "integer") t.keys = {t.norm};
}

// Precondition: every character is ASCII, since the cast would cut off anything wider. The callers
// pass only runs of digits, letters and separators.
std::string ascii_of(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Separators and letter case are dropped from norm, so rs-485 and RS485 both compare as RS485.
NumToken alnum_token(std::u32string_view text, std::size_t start, std::size_t end) {
  NumToken t;
  t.raw = ascii_of(text.substr(start, end - start));
  t.digits = digits_only(t.raw);
  t.norm = base::ascii_upper(ascii_alnum_only(t.raw));
  t.kind = "alnum";
  t.start = start;
  t.end = end;
  return t;
}

bool starts_with_at(std::u32string_view text, std::size_t pos, std::u32string_view what) {
  // The position is tested first so that the unsigned subtraction cannot wrap around.
  return pos <= text.size() && text.size() - pos >= what.size() &&
         text.compare(pos, what.size(), what) == 0;
}

// Value of a Chinese numeral run (without a leading 负), or nullopt when it is not a number.
std::optional<std::uint64_t> chinese_value(std::u32string_view body) {
  if (body.empty()) return std::nullopt;
  const bool positional = std::all_of(body.begin(), body.end(),
                                      [](char32_t c) { return chinese_digit(c) >= 0; });
  const bool has_zero = std::any_of(body.begin(), body.end(),
                                    [](char32_t c) { return chinese_digit(c) == 0; });
  if (positional && body.size() == 2 && !has_zero) {
    // Two neighbouring digits in a row (三四, 两三) are an estimate ("three or four"), which gives
    // no number, as other approximate wordings do. Other pairs (一一, "one by one") are words, not
    // digit strings, and keep the last-digit reading.
    const int a = chinese_digit(body[0]);
    if (chinese_digit(body[1]) == a + 1) return std::nullopt;
  } else if (positional && body.size() >= 2) {
    // Written digit by digit, as years and reference numbers are: 二〇二〇 is 2020.
    std::uint64_t v = 0;
    for (char32_t c : body) {
      if (__builtin_mul_overflow(v, 10u, &v) ||
          __builtin_add_overflow(v, static_cast<std::uint64_t>(chinese_digit(c)), &v))
        return std::nullopt;
    }
    return v;
  }
  // d is the digit waiting for its unit, s the sum below the next 万 or 亿, and t the total of
  // closed groups. For 三千二百 s goes from 3000 to 3200; for 一百零五 the 零 only resets d, and the final
  // 五 gives 105.
  std::uint64_t d = 0, s = 0, t = 0;
  for (char32_t c : body) {
    const int digit = chinese_digit(c);
    if (digit >= 0) {
      d = static_cast<std::uint64_t>(digit);
      continue;
    }
    std::uint64_t unit = 0;
    if (c == U'十') unit = 10;
    else if (c == U'百') unit = 100;
    else if (c == U'千') unit = 1000;
    if (unit) {
      std::uint64_t add;
      // A unit with no digit before it counts once, so 十五 is 10 + 5. An overflow gives no number
      // rather than a wrapped one.
      if (__builtin_mul_overflow(d ? d : 1, unit, &add) || __builtin_add_overflow(s, add, &s))
        return std::nullopt;
      d = 0;
    } else if (c == U'万') {
      // A bare 万, as in 万一, is a word and not a number.
      if (s == 0 && d == 0) return std::nullopt;
      std::uint64_t add;
      if (__builtin_mul_overflow(s + d, 10000u, &add) || __builtin_add_overflow(t, add, &t))
        return std::nullopt;
      s = d = 0;
    } else if (c == U'亿') {
      if (s == 0 && d == 0) return std::nullopt;
      std::uint64_t sum;
      // 亿 multiplies the groups closed before it as well: in 一万二千亿 t is 10000 and s is 2000, so
      // the total becomes 12000 times 100000000.
      if (__builtin_add_overflow(t, s + d, &sum) ||
          __builtin_mul_overflow(sum, 100000000u, &t))
        return std::nullopt;
      s = d = 0;
    } else {
      return std::nullopt;  // 负 after the first position
    }
  }
  std::uint64_t v;
  if (__builtin_add_overflow(t, s + d, &v)) return std::nullopt;
  return v;
}

// Each run method takes the index of its first character and returns the index just past what it
// consumed, which is always further on, so the loop in run ends. run moves the tokens out, so an
// object serves for one call.
class Tokenizer {
 public:
  explicit Tokenizer(std::u32string text) : t_(std::move(text)) {}

  std::vector<NumToken> run() {
    std::size_t pos = 0;
    while (pos < t_.size()) {
      const char32_t c = t_[pos];
      if (is_digit(c)) pos = number_run(pos);
      else if (is_letter(c)) pos = code_run(pos);
      else if (is_chinese_numeral(c)) pos = chinese_run(pos);
      else ++pos;
    }
    return std::move(out_);
  }

 private:
  std::size_t number_run(std::size_t l) {
    const std::size_t n = t_.size();
    std::size_t r = l + 1;
    while (r < n) {
      // A separator is taken only together with the digit after it, so the full stop in "costs 5."
      // stays outside the number.
      if (is_digit(t_[r])) ++r;
      else if (is_separator(t_[r]) && r + 1 < n && is_digit(t_[r + 1])) r += 2;
      else break;
    }
    // A hyphen right after a letter or digit joins instead of negating: in 3mm-5mm the second
    // number is 5, while in "(-5" it is -5.
    const bool negative = l >= 1 && t_[l - 1] == U'-' && (l == 1 || !is_alnum(t_[l - 2]));
    std::size_t letters_end = r;
    while (letters_end < n && is_letter(t_[letters_end])) ++letters_end;

    if (letters_end > r) {
      const std::u32string_view letters = std::u32string_view(t_).substr(r, letters_end - r);
      const NumUnit* unit = nullptr;
      // Letters touching the digits must equal a unit as a whole. 5kV is 5 with unit kvolt, but
      // 5kVx is a code and becomes the single token 5KVX.
      for (const NumUnit& u : numcheck_units())
        if (u.text == letters) {
          unit = &u;
          break;
        }
      if (!unit) {
        out_.push_back(alnum_token(t_, l, letters_end));
        return letters_end;
      }
      NumToken tok = classify_run(ascii_of(std::u32string_view(t_).substr(l, r - l)));
      if (negative) apply_minus(tok);
      if (tok.kind == "integer" || tok.kind == "decimal") tok.unit = unit->key;
      tok.start = negative ? l - 1 : l;
      tok.end = letters_end;
      out_.push_back(std::move(tok));
      return letters_end;
    }

    NumToken tok = classify_run(ascii_of(std::u32string_view(t_).substr(l, r - l)));
    if (negative) apply_minus(tok);
    if (tok.kind == "integer" || tok.kind == "decimal") {
      std::size_t q = r;
      if (q < n && t_[q] == U' ') ++q;
      // The search stops at the first hit, so longer texts must come before shorter ones that
      // begin them, such as 帕斯卡 before 帕.
      for (const NumUnit& u : numcheck_units_sorted()) {
        if (!starts_with_at(t_, q, u.text)) continue;
        const std::size_t after = q + u.text.size();
        // An ASCII unit must not run on into a word: "5 mmol" gets neither mm nor m. Chinese is
        // written without spaces, so its units need no such boundary.
        if (is_ascii_only(u.text) && after < n && is_letter(t_[after])) continue;
        tok.unit = u.key;
        break;
      }
    }
    tok.start = negative ? l - 1 : l;
    // The scan goes on right after the digits, not after the unit. A unit starting with a numeral
    // character, like 千米, is therefore met again and skipped by chinese_run.
    tok.end = r;
    out_.push_back(std::move(tok));
    return r;
  }

  std::size_t code_run(std::size_t l) {
    const std::size_t n = t_.size();
    std::size_t r = l + 1;
    while (r < n) {
      if (is_alnum(t_[r])) ++r;
      else if (is_separator(t_[r]) && r + 1 < n && is_alnum(t_[r + 1])) r += 2;
      else break;
    }
    const auto run = std::u32string_view(t_).substr(l, r - l);
    // Words without a digit give no token, so ordinary Latin text is passed over.
    if (std::any_of(run.begin(), run.end(), is_digit)) out_.push_back(alnum_token(t_, l, r));
    return r;
  }

  std::size_t chinese_run(std::size_t l) {
    const std::size_t n = t_.size();
    std::size_t r = l + 1;
    while (r < n && is_chinese_numeral(t_[r])) ++r;
    // An estimate such as 约三十 or 几十 is dropped whole, because the translation may word it without
    // that number.
    if (l > 0 && is_approximation_mark(t_[l - 1])) return r;
    // A unit word that begins with a numeral character (千米, 千伏, 百分之) is not a number of its
    // own: in 3千米 the 千 belongs to the unit of 3, and 百分之 reads "percent".
    for (const NumUnit& u : numcheck_units())
      if (r - l <= u.text.size() && starts_with_at(t_, l, u.text)) return r;
    const std::u32string_view run = std::u32string_view(t_).substr(l, r - l);
    const bool negative = run.front() == U'负';
    // A lone 负 leaves an empty body, which gives no value and so no token.
    const auto value = chinese_value(negative ? run.substr(1) : run);
    if (!value) return r;
    NumToken tok;
    tok.kind = "integer";
    tok.norm = (negative ? "-" : "") + std::to_string(*value);
    tok.value = tok.norm;
    // With the value as key, 三十 in one language matches 30 in the other. No unit is set for
    // Chinese numerals, so only the number is compared.
    tok.keys = {tok.norm};
    tok.digits = digits_only(tok.norm);
    tok.raw = base::u32_to_utf8(run);
    tok.start = l;
    tok.end = r;
    out_.push_back(std::move(tok));
    return r;
  }

  std::u32string t_;
  std::vector<NumToken> out_;
};

}  // namespace

const std::vector<NumUnit>& numcheck_units() {
  static const std::vector<NumUnit> units = [] {
    std::vector<NumUnit> v;
    v.reserve(kUnitRows.size());
    for (const UnitRow& row : kUnitRows)
      v.push_back({base::utf8_to_u32(row.text), std::string(row.key)});
    return v;
  }();
  return units;
}

const std::vector<NumUnit>& numcheck_units_sorted() {
  static const std::vector<NumUnit> units = [] {
    std::vector<NumUnit> v = numcheck_units();
    // Lengths are in code points, not bytes, and the stable sort keeps table order among equal
    // lengths.
    std::stable_sort(v.begin(), v.end(), [](const NumUnit& a, const NumUnit& b) {
      return a.text.size() > b.text.size();
    });
    return v;
  }();
  return units;
}

// Folding comes first so that １２：３０ is read as the time 12:30. It replaces one code point by one,
// so for valid UTF-8 the start and end of a token count code points of the original text too.
std::vector<NumToken> numcheck_tokenize(std::string_view text) {
  return Tokenizer(base::utf8_to_u32(fold_fullwidth(text))).run();
}

std::vector<NumIssue> numcheck_compare_segment(std::string_view mid, std::string_view source,
                                               std::string_view target) {
  // Three separate counts, because kinds are matched by different forms: digits for identifiers,
  // keys for integers, dates and ranges, norm for the rest.
  std::unordered_map<std::string, std::size_t> digit_counts, key_counts, norm_counts;
  std::unordered_set<std::string> value_units;
  for (const NumToken& t : numcheck_tokenize(target)) {
    if (!t.digits.empty()) ++digit_counts[t.digits];
    // Keys come from parts as well as whole integers, so a source 2024 is satisfied by a target
    // 2024-01-05.
    for (const std::string& k : t.keys) ++key_counts[k];
    if (t.kind == "time" || t.kind == "alnum" || t.kind == "decimal" || t.kind == "version")
      ++norm_counts[t.norm];
    // The separator character keeps value and unit key from running together in the combined text.
    if (t.value && t.unit) value_units.insert(*t.value + '\x1f' + *t.unit);
  }

  std::vector<NumIssue> issues;
  const auto emit = [&](const NumToken& t, std::string kind, std::string subkind,
                        std::string severity, std::string expected, std::string family) {
    issues.push_back({std::string(mid), std::move(kind), std::move(subkind), std::move(severity),
                      t.raw, std::move(expected), "(缺失)", std::move(family), t.start, t.end});
  };
  // Takes one occurrence from a counter; false when none is left.
  const auto take = [](std::unordered_map<std::string, std::size_t>& counts,
                       const std::string& key) {
    auto it = counts.find(key);
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  // Called only once the number itself was found, so a missing number does not also raise a unit
  // warning. Units are not converted: source 5 mm against target 5 cm gives a warning.
  const auto unit_check = [&](const NumToken& t) {
    if (t.value && t.unit && !value_units.count(*t.value + '\x1f' + *t.unit))
      emit(t, "unit", *t.unit, "warning", *t.unit, *t.unit);
  };

  for (const NumToken& t : numcheck_tokenize(source)) {
    if (t.kind == "integer") {
      if (take(key_counts, t.norm)) {
        unit_check(t);
      } else {
        // Short numbers are often spelled out in words, so up to two characters is only a warning:
        // 12 warns, 123 is an error, and so is -12 because the sign counts.
        emit(t, "number", t.kind, base::utf8_count(t.norm) <= 2 ? "warning" : "error", t.norm,
             "");
      }
    } else if (t.kind == "decimal") {
      if (take(norm_counts, t.norm)) unit_check(t);
      else emit(t, "number", t.kind, "error", t.norm, "");
    } else if (t.kind == "version" || t.kind == "time" || t.kind == "alnum") {
      if (!take(norm_counts, t.norm)) emit(t, "number", t.kind, "error", t.norm, "");
    } else if (t.kind == "identifier") {
      if (!take(digit_counts, t.digits)) emit(t, "number", t.kind, "error", t.digits, "");
    } else if (t.kind == "date" || t.kind == "range") {
      // Keys are only looked up, not used up, and an entry whose count has fallen to zero still
      // counts as present. Each missing part gives its own issue: 3-5 against a target holding
      // only 3 reports 5.
      for (const std::string& k : t.keys)
        if (!key_counts.count(k)) emit(t, "number", t.kind, "error", k, "");
    }
  }
  return issues;
}

std::string fold_fullwidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = base::utf8_decode(text, i);
    // Zero means that nothing was folded; the bytes of that character are then copied unchanged,
    // as for full-width letters.
    char folded = 0;
    if (c == 0xFF05) folded = '%';
    else if (c == 0xFF0C) folded = ',';
    else if (c == 0xFF0D) folded = '-';
    else if (c == 0xFF0E) folded = '.';
    else if (c == 0xFF0F) folded = '/';
    else if (c >= 0xFF10 && c <= 0xFF19) folded = static_cast<char>('0' + (c - 0xFF10));
    else if (c == 0xFF1A) folded = ':';
    if (folded) out.push_back(folded);
    else out.append(text.substr(at, i - at));
  }
  return out;
}

// Leading zeros are kept and signs dropped, so 007 stays 007 and -5 gives 5.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string ascii_alnum_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      out.push_back(c);
  return out;
}

// Returns an owned string, so the result does not depend on the lifetime of text.
std::string take_chars(std::string_view text, std::size_t n) {
  return std::string(base::utf8_first_chars(text, n));
}

}  // namespace linvo::engine
