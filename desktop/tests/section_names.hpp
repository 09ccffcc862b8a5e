#pragma once
// The stored section names as tests write them into rules, overrides and expected texts.
#include <string>

#include "engine/src/sections.hpp"

namespace linvo::app::testing {

inline const std::string kDescription{engine::kDescriptionSection};
// The description's name with its first letter upper-cased: not a section name, since names are
// compared exactly.
inline const std::string kDescriptionCapitalised =
    std::string(1, static_cast<char>(kDescription[0] - 'a' + 'A')) + kDescription.substr(1);

}  // namespace linvo::app::testing
