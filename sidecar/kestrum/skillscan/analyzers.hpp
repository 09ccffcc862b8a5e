#pragma once
// Content analysers of the skill scanner: secrets, SKILL.md declarations, Python and shell
// constructs, network and resource abuse, over one UTF-8 text file of a package.
#include <string_view>
#include <vector>

#include "sidecar/kestrum/skillscan/findings.hpp"

namespace kestrum::skillscan {

// The text-file scan: every analyser that applies to the path, in the fixed order.
std::vector<SecurityFinding> scan_text_file(std::string_view rel_path, std::string_view text);

// Each analyser alone (for callers and tests that want one).
std::vector<SecurityFinding> analyze_secrets(std::string_view rel_path, std::string_view text);
std::vector<SecurityFinding> analyze_declarations(std::string_view rel_path, std::string_view text);
std::vector<SecurityFinding> analyze_python(std::string_view rel_path, std::string_view text);
std::vector<SecurityFinding> analyze_shell(std::string_view rel_path, std::string_view text);
std::vector<SecurityFinding> analyze_network(std::string_view rel_path, std::string_view text);

}  // namespace kestrum::skillscan
