#pragma once
// The canonical form of a JSON text: the one byte-exact serialisation over which plan hashes,
// event payload hashes and other stored digests are computed, so it must be identical wherever it
// is produced.
//
// A canonical value is a plain nlohmann::json tree: its eight kinds (null, boolean, signed and
// unsigned 64-bit integers, finite binary64 floats, strings, arrays, objects) are exactly the
// canonical kinds, and its objects keep their keys unique and in ascending byte order. The
// reader below is what fills the unsigned kind only above the signed range, refuses repeated keys
// and never admits a non-finite float.
//
// Written form: no white space; strings escape '"', '\\', \b \t \n \f \r and the other characters
// below U+0020 as \u00xx (lower-case hex), everything else raw UTF-8; floats in their shortest
// round-trip digits, positionally for decimal exponents -5..15 ("0.00001", "1000000000000000.0",
// whole values with ".0"), otherwise as d.ddde+X / d.ddde-X ("1e+16", "1e-6").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {

struct JsonError;

// An agent-side identifier: 16 random bytes as 32 lowercase hex digits. Uniqueness rests on the
// 128 bits and the stores' key constraints; nothing remembers issued ids.
std::string random_hex_id();

// A reader error as an operation's error text: its message, then " at line L column C" when the
// reader knew the position.
std::string json_error_text(const JsonError& e);

using CanonicalValue = nlohmann::json;

// Appends the canonical text of `v` to `out`. A non-finite float is an internal fault (the reader
// never produces one and no caller builds one): the process stops with a message.
void canonical_json_write(const CanonicalValue& v, std::string& out);
std::string canonical_json_string(const CanonicalValue& v);

// Reads JSON text (RFC 8259; at most 127 levels of nesting) into a canonical value. Errors carry
// the reader's message and position: "duplicate JSON key: K", "ambiguous number: non-finite",
// "recursion limit exceeded", "trailing characters", ... each followed by " at line L column C".
Result<CanonicalValue> canonical_json_read(std::string_view json_text);

// A text that is already the canonical writing of its value, told without building the value:
// when this gives a scan, canonical_json_read(text) reads it and canonical_json_string of that
// value is `text` byte for byte. Any other text gives none (white space, keys out of order or
// repeated, another spelling of a string or a number, nesting past the reader's limit, text that
// does not read), and its caller takes the road through the value. It is json_writing_scan
// (base/json_writing_scan.hpp) of the canonical writer.
struct CanonicalMember {
  std::string key;         // as the value holds it, escapes decoded
  std::string_view value;  // the member's value as written, within the scanned text
};
struct CanonicalScan {
  // The text is an object; `members` are its members in their order.
  bool object = false;
  std::vector<CanonicalMember> members;
  // to_json_text (base/json.hpp) writes the value otherwise than `text`: only a float can differ,
  // whose positive exponent the canonical form signs ("1e+16") and that writer does not.
  bool compact_differs = false;
};
std::optional<CanonicalScan> canonical_json_scan(std::string_view text);

// Reads and writes back; "canonicalize: " + the reader's error for text that does not read.
Result<std::string> canonical_json_text(std::string_view json_text);

// The float layout of the canonical form (finite values only).
std::string canonical_float_text(double v);

}  // namespace linvo::base
