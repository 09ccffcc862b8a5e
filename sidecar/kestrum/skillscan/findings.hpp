#pragma once
// Findings of the deterministic skill-package scanner: the fixed rule table, the finding record
// and the one policy (a CRITICAL finding blocks, everything else is a warning).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrum::skillscan {

// "CRITICAL", "HIGH", "MEDIUM" or "LOW".
using FindingSeverity = std::string;

struct ScanRule {
  std::string_view rule_id;
  std::string_view severity;
  std::string_view message;
  std::string_view remediation;
};

struct SecurityFinding {
  std::string rule_id;
  FindingSeverity severity;
  std::optional<std::string> file;  // package-relative, "/" separators; none for the whole archive
  std::optional<int> line;          // 1-based
  std::string message;
  std::string remediation;
  std::optional<std::string> evidence;
  bool operator==(const SecurityFinding&) const = default;
};

struct ScanResult {
  std::vector<SecurityFinding> findings;
  bool blocked = false;
  std::vector<std::string> scanner_errors;
};

// The rules in their table order.
const std::vector<ScanRule>& rules();
const ScanRule* find_rule(std::string_view rule_id);

// A finding of `rule_id` (which must be a known rule); secret evidence never leaves the scanner.
SecurityFinding make_finding(std::string_view rule_id, std::optional<std::string> file,
                             std::optional<int> line, std::optional<std::string> evidence,
                             std::optional<std::string_view> severity = std::nullopt);

// The last "/" component of a package path.
std::string_view last_component(std::string_view path);

// 1 plus the line breaks before `offset`.
int line_at(std::string_view text, std::size_t offset);

// Keeps the first of findings with the same rule id, file and line.
std::vector<SecurityFinding> dedupe_findings(std::vector<SecurityFinding> findings);
// Dedupes and sets `blocked`.
ScanResult make_scan_result(std::vector<SecurityFinding> findings, std::vector<std::string> errors);
bool is_blocking(const SecurityFinding& f);

// "<rule_id> (<severity>) at <location>: <message> Remediation: <remediation>", joined by "; ".
std::string format_static_findings(const std::vector<SecurityFinding>& findings);

// The plain mapping, keys in declared order.
nlohmann::ordered_json finding_to_json(const SecurityFinding& f);
nlohmann::ordered_json scan_result_to_json(const ScanResult& r);

}  // namespace kestrum::skillscan
