#pragma once
// The argument records read by the mechanical checks.
#include <map>
#include <string>

#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"
#include "engine/src/stylerefs.hpp"

namespace linvo::app {

// One segment given to `mechanical_check` or `preview_rule`.
struct MechSeg {
  std::string mid;
  std::string src;
  std::string tgt;
};

// A confirmed segment given to a translation job as a style reference.
using StyleRef = engine::StyleRef;

// From a segment's mid to its patent section ("spec", "claims", ...).
using SectionMap = std::map<std::string, std::string>;

}  // namespace linvo::app
