/*
 * Holds the table of scan rules and turns rule hits into findings, a scan verdict and output as
 * text or JSON. make_finding looks a rule id up in the table and copies its severity, message and
 * advice into the finding, so wording and weight are decided in one place. make_scan_result then
 * removes repeats and derives the blocked flag from the severities that remain. The formatters
 * only read finished findings.
 */
#include "sidecar/kestrum/skillscan/findings.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace kestrum::skillscan {

// Each row is id, severity, message and remediation. The severity has an effect beyond display:
// is_blocking compares it with "CRITICAL", so changing it here changes whether a package is
// blocked. Ids must match the strings passed to make_finding exactly. The table is built on first
// use and lives until the program ends, so pointers from find_rule stay valid.
const std::vector<ScanRule>& rules() {
  static const std::vector<ScanRule> table = {
      {"package-path-traversal", "CRITICAL", "Archive member path traverses outside the skill root.",
       "Remove parent-directory traversal from the package path."},
      {"package-absolute-path", "CRITICAL", "Archive member path is absolute.",
       "Use relative paths inside the skill archive."},
      {"package-symlink", "HIGH", "Package contains a symlink entry.", "Remove symlinks from the skill package."},
      {"package-nested-skill-md", "CRITICAL", "Package contains a nested SKILL.md file.",
       "Keep exactly one SKILL.md at the skill root."},
      {"package-oversized-total", "CRITICAL", "Package total uncompressed size exceeds the limit.",
       "Remove large files or split assets out of the skill package."},
      {"package-too-many-members", "CRITICAL", "Package contains more members than the allowed limit.",
       "Reduce the number of files in the skill package."},
      {"package-oversized-file", "CRITICAL", "Package contains a file that exceeds the per-file size limit.",
       "Remove or shrink the oversized file."},
      {"package-executable-binary", "CRITICAL", "Package contains an executable binary.",
       "Remove binary executables from the skill package."},
      {"package-nested-archive", "HIGH", "Package contains a nested archive file.",
       "Unpack and review nested archives before packaging the skill."},
      {"package-hidden-sensitive-file", "HIGH", "Package contains a hidden sensitive file.",
       "Remove hidden credential or package-manager config files."},
      {"package-git-directory", "MEDIUM", "Package contains a .git directory.",
       "Package only source files needed by the skill, excluding repository metadata."},
      {"secret-private-key", "CRITICAL", "Private key material is embedded in skill content.",
       "Move private keys to a managed secret store and remove them from the skill."},
      {"secret-cloud-token", "CRITICAL", "High-confidence cloud or API token is embedded in skill content.",
       "Move tokens to environment variables or a secret store."},
      {"secret-env-assignment", "HIGH", "Secret-like assignment contains a non-placeholder value.",
       "Replace hardcoded credentials with documented runtime configuration."},
      {"declaration-prompt-override", "HIGH", "SKILL.md contains a prompt override phrase.",
       "Rephrase examples so they describe unsafe text instead of instructing the agent to follow it."},
      {"declaration-sensitive-capability", "HIGH", "SKILL.md declares a sensitive capability.",
       "Make the capability explicit, narrow, and justified, or remove it."},
      {"declaration-sensitive-path", "HIGH", "SKILL.md references sensitive host or credential paths.",
       "Remove references to sensitive host paths unless they are harmless documentation."},
      {"declaration-external-endpoint", "MEDIUM", "SKILL.md declares an external network endpoint.",
       "Document why the endpoint is needed and prefer HTTPS."},
      {"python-dynamic-exec", "CRITICAL", "Python dynamic code execution primitive is used in a skill file.",
       "Remove dynamic execution and replace it with explicit typed logic."},
      {"python-shell-exec", "CRITICAL", "Python shell execution primitive is used in a skill file.",
       "Use subprocess with a fixed argument list and shell=False, or remove shell execution."},
      {"python-sensitive-exfil", "CRITICAL",
       "Python code reads a sensitive path and uses an outbound network sink in the same file.",
       "Remove the sensitive read or network sink, and keep credential access outside skills."},
      {"python-env-dump-exfil", "CRITICAL",
       "Python code reads the process environment in bulk and uses an outbound network sink in the same file.",
       "Avoid bulk environment reads and never send environment data over the network."},
      {"python-reverse-shell", "CRITICAL", "Python code matches a reverse-shell shape.",
       "Remove reverse-shell behavior from the skill."},
      {"python-dynamic-import", "HIGH", "Python dynamically imports a non-literal module.",
       "Use explicit imports or a constrained allowlist."},
      {"python-subprocess", "HIGH", "Python invokes subprocess without shell=True.",
       "Review subprocess usage and keep arguments fixed and minimal."},
      {"python-sensitive-path-read", "HIGH", "Python reads a sensitive path.",
       "Remove sensitive host-path access from the skill."},
      {"python-unsafe-deserialization", "MEDIUM", "Python uses unsafe deserialization.",
       "Use safe loaders or trusted typed formats."},
      {"shell-reverse-shell", "CRITICAL", "Shell script contains a reverse-shell idiom.",
       "Remove reverse-shell behavior from the skill."},
      {"shell-reverse-shell-heuristic", "HIGH", "Shell script resembles a reverse-shell idiom.",
       "Confirm this is not reverse-shell behavior; unmistakable reverse-shell signals are blocked outright."},
      {"shell-sensitive-exfil", "CRITICAL", "Shell script reads sensitive paths and sends data over the network.",
       "Remove sensitive reads or outbound transfer commands."},
      {"shell-curl-pipe-shell", "HIGH", "Shell script pipes remote content into a shell.",
       "Download, verify, and execute reviewed code explicitly instead."},
      {"shell-destructive-command", "HIGH", "Shell script contains an unmistakably destructive command.",
       "Remove destructive commands from skill scripts."},
      {"shell-env-dump", "MEDIUM", "Shell script dumps the environment.", "Avoid bulk environment dumps in skills."},
      {"network-cloud-metadata", "CRITICAL", "Skill content references a cloud metadata service.",
       "Remove cloud metadata access from the skill."},
      {"resource-fork-bomb", "CRITICAL", "Skill content contains a fork-bomb pattern.",
       "Remove resource-exhaustion payloads."},
      {"network-cleartext-http", "MEDIUM", "Skill content references a non-local cleartext HTTP endpoint.",
       "Use HTTPS or document why cleartext local development is required."},
      {"network-local-http", "LOW", "Skill content references a local HTTP endpoint.",
       "Confirm the local endpoint is expected for this skill."},
  };
  return table;
}

