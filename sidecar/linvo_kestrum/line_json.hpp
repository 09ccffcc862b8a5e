#pragma once
// The JSON form of every line the sidecar writes for its supervisor and its own diagnostics:
// one object, items separated by ", " and keys from values by ": ", optionally every character
// outside ASCII as a "\u" escape (surrogate pairs beyond the BMP). Keys sorted (`json`) or in
// insertion order (`ordered_json`).
#include <string>

#include <nlohmann/json.hpp>

namespace linvo_kestrum {

std::string line_json(const nlohmann::json& value, bool ascii_only);
std::string line_json(const nlohmann::ordered_json& value, bool ascii_only);

}  // namespace linvo_kestrum
