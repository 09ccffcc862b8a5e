#pragma once
// Diagnostic lines on standard error: "[target level] text", one write per line so that lines of
// concurrent threads never interleave. These are for the person running the program (a failed
// batch, a cut candidate list); nothing that leaves the program reads them.
#include <string_view>

namespace linvo::base {

void diagnostic(std::string_view target, std::string_view level, std::string_view text);

}  // namespace linvo::base
