#pragma once
// The first, plain well-formedness reader: the reference whose (ok, offset, reason) the engine's
// fast reader must give on every input.
#include <string_view>

#include "engine/src/well_formed.hpp"

namespace linvo::engine::test_support {

WellFormedResult reference_well_formed(std::string_view text, base::Utf8 check = base::Utf8::validate);

}  // namespace linvo::engine::test_support
