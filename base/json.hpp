#pragma once
// JSON text core: the reader with the system's exact error texts, and the compact and pretty
// writers. The in-memory value is nlohmann::json (objects ordered by key bytes) or
// nlohmann::ordered_json (document order); this header only forward-declares them.
//
// Reading text
// - One value with optional white space (space, tab, LF, CR) around it; anything else after it is
//   "trailing characters".
// - Arrays and objects nest at most 127 levels: the one opened at level 128 (the outermost is
//   level 1) fails with "recursion limit exceeded".
// - Numbers keep three kinds apart: unsigned integers (0..2^64-1), negative integers
//   (down to -2^63) and doubles. A fraction or an exponent makes a double even when the value is
//   whole ("1.0", "1e3"); an integer beyond both integer ranges becomes a double; a double that
//   overflows is "number out of range". "-0" is the double -0.0. An exponent is counted in 32
//   bits: past that, a non-zero number with a positive exponent is "number out of range" at the
//   exponent digit that overflowed, and every other such number reads as a zero.
// - Every error text ends with " at line L column C". Lines and columns count from 1; the column
//   counts BYTES of UTF-8 from the start of the line (a Chinese character is 3 columns), which is
//   what byte-offset based tooling and the rest of the system (byte offsets everywhere) expect.
//   The position is the byte where the failure was detected: for a bad byte it is that byte's
//   column; for a failure found after a token was consumed (a bad number, an unknown name, a
//   missing field) it is the column of the token's last byte. Right after a consumed line feed
//   the column is 0 of the next line.
//
// Writing text
// - Compact: no white space at all. Pretty: two spaces per level, "key": value, one member or
//   element per line, "{}" and "[]" when empty, no line break after the last bracket.
// - Strings escape '"' and '\\', \b \t \n \f \r, other characters below U+0020 as \u00xx
//   (lower-case hex); everything else (solidus, U+007F, non-ASCII) is written as raw UTF-8.
// - Doubles use the shortest text that reads back to the same value, whole values with ".0";
//   magnitudes from 1e-5 to below 1e16 positionally ("0.00001", "1000000000000000.0"), others
//   with an exponent ("1e16", "1.5e-7"); NaN and infinities are written null.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {

// One reading error. `line` 0 means "no position" (errors while reading a parsed value).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned() const { return line != 0; }
  // message, plus " at line L column C" when positioned.
  std::string text() const;
};

// Success or one JsonError. Cheap on the success path.
class [[nodiscard]] JsonStatus {
 public:
  JsonStatus() = default;
  JsonStatus(JsonError e) : err_(std::make_unique<JsonError>(std::move(e))) {}  // NOLINT
  static JsonStatus fail(std::string message) { return JsonError{std::move(message)}; }
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const JsonError& error() const { return *err_; }
  JsonError& error() { return *err_; }
  std::string text() const { return err_ ? err_->text() : std::string(); }
  Error to_error() const { return Error{text()}; }

 private:
  std::unique_ptr<JsonError> err_;
};

#define LINVO_JSON_TRY(expr)              \
  do {                                    \
    if (auto linvo_st_ = (expr); !linvo_st_.ok()) \
      return linvo_st_;                   \
  } while (0)

// ---- Error texts (without position) ----
std::string json_missing_field(std::string_view key);    // missing field `key`
std::string json_duplicate_field(std::string_view key);  // duplicate field `key`
std::string json_unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_value(std::string_view found, std::string_view expected);
std::string json_invalid_length(std::size_t n, std::string_view expected);
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string json_one_of(std::span<const std::string_view> names);

// ---- "What was found" descriptions ----
std::string found_bool(bool v);            // boolean `true`
std::string found_u64(std::uint64_t v);    // integer `5`
std::string found_i64(std::int64_t v);     // integer `-5`
std::string found_f64(double v);           // floating point `1.0`
std::string found_string(std::string_view s);  // string "a\"b"
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSeq = "sequence";
inline constexpr std::string_view kFoundMap = "map";
std::string describe_found(const nlohmann::json& v);
std::string describe_found(const nlohmann::ordered_json& v);

// ---- Numbers ----
// Writer form: shortest round-trip, ".0" for whole values, exponent outside 1e-5..<1e16.
// Non-finite values give "null".
std::string format_f64(double v);
// Plain positional notation of the shortest digits (no exponent), ".0" for whole values
// (1e21 -> "1000000000000000000000.0", 1e-7 -> "0.0000001"); "NaN", "inf", "-inf" otherwise.
// Error texts use the writer form (found_f64); this one is for non-finite values and displays.
std::string display_f64(double v);

// ---- Writer ----
enum class JsonStyle { compact, pretty };

// Appends `s` as a JSON string literal (quotes included) with the escapes above.
void append_json_string(std::string& out, std::string_view s);

// Appends to `out` the elements of the compact array texts `arrays`, in turn, with the commas
// between them: the inside of the one array that holds them all (a list written in parts).
void append_array_elements(std::string& out, const std::vector<std::string>& arrays);

// A streaming writer. Values written inside an array get their separators automatically; inside
// an object call key() before each value.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}
  JsonStyle style() const { return style_; }

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view v);
  // A value given as finished compact JSON text (written as is, also in pretty style).
  void raw(std::string_view json_text);
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  struct Frame {
    bool is_object;
    bool has_value;
  };
  JsonStyle style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

std::string to_json_text(const nlohmann::json& v, JsonStyle style = JsonStyle::compact);

// A finished compact JSON text carried inside a value. A record written by its own writer keeps
// its members in declaration order this way, also when it sits inside a free value (whose
// objects order their keys): every writer above emits the carried text as it is.
nlohmann::json written_json(std::string compact_text);
// The carried text of a written_json value, or null when `v` is not one.
const std::vector<std::uint8_t>* written_json_bytes(const nlohmann::json& v);
std::string to_json_text(const nlohmann::ordered_json& v, JsonStyle style = JsonStyle::compact);

// ---- Reader ----
// Parses one JSON text into a value. A repeated key keeps its last value (ordered_json: at the
// place of its first occurrence).
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text);
JsonStatus parse_json_into(std::string_view text, nlohmann::json& out);
// The answer parse_json gives for `text` (its error texts, positions and depth limit), without
// building the value: a text from an unknown sender checked at the cost of one string at a time.
JsonStatus check_json(std::string_view text);

// nlohmann's own compact text of a value, with ill-formed UTF-8 in its strings replaced by
// U+FFFD instead of thrown: for replies built from stored rows that may hold any bytes.
std::string dump_replacing_invalid(const nlohmann::json& v);
std::string dump_replacing_invalid(const nlohmann::ordered_json& v);

}  // namespace linvo::base
