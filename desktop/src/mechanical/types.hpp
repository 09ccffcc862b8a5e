#pragma once
// The argument records read by the mechanical checks.
//
// Terms, forbidden terms, required patterns, consistency settings and style divergences are the
// workbench's shared records (desktop/src/records/); so are the segment records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app {

using SectionMap = std::map<std::string, std::string>;

}  // namespace linvo::app
