#pragma once
// Writing SDLXLIFF: translations into the target segment markers, confirmation levels and unlocks
// into the segment definitions.
//
// Each operation takes a whole document text and returns a new one, built in one left-to-right
// pass. Everything outside the spans it rewrites is copied byte for byte (declaration, header,
// source side, untouched units, white space, line ends). Keys are compared as texts: mid "05" does
// not select segment "5". All functions are pure and thread-safe.
//
// The plain save applies them to the pristine copy in this order: patch_unlock_segs,
// patch_write_targets, patch_set_seg_conf (patch_plain_save makes the three in one pass).
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/regex.hpp"
#include "base/result.hpp"
#include "engine/src/scan.hpp"

namespace linvo::engine {

// Puts translations into the segment markers of every target element with content
// (find_target_elements: a self-closing <target/> is never written and never makes a write run on
// into the next unit), whatever unit holds it. `trans` is a JSON object from mid to value.
// For each outermost seg marker of a target (scan_seg_mrks) whose mid is a key:
//   - a string S on a paired marker replaces the bytes between its start and end tags (the tags
//     and all their attributes stay; nested markup such as tracked changes goes with the content);
//   - a string S on a self-closing marker replaces the whole tag by
//     <mrk mtype="seg" mid="MID">S</mrk>;
//   - any other JSON value fails the whole call with
//     "translation for mid MID must be a string, got VALUE" (VALUE as compact JSON). The first such
//     marker in processing order decides: targets in document order, markers last to first.
// S is markup (as extraction returns `tgt`) and goes in byte for byte, without escaping. No target
// element and no marker is ever created: a mid without a marker is ignored; a mid with markers in
// several targets is written into each. Lock state is not consulted.
// Other errors: "INVALID_ARGUMENT:trans must be a JSON object"; "INVALID_UTF8:offset N" when the
// text is checked (Utf8::validate) and is not UTF-8; "OUT_OF_MEMORY:..." when the new text does
// not fit in memory.
base::Result<std::string> patch_write_targets(std::string_view text, const nlohmann::json& trans,
                                              base::Utf8 check = base::Utf8::validate);

// The same with translations that are all strings (cannot fail on values).
using TargetMap = std::unordered_map<std::string, std::string>;
base::Result<std::string> patch_write_targets(std::string_view text, const TargetMap& trans,
                                              base::Utf8 check = base::Utf8::validate);

// The plain save's rewrite of a whole document: the text that
//   patch_set_seg_conf(patch_write_targets(patch_unlock_segs(text, unlock), trans), *conf_map)
// gives, byte for byte and with the same errors, found and written in one pass over the text
// into `out`. `conf_map` may be null (no levels) and `unlock` empty. `out` must not hold `text`;
// its storage is reused, so a caller that keeps it from one save to the next does not have a
// new buffer of the document's size mapped and faulted in each time.
base::Result<void> patch_plain_save(std::string_view text, const nlohmann::json& trans,
                                    const nlohmann::json* conf_map, const std::set<std::string>& unlock,
                                    std::string& out, base::Utf8 check = base::Utf8::validate);

// Sets or removes confirmation levels. `conf_map` is a JSON object from mid to value; for every
// `<sdl:seg ...>` / `<sdl:seg .../>` start tag inside an `sdl:seg-defs` element whose first
// id="digits" is a key, whose attributes do not contain locked="true" (locked segments keep their
// level), and whose value is a string without '"' or '<' (which cannot stand in the attribute):
// every conf="..." attribute is removed (with the white space before it), and for a non-empty
// value conf="VALUE" is appended as the last attribute (inserted byte for byte, no escaping).
// Everything else stays. A non-object map or an empty one returns the text
// unchanged. Cannot fail; text that is not UTF-8 (under Utf8::validate) is returned unchanged.
std::string patch_set_seg_conf(std::string_view text, const nlohmann::json& conf_map,
                               base::Utf8 check = base::Utf8::validate);
// The same with a typed map (every value a level; "" removes it).
std::string patch_set_seg_conf(std::string_view text,
                               const std::unordered_map<std::string, std::string>& conf_map,
                               base::Utf8 check = base::Utf8::validate);

// Unlocks segments: for every definition start tag inside an `sdl:seg-defs` element whose
// id="digits" attribute, wherever it stands among the attributes, is in `mids` and whose attributes contain locked="true", the first
// `\s+locked="true"` is removed; other attributes keep their order, a self-closing tag stays
// self-closing. An empty set returns the text unchanged. Cannot fail; text that is not UTF-8
// (under Utf8::validate) is returned unchanged.
std::string patch_unlock_segs(std::string_view text, const std::set<std::string>& mids,
                              base::Utf8 check = base::Utf8::validate);
std::string patch_unlock_segs(std::string_view text, const std::unordered_set<std::string>& mids,
                              base::Utf8 check = base::Utf8::validate);

}  // namespace linvo::engine
