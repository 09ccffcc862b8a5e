#pragma once
// Diagnostic lines on standard error, one write per line so that lines of concurrent threads never
// interleave. These are for the person running the program (a failed batch, a cut candidate list)
// and for the supervision log the desktop keeps of the sidecar's standard error.
#include <string_view>

namespace linvo::base {

// "[target level] text".
void diagnostic(std::string_view target, std::string_view level, std::string_view text);
// `line` as it is, ended by a line feed: for lines whose layout is fixed elsewhere (a peer or a
// test reads them, or a logger formats them).
void diagnostic_line(std::string_view line);

}  // namespace linvo::base