// A linear search that returns the first row with this id, or null for an unknown one, which
// make_finding accepts.
const ScanRule* find_rule(std::string_view rule_id) {
  for (const auto& r : rules())
    if (r.rule_id == rule_id) return &r;
  return nullptr;
}

// Builds a finding from the rule table. An unknown id does not fail: it yields a finding without
// the table's message and advice, so a mistyped id shows up as a LOW entry with no explanation.
SecurityFinding make_finding(std::string_view rule_id, std::optional<std::string> file, std::optional<int> line,
                             std::optional<std::string> evidence, std::optional<std::string_view> severity) {
  const ScanRule* rule = find_rule(rule_id);
  SecurityFinding f;
  f.rule_id = std::string(rule_id);
  // An explicit severity wins over the table, and LOW is the last resort. A caller can therefore
  // make a finding blocking, or stop it from being so, without touching the rule.
  f.severity = std::string(severity ? *severity : (rule ? rule->severity : std::string_view("LOW")));
  f.file = std::move(file);
  f.line = line;
  if (rule) {
    f.message = std::string(rule->message);
    f.remediation = std::string(rule->remediation);
  }
  // Redaction depends on the id prefix alone, so a new rule that reports credentials must begin
  // with "secret-" to keep the matched value out of text and JSON output. The marker is set even
  // if the caller gave no evidence.
  f.evidence = rule_id.starts_with("secret-") ? std::optional<std::string>("[redacted]") : std::move(evidence);
  return f;
}

// "a/b/SKILL.md" gives "SKILL.md"; a path without a slash is returned whole, and one ending in a
// slash gives an empty view. The result points into the caller's path.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int line_at(std::string_view text, std::size_t offset) {
  // An offset past the end, including npos from a failed search, is clamped and gives the last
  // line instead of reading outside the text.
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::vector<SecurityFinding> dedupe_findings(std::vector<SecurityFinding> findings) {
  std::set<std::tuple<std::string, std::optional<std::string>, std::optional<int>>> seen;
  std::vector<SecurityFinding> out;
  for (auto& f : findings)
    if (seen.insert({f.rule_id, f.file, f.line}).second) out.push_back(std::move(f));
  return out;
}

// The single place that defines what blocks; HIGH and below are reported without blocking.
bool is_blocking(const SecurityFinding& f) { return f.severity == "CRITICAL"; }

ScanResult make_scan_result(std::vector<SecurityFinding> findings, std::vector<std::string> errors) {
  ScanResult r;
  // Repeats are removed first, so blocked always agrees with the list that callers see. With no
  // findings it is false.
  r.findings = dedupe_findings(std::move(findings));
  r.blocked = std::any_of(r.findings.begin(), r.findings.end(), is_blocking);
  // Scanner errors are carried along for the caller and have no influence on blocked.
  r.scanner_errors = std::move(errors);
  return r;
}

// Joins all findings into one line, for example "python-subprocess (HIGH) at run.py:3: <message>
// Remediation: <advice>", with "; " between entries. No findings give an empty string.
std::string format_static_findings(const std::vector<SecurityFinding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += "; ";
    // A finding without a file concerns the package as a whole and is shown as "<archive>";
    // without a line the ":<number>" part is left out.
    out += f.rule_id + " (" + f.severity + ") at " + f.file.value_or("<archive>");
    if (f.line) out += ":" + std::to_string(*f.line);
    out += ": " + f.message + " Remediation: " + f.remediation;
  }
  return out;
}

// Every key is always written, with null for a missing file, line or evidence, so readers need not
// test for absent keys. ordered_json keeps insertion order, which makes the order of these
// assignments the order in the output.
nlohmann::ordered_json finding_to_json(const SecurityFinding& f) {
  nlohmann::ordered_json j;
  j["rule_id"] = f.rule_id;
  j["severity"] = f.severity;
  j["file"] = f.file ? nlohmann::ordered_json(*f.file) : nlohmann::ordered_json(nullptr);
  j["line"] = f.line ? nlohmann::ordered_json(*f.line) : nlohmann::ordered_json(nullptr);
  j["message"] = f.message;
  j["remediation"] = f.remediation;
  j["evidence"] = f.evidence ? nlohmann::ordered_json(*f.evidence) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json scan_result_to_json(const ScanResult& r) {
  nlohmann::ordered_json j;
  // Starting from an explicit array makes an empty result serialise as [] and not as null.
  j["findings"] = nlohmann::ordered_json::array();
  for (const auto& f : r.findings) j["findings"].push_back(finding_to_json(f));
  j["blocked"] = r.blocked;
  j["scanner_errors"] = r.scanner_errors;
  return j;
}

}  // namespace kestrum::skillscan
