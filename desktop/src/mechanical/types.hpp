#pragma once
// The argument records read by the mechanical checks.
//
// Terms, forbidden terms, required patterns, consistency settings and style divergences are the
// workbench's shared records (desktop/src/records/); the segment records are the checks' own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app {

struct MechSeg {
  std::string mid;
  std::string src;
  std::string tgt;
};

struct StyleRef {
  std::string mid;
  std::string srcPlain;
  std::string tgtPlain;
};

using SectionMap = std::map<std::string, std::string>;

}  // namespace linvo::app
