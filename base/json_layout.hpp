#pragma once
// The JSON text layouts of the sidecar's documents and wire bodies, beside the desktop's compact
// and pretty writers (base/json.hpp), which stay as they are. A layout fixes the separators, the
// indentation, the key order, whether non-ASCII text is escaped, and how non-finite numbers are
// written:
//   compact wire form    {"a": 1, "b": [1, 2]}          (", " and ": ")
//   indented documents   two spaces per level, items end in "," and keys are followed by ": "
// Strings escape '"', '\\', \n \r \t \b \f and other characters below U+0020 as \u00xx; with
// `ascii_only` every character above U+007F is written as \uxxxx (lower-case hex, surrogate pairs
// above U+FFFF). Doubles are written in their shortest round-trip form, with ".0" on whole values
// and an exponent ("1e+16", "1.5e-07") below 1e-4 and from 1e16 on; NaN and the infinities are
// written NaN, Infinity and -Infinity when `allow_non_finite`, else the write fails.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {

struct JsonLayout {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  std::optional<int> indent;  // spaces per level; with it, items end in item_separator minus trailing blanks
  bool sort_keys = false;     // by key bytes; else the value's own order
  bool ascii_only = true;
  bool allow_non_finite = true;
};

// The layout of the sidecar's generated documents: sorted keys, indent 2, raw UTF-8.
JsonLayout document_layout();

Result<std::string> write_json_layout(const nlohmann::ordered_json& value, const JsonLayout& layout);
Result<std::string> write_json_layout(const nlohmann::json& value, const JsonLayout& layout);

}  // namespace linvo::base
