#pragma once
// The argument records read by the mechanical checks: terms, forbidden terms, required patterns,
// consistency settings and the segment records are the workbench's shared records.
#include <map>
#include <string>

#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::mechanical {

// From a segment's mid to its patent section (one of the two section names, or any text read).
using SectionMap = std::map<std::string, std::string>;

}  // namespace linvo::app::mechanical
