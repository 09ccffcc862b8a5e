#pragma once
// YAML documents as JSON values. Reading resolves plain scalars by the YAML 1.1 rules that
// settings files are written for (yes/no/on/off are booleans, "~" and the empty scalar are null,
// 0x.. and 0o.. and 0.. integers, sexagesimal numbers, ".inf"/".nan"; "1e3" without a dot stays
// text); quoted scalars are always text. Language-specific tags are refused. Writing emits block
// YAML with mapping keys sorted by their bytes at every level and every scalar written so that
// this reader (and any YAML 1.1 reader) gives back the same value; non-ASCII text is written as
// UTF-8. Output is deterministic.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace kestrum::config {

// Parses one document. An empty document is null. Errors: the parser's message with its
// line and column.
linvo::base::Result<nlohmann::ordered_json> parse_yaml(std::string_view text);

// Renders a value; the text ends in a line feed.
std::string write_yaml_sorted(const nlohmann::ordered_json& value);

// How a plain (unquoted) scalar resolves under YAML 1.1 (exposed for the writer's quoting). An
// integer has no width: past 64 bits it is the nearest double. Errors: "integer out of range: <text>"
// for one past the range of a double.
linvo::base::Result<nlohmann::ordered_json> resolve_plain_scalar(std::string_view text);

}  // namespace kestrum::config
