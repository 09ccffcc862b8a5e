/*
 * Turns review facts into a report object and renders such a report as Markdown.
 * readiness_from_facts gives the verdict from the finding counts and the completeness data;
 * build_static_report stores it and uses it to decide whether actions are listed. The renderer
 * derives no verdict of its own: it prints what the report holds and adds completeness details
 * when the facts are passed as well. Many absent keys fall back to defaults, so partial facts
 * still yield a report. Assurance is fixed at "static_only".
 */
#include "sidecar/kestrum/skillreview/report.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

namespace kestrum::skillreview {

namespace {

// An absent scope and an empty list both mean "all", so callers need not tell them apart.
std::vector<std::string> effective_scope(const std::optional<std::vector<std::string>>& scope) {
  if (!scope || scope->empty()) return {"all"};
  return *scope;
}

// A missing summary or key counts as zero, which readiness_from_facts cannot tell from a package
// without such findings.
int count_of(const Json& facts, const char* key) {
  if (!facts.contains("summary") || !facts["summary"].contains(key)) return 0;
  return facts["summary"][key].get<int>();
}

// The formatted text is 20 characters plus the terminator, which fits the buffer. gmtime_r fills
// the local struct, so no static buffer is shared between threads.
std::string now_utc_seconds() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An unknown value comes back unchanged, and a locale other than "zh" gets the English text.
// std::less<> lets the map be searched with a string_view without building a string first.
std::string label(std::string_view value, std::string_view locale) {
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> labels = {
      {"blocked", {"Not ready", "不可发布"}},
      {"revise", {"Needs revision", "需修订"}},
      {"publish_candidate", {"Publish candidate", "可作为发布候选"}},
      {"static_only", {"Static review only", "仅静态审查"}},
      {"trigger_checked", {"Trigger checked", "触发已检查"}},
      {"behavior_verified", {"Behavior verified", "行为已验证"}},
      {"regression_verified", {"Regression verified", "回归已验证"}},
  };
  const auto it = labels.find(value);
  if (it == labels.end()) return std::string(value);
  return locale == "zh" ? it->second.second : it->second.first;
}

std::string text_or(const Json& j, const char* key, std::string fallback = "") {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// Strings are added without quotes and other values as JSON text. The separator depends on the
// text built so far, so empty strings at the front leave no separator behind.
std::string join(const Json& list, std::string_view sep) {
  std::string out;
  for (const auto& v : list) {
    if (!out.empty()) out += sep;
    out += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

}  // namespace

// The tests run from worst to mildest, and warnings alone do not lower the verdict. With no
// blockers or errors, three warnings and "skillscan" in not_assessed, the result is "revise" for
// the scope "all" but "publish_candidate" for the scope "structure", because a narrower scope
// ignores what was not assessed.
std::string readiness_from_facts(const Json& facts, const std::optional<std::vector<std::string>>& scope) {
  if (count_of(facts, "blockers") > 0) return "blocked";
  if (count_of(facts, "errors") > 0) return "revise";
  const auto sc = effective_scope(scope);
  const bool all = std::find(sc.begin(), sc.end(), "all") != sc.end();
  if (all && facts.contains("completeness") && !facts["completeness"].value("not_assessed", Json::array()).empty())
    return "revise";
  return "publish_candidate";
}

// Without completed_at the current time is stamped in; passing it makes the report depend on the
// arguments alone.
Json build_static_report(const Json& facts, const std::optional<std::vector<std::string>>& scope_in,
                         std::string_view reviewer_model, const std::optional<std::string>& completed_at) {
  const auto scope = effective_scope(scope_in);
  Json issues = Json::array();
  int i = 0;
  const Json findings = facts.value("findings", Json::array());
  for (const auto& f : findings) {
    // Counted before the filter, so an id keeps the finding's position in the facts. If the first
    // finding is skipped and the second is a warning, the issue's id starts with
    // "deterministic.2.".
    ++i;
    const std::string sev = text_or(f, "severity");
    if (sev != "blocker" && sev != "error" && sev != "warning") continue;
    Json issue;
    issue["id"] = "deterministic." + std::to_string(i) + "." + text_or(f, "rule_id");
    // Renames the severities: "error" becomes "major" and "warning" becomes "minor". The filter
    // above guarantees that nothing else reaches the last branch.
    issue["severity"] = sev == "blocker" ? "blocker" : sev == "error" ? "major" : "minor";
    issue["confidence"] = "high";
    issue["path"] = f.value("path", Json(nullptr));
    issue["line"] = f.value("line", Json(nullptr));
    issue["problem"] = text_or(f, "message");
    issue["impact"] = "Deterministic review finding affects package readiness or maintainability.";
    issue["remediation"] = text_or(f, "remediation");
    issue["suggested_replacement"] = nullptr;
    issues.push_back(std::move(issue));
  }
  // Taken from the facts' summary and not recounted from the issues, so the two agree only if the
  // summary was made from the same findings.
  const int b = count_of(facts, "blockers"), e = count_of(facts, "errors"), w = count_of(facts, "warnings");
  const int cases = facts.contains("evals") ? facts["evals"].value("case_count", 0) : 0;
  Json dimensions = Json::array();
  dimensions.push_back(Json{{"id", "structure"},
                            {"status", b > 0 ? "blocker" : (e > 0 || w > 0) ? "concern" : "pass"},
                            {"summary", std::to_string(b) + " blocker(s), " + std::to_string(e) + " error(s), " +
                                            std::to_string(w) + " warning(s)"}});
  // A single eval case is enough for "pass"; whether the manifests were valid is not considered
  // here.
  dimensions.push_back(Json{{"id", "evidence_quality"},
                            {"status", cases == 0 ? "concern" : "pass"},
                            {"summary", std::to_string(cases) + " eval case(s) detected"}});
  const bool truncated = facts.contains("completeness") && facts["completeness"].value("truncated", false);
  Json limitations = Json::array();
  if (truncated) limitations.push_back("Package content was truncated; omitted content was not assessed.");
  for (const auto& r : facts.value("reader_errors", Json::array()))
    limitations.push_back("Reader error " + text_or(r, "code") + ": " + text_or(r, "message"));
  for (const auto& a : facts.value("analyzer_errors", Json::array()))
    limitations.push_back("Analyzer error " + text_or(a, "code") + ": " + text_or(a, "message"));
  const std::string readiness = readiness_from_facts(facts, scope);
  Json actions = Json::array();
  // Lists at most the first five findings in the order of the facts, including those whose
  // severity kept them out of the issues. A publish candidate gets no actions even when it has
  // warnings.
  if (readiness != "publish_candidate")
    for (std::size_t k = 0; k < findings.size() && k < 5; ++k)
      actions.push_back(text_or(findings[k], "rule_id") + ": " + text_or(findings[k], "remediation"));
  const Json subject = facts.value("subject", Json::object());
  Json report;
  report["schema_version"] = REPORT_SCHEMA_VERSION;
  report["subject"] = Json{{"display_ref", subject.value("display_ref", Json(nullptr))},
                           {"package_digest", subject.value("package_digest", Json(nullptr))}};
  report["review"] = Json{{"scope", scope},
                          {"profile", text_or(facts, "profile", "kestrum")},
                          {"facts_schema_version", facts.value("schema_version", Json(nullptr))},
                          {"reviewer_model", reviewer_model},
                          {"completed_at", completed_at ? *completed_at : now_utc_seconds()}};
  report["readiness"] = readiness;
  report["assurance"] = "static_only";
  report["dimensions"] = std::move(dimensions);
  report["issues"] = std::move(issues);
  // facts_complete reflects truncation only. A failed scanner shows up under the limitations
  // instead, through the analyzer errors.
  report["evidence"] = Json{{"facts_complete", !truncated}, {"runtime_runs", Json::array()}, {"baseline", nullptr},
                            {"retained_artifacts", Json::array()}, {"limitations", std::move(limitations)}};
  report["recommended_actions"] = std::move(actions);
  return report;
}

// `facts` may be null, in which case the truncation and not-assessed lines are left out. With "zh"
// the headings and the status labels are translated, while field names such as "Readiness" stay in
// English.
std::string render_report_markdown(const Json& report, const Json* facts, std::string_view locale) {
  const bool zh = locale == "zh";
  std::vector<std::string> lines;
  const Json subject = report.value("subject", Json::object());
  const Json review = report.value("review", Json::object());
  // Strings lose their JSON quotes, null prints as "None" and other values print as JSON.
  auto shown = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string("None") : v.dump(); };
  lines.push_back(zh ? "# 技能审查报告" : "# Skill Review Report");
  lines.push_back("");
  lines.push_back(zh ? "## 摘要" : "## Executive Summary");
  lines.push_back("- Subject: " + shown(subject.value("display_ref", Json(nullptr))));
  lines.push_back("- Digest: " + shown(subject.value("package_digest", Json(nullptr))));
  const std::string readiness = text_or(report, "readiness"), assurance = text_or(report, "assurance");
  lines.push_back("- Readiness: " + readiness + " (" + label(readiness, locale) + ")");
  lines.push_back("- Assurance: " + assurance + " (" + label(assurance, locale) + ")");
  lines.push_back("");
  lines.push_back(zh ? "## 范围与完整性" : "## Scope and Completeness");
  lines.push_back("- Scope: " + join(review.value("scope", Json::array()), ", "));
  lines.push_back("- Profile: " + text_or(review, "profile", "kestrum"));
  if (facts) {
    const Json c = facts->value("completeness", Json::object());
    lines.push_back("- Truncated: " + py_bool(c.value("truncated", false)));
    const Json na = c.value("not_assessed", Json::array());
    lines.push_back("- Not assessed: " + (na.empty() ? std::string("(none)") : join(na, ", ")));
  }
  lines.push_back("");
  lines.push_back(zh ? "## 问题" : "## Findings");
  const Json issues = report.value("issues", Json::array());
  if (issues.empty()) lines.push_back("- No deterministic or semantic issues were reported.");
  for (const auto& is : issues) {
    std::string loc = is.contains("path") && is["path"].is_string() ? is["path"].get<std::string>() : "<package>";
    if (is.contains("line") && is["line"].is_number_integer()) loc += ":" + std::to_string(is["line"].get<long long>());
    lines.push_back("- " + text_or(is, "severity") + " " + text_or(is, "id") + " at " + loc + ": " + text_or(is, "problem"));
  }
  lines.push_back("");
  lines.push_back(zh ? "## 维度审查" : "## Dimension Review");
  for (const auto& d : report.value("dimensions", Json::array()))
    lines.push_back("- " + text_or(d, "id") + ": " + text_or(d, "status") + " - " + text_or(d, "summary"));
  lines.push_back("");
  lines.push_back(zh ? "## 证据" : "## Evidence");
  const Json ev = report.value("evidence", Json::object());
  lines.push_back("- Facts complete: " + py_bool(ev.value("facts_complete", false)));
  for (const auto& l : ev.value("limitations", Json::array())) lines.push_back("- Limitation: " + shown(l));
  lines.push_back("");
  lines.push_back(zh ? "## 建议动作" : "## Recommended Actions");
  const Json actions = report.value("recommended_actions", Json::array());
  if (actions.empty()) lines.push_back("- No required action within the assessed scope.");
  for (const auto& a : actions) lines.push_back("- " + shown(a));
  std::string out;
  // The newline goes between lines and not after them, so the empty entries pushed above turn into
  // the blank lines around headings.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += "\n";
    out += lines[k];
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == '\r')) out.pop_back();
  // Trailing whitespace has been stripped by now, so the text ends in exactly one newline whatever
  // the last section held.
  return out + "\n";
}

}  // namespace kestrum::skillreview
