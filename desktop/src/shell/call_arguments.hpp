#pragma once
// The arguments of a call as the command table reads them, parsed from the JSON text the page
// sent. A large call's text (a whole document's translations for a save, every segment for a
// check) is read by a parser of our own that builds the same value as the generic one (nlohmann's
// `Json::parse`) several times faster; whatever it does not take (a text it finds malformed or
// cannot be sure of: a leading byte-order mark, nesting deeper than it goes, a number out of the
// ordinary) goes to the generic parser, so that the value and the failures are the generic ones.
#include <functional>
#include <optional>
#include <string_view>

#include "desktop/src/shell/command.hpp"

namespace linvo::app::shell {

// The value Json::parse(text) builds, of the same kinds (unsigned, negative and floating numbers
// apart; a repeated key keeps its last value), or none where that parse fails.
std::optional<Json> parse_json_value(std::string_view text);

// The pieces of one JSON text in their order, as they come: the next one (a view that stays valid
// until the next call), or none once the text has ended.
using NextPiece = std::function<std::optional<std::string_view>()>;

// The value parse_json_value builds of the pieces' join, read as they come, each piece once and
// none of them joined but where a token is cut between two; or none where this parser does not
// take the text (also where the generic one would): then the join is for parse_json_value to read.
// Reads until `next` tells the end, or until the text is found beyond this parser.
std::optional<Json> parse_json_pieces(const NextPiece& next);

// The arguments of a call: a text that is no JSON reads as {}.
Json call_arguments(std::string_view text);

}  // namespace linvo::app::shell
