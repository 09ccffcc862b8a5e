#pragma once
// The canonical form of a JSON text: what hashes and equality checks of stored JSON compare.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

// Re-reads JSON text and writes it compact with object keys sorted; "canonicalize: " + the
// reader's error for text that does not read.
Result<std::string> canonical_json_text(std::string_view json_text);

}  // namespace linvo::base
