#pragma once
// Style references (confirmed segments shown to the model) whose source holds a term while their
// target holds none of the termbase's renderings of it.
#include <string_view>
#include <vector>

#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

std::vector<records::StyleDivergence> batch_term_checks(const std::vector<records::StyleRef>& refs,
                                               const std::vector<records::Term>& terms,
                                               std::string_view sourceLang,
                                               std::string_view targetLang);

}  // namespace linvo::app::mechanical
