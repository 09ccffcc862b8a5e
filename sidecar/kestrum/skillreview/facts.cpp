/*
 * Turns a package snapshot, a JSON list of files with their kind, content, size and hash, into one
 * facts object. analyze_skill_package drives the work: it checks SKILL.md, walks the file list for
 * misplaced or sensitive entries, builds the resource graph, reads the eval manifests and runs the
 * scanner over a temporary copy of the text files. The passes feed one findings array, which is
 * sorted before it is summarised and stored. A scanner failure is recorded in the facts and the
 * analysis goes on, whereas a path that cannot be normalised for the digest fails the whole call.
 */
#include "sidecar/kestrum/skillreview/facts.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/skills/skill.hpp"
#include "sidecar/kestrum/skillscan/scan.hpp"

namespace kestrum::skillreview {

using linvo::base::Error;
using linvo::base::Regex;
using linvo::base::Result;
namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both read as an empty string. contains() has to come
// first, because operator[] on a const object with an absent key is undefined behaviour in
// nlohmann::json.
std::string str_of(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Callers rely on this check to read f["content"] as a string without testing it again.
bool is_text_entry(const Json& f) { return str_of(f, "kind") == "text" && f.contains("content") && f["content"].is_string(); }

// Stamps the finding with the source "review-core". The argument order differs from
// make_review_finding: there the line comes before the message, here it is an optional argument
// near the end.
Json core(std::string_view rule, std::string_view severity, std::optional<std::string> path, std::string_view message,
          std::string_view remediation, Json evidence = nullptr, std::optional<int> line = std::nullopt,
          std::string_view profile = "kestrum") {
  return make_review_finding(rule, severity, std::move(path), line, message, remediation, std::move(evidence),
                             "review-core", profile);
}

// Appends to `findings` and sets `declared` when the frontmatter has a non-empty name. Unreadable
// frontmatter ends the check after one blocker, since everything below needs the parsed metadata.
// The other problems do not stop it, so one pass can report several of them.
void analyze_skill_md(const std::string& text, std::string_view profile, Json& findings,
                      std::optional<std::string>& declared) {
  const auto split = skills::split_skill_markdown(text);
  const std::string rem_fm = "Use YAML frontmatter bounded by --- fences with name and description fields.";
  if (!split.parts) {
    findings.push_back(core("structure.invalid-frontmatter", "blocker", "SKILL.md",
                            split.message.empty() ? "Invalid frontmatter format." : split.message, rem_fm));
    return;
  }
  const Json& md = split.parts->metadata;
  std::vector<std::string> unknown;
  for (const auto& [k, v] : md.items()) {
    const auto& allowed = skills::ALLOWED_FRONTMATTER_PROPERTIES;
    if (std::find(std::begin(allowed), std::end(allowed), k) == std::end(allowed)) unknown.push_back(k);
  }
  // Sorting keeps the message and the evidence independent of the order in which the metadata is
  // iterated.
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& k : unknown) joined += (joined.empty() ? "" : ", ") + k;
    findings.push_back(core("structure.unknown-frontmatter-field", "warning", "SKILL.md",
                            "Unknown frontmatter field(s): " + joined,
                            "Remove unsupported fields or add them to the shared Kestrum frontmatter schema.", unknown));
  }
  // A name that is not a string is treated like a missing one.
  const std::string name = md.contains("name") && md["name"].is_string() ? skills::trim_text(md["name"].get<std::string>()) : "";
  if (name.empty()) {
    findings.push_back(core("structure.missing-name", "blocker", "SKILL.md", "Frontmatter is missing a non-empty name.",
                            "Add a hyphen-case skill name."));
  } else {
    // Set before the pattern is checked, so the facts still show a name that is reported as
    // invalid.
    declared = name;
    // The anchors make the pattern cover the whole name: "pdf-tools-2" passes, while "-pdf",
    // "pdf--tools" and "PDF" fail.
    static const Regex& re = Regex::fixed(R"(\A[a-z0-9]+(?:-[a-z0-9]+)*\z)");
    if (!re.is_match(name) || linvo::base::utf8_count(name) > 64)
      findings.push_back(core("structure.invalid-name", "error", "SKILL.md",
                              "Skill name must be hyphen-case using lowercase letters, digits, and hyphens.",
                              "Rename the skill using lowercase hyphen-case.", name));
  }
  const std::string desc =
      md.contains("description") && md["description"].is_string() ? skills::trim_text(md["description"].get<std::string>()) : "";
  // An empty description gets the blocker alone. The limit is inclusive: 1024 characters pass and
  // 1025 are reported.
  if (desc.empty())
    findings.push_back(core("structure.missing-description", "blocker", "SKILL.md",
                            "Frontmatter is missing a non-empty description.",
                            "Add a concise description that states what the skill does and when to invoke it."));
  else if (linvo::base::utf8_count(desc) > 1024)
    findings.push_back(core("structure.description-too-long", "error", "SKILL.md",
                            "Description exceeds Kestrum's 1024 character limit.",
                            "Shorten the description and move detailed guidance into the body."));
  if (skills::trim_text(split.parts->body).empty())
    findings.push_back(core("structure.empty-body", "error", "SKILL.md", "SKILL.md has no instruction body after frontmatter.",
                            "Add executable workflow instructions after the frontmatter."));
  const auto value_text = [](std::string_view e) { return error_message(e); };
  // An absent key is handed over as JSON null, so the parser decides what absence means. Only its
  // error is used here; the parsed list is dropped.
  if (auto tools = skills::parse_allowed_tools(md.contains("allowed-tools") ? md["allowed-tools"] : Json(), "SKILL.md"); !tools)
    findings.push_back(core("structure.invalid-allowed-tools", "error", "SKILL.md", value_text(tools.error()),
                            "Declare allowed-tools as a YAML list of non-empty strings."));
  if (auto s = skills::parse_required_secrets(md.contains("required-secrets") ? md["required-secrets"] : Json(), "SKILL.md"); !s)
    findings.push_back(core("structure.invalid-required-secrets", "error", "SKILL.md", value_text(s.error()),
                            "Declare required-secrets as a YAML list."));
  if (md.contains("secrets-autonomous") && !md["secrets-autonomous"].is_boolean())
    findings.push_back(core("structure.invalid-secrets-autonomous", "error", "SKILL.md", "secrets-autonomous must be a boolean.",
                            "Use true or false for secrets-autonomous."));
  // These warnings come on top of the general checks. A 300-character description gets only the
  // warning below, while one of 1100 characters gets both the length error above and this warning.
  if (profile == "agentskills") {
    if (linvo::base::utf8_count(desc) > 200)
      findings.push_back(core("agentskills.description-length", "warning", "SKILL.md",
                              "Description is longer than the Agent Skills recommended display length.",
                              "Keep the description concise and move detail into the body.", nullptr, std::nullopt, "agentskills"));
    if (declared && linvo::base::utf8_count(*declared) > 64)
      findings.push_back(core("agentskills.name-length", "warning", "SKILL.md",
                              "Skill name is longer than the portability profile recommends.",
                              "Use a shorter package name for cross-client portability.", nullptr, std::nullopt, "agentskills"));
  }
}

// Tells URI-like references from package paths. "mailto:x" matches, but "a/b:c" does not, because
// a slash cannot appear before the colon.
bool has_scheme(std::string_view s) {
  static const Regex& re = Regex::fixed(R"(\A[A-Za-z][A-Za-z0-9+.-]*:)");
  return re.is_match(s);
}

// Owns a scratch directory and removes it with its contents on destruction, on early returns as
// well. mkdtemp rewrites the X characters in place, which is why it needs a mutable string. On
// failure `path` stays empty, which callers must check, and the destructor then removes nothing.
// Do not copy an instance, since both copies would delete the same directory.
struct TempTree {
  fs::path path;
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "skill-review-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps a file-system error from throwing out of the destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Runs the scanner over the text entries; a failure is the returned error text.
Result<Json> skillscan_findings(const Json& snapshot) {
  Json out = Json::array();
  // The pointers refer into `snapshot`, which avoids copying file contents and holds as long as
  // the snapshot is left unchanged.
  std::vector<const Json*> texts;
  for (const auto& f : snapshot["files"])
    if (is_text_entry(f) && !skills::is_eval_fixture_path(str_of(f, "path"))) texts.push_back(&f);
  // With nothing to scan, no directory is created and the result is an empty array, not an error.
  if (texts.empty()) return out;
  TempTree tmp;
  if (tmp.path.empty()) return Error("OSError:cannot create a temporary directory");
  for (const Json* f : texts) {
    // One path that cannot be normalised ends the scan with its error. The normalised form, not
    // the raw one, is joined to the scratch directory.
    auto rel = normalize_relative_path(str_of(*f, "path"));
    if (!rel) return std::move(rel).take_error();
    const fs::path target = tmp.path / *rel;
    // This error code is not examined: if the directory is missing, opening the file fails and the
    // flush check below reports it.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Scratch copies for the scanner only: no durability needed.
    std::ofstream out(target, std::ios::binary);
    // Inside this loop `out` is the file stream, hiding the findings array of the same name.
    out << (*f)["content"].get<std::string>();
    // Flushing here brings buffered write errors to light. The stream closes at the end of each
    // iteration, so the files are complete when the scanner reads them.
    if (!out.flush()) return Error("OSError:cannot write " + *rel);
  }
  auto scanned = skillscan::scan_skill_dir(tmp.path);
  if (!scanned) return Error("StaticScannerError:" + scanned.error());
  for (const auto& s : scanned->findings) {
    Json f = make_review_finding(s.rule_id, review_severity_of(s.severity), s.file, s.line, s.message, s.remediation,
                                 s.evidence ? Json(*s.evidence) : Json(nullptr), "skillscan", "kestrum");
    // The scanner's own severity is kept beside the mapped one, so the mapping loses no
    // information.
    f["skillscan_severity"] = s.severity;
    out.push_back(std::move(f));
  }
  // Errors that the scanner lists in a successful result become warnings without a path. Only a
  // failed scan makes this function return an error.
  for (const auto& e : scanned->scanner_errors)
    out.push_back(core("skillscan.scanner-error", "warning", std::nullopt, "SkillScan reported an analyzer error.",
                       "Inspect the referenced file and rerun the review.", e));
  return out;
}

}  // namespace

// Hashes one record per file, made of kind, path, size and the stored sha256, so file contents are
// not read here. The records are sorted before hashing, which makes the order of files in the
// snapshot irrelevant. One path that cannot be normalised fails the whole digest.
Result<std::string> compute_package_digest(const Json& snapshot) {
  std::vector<std::string> records;
  for (const auto& f : snapshot["files"]) {
    auto path = normalize_relative_path(str_of(f, "path"));
    if (!path) return std::move(path).take_error();
    const std::string kind = f.contains("kind") && f["kind"].is_string() ? f["kind"].get<std::string>() : "unknown";
    // Only a number stored as unsigned is used. A missing size, or one stored as a signed integer,
    // enters the record as "0", so whoever builds the snapshot must keep the type stable.
    const std::string size = f.contains("size") && f["size"].is_number_unsigned() ? std::to_string(f["size"].get<std::uint64_t>()) : "0";
    std::string rec = kind;
    // The separator is appended as a char; the string literal "\0" would append nothing, because
    // it reads as empty.
    rec += '\0';
    rec += *path;
    rec += '\0';
    rec += size;
    rec += '\0';
    rec += str_of(f, "sha256");
    records.push_back(std::move(rec));
  }
  std::sort(records.begin(), records.end());
  std::string feed;
  for (const auto& r : records) {
    const std::uint64_t n = r.size();
    // Writes the record length as eight bytes, highest first, whatever the host byte order. A
    // length of 300 becomes six zero bytes followed by 01 and 2c. The prefix fixes where a record
    // ends, so two different lists of records cannot run together into the same feed.
    for (int i = 7; i >= 0; --i) feed.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    feed += r;
  }
  return "sha256:" + linvo::base::sha256_hex(feed);
}

// Returns the totals and the findings for .json files at any depth under evals/. With no manifest
// at all, "schema" and "valid" stay null, which differs from a false "valid". A manifest that is
// not text or does not parse sets "valid" to false, adds a finding and gets no entry under
// "manifests".
std::pair<Json, Json> analyze_eval_manifests(const Json& snapshot) {
  Json findings = Json::array();
  std::vector<const Json*> manifests;
  for (const auto& f : snapshot["files"]) {
    const std::string p = str_of(f, "path");
    if (p.starts_with("evals/") && p.ends_with(".json")) manifests.push_back(&f);
  }
  // Sorting by path fixes the order of both the findings and the "manifests" entries.
  std::sort(manifests.begin(), manifests.end(), [](const Json* a, const Json* b) { return str_of(*a, "path") < str_of(*b, "path"); });
  Json agg{{"schema", nullptr}, {"valid", nullptr}, {"case_count", 0}, {"positive_trigger_cases", 0},
           {"negative_trigger_cases", 0}, {"manifests", Json::array()}};
  if (manifests.empty()) return {agg, findings};
  bool valid = true;
  std::set<std::string> schemas;
  int cases = 0, pos = 0, neg = 0;
  for (const Json* m : manifests) {
    const std::string path = str_of(*m, "path");
    if (!is_text_entry(*m)) {
      findings.push_back(core("eval.binary-manifest", "warning", path, "Eval manifest is not UTF-8 JSON text.", "Store eval manifests as UTF-8 JSON."));
      valid = false;
      continue;
    }
    const std::string text = (*m)["content"].get<std::string>();
    nlohmann::json v;
    try {
      v = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(e.byte > 0 ? e.byte - 1 : 0, text.size())), '\n'));
      findings.push_back(core("eval.invalid-json", "warning", path, "Eval manifest is not valid JSON.",
                              "Fix the JSON syntax or remove the manifest.", e.what(), line));
      valid = false;
      continue;
    }
    // The shape of the document decides the label, and the first match wins: an object with a
    // string schema_version is "versioned" even if it also has "evals". Without a usable list the
    // counts stay zero, yet the manifest is still recorded as valid, because only reading and
    // parsing are judged. `list` points into `v` and must not outlive it.
    std::string schema = "unknown";
    const nlohmann::json* list = nullptr;
    if (v.is_object() && v.contains("schema_version") && v["schema_version"].is_string()) {
      schema = "versioned";
      if (v.contains("cases") && v["cases"].is_array()) list = &v["cases"];
    } else if (v.is_object() && v.contains("evals") && v["evals"].is_array()) {
      schema = "skill-creator-evals";
      list = &v["evals"];
    } else if (v.is_array()) {
      schema = "trigger-eval-list";
      list = &v;
    }
    // Cases without a boolean should_trigger are counted in `c` alone, so p + n can be less than
    // c. A list with one true, one false and one item lacking the key gives c = 3, p = 1 and n =
    // 1.
    int c = 0, p = 0, n = 0;
    if (list)
      for (const auto& item : *list) {
        ++c;
        if (item.is_object() && item.contains("should_trigger") && item["should_trigger"].is_boolean())
          (item["should_trigger"].get<bool>() ? p : n)++;
      }
    schemas.insert(schema);
    cases += c;
    pos += p;
    neg += n;
    agg["manifests"].push_back(Json{{"schema", schema}, {"valid", true}, {"case_count", c}, {"positive_trigger_cases", p},
                                    {"negative_trigger_cases", n}, {"path", path}});
  }
  // Null means that no manifest could be parsed. One "versioned" file beside one
  // "trigger-eval-list" file gives "mixed".
  agg["schema"] = schemas.empty() ? Json(nullptr) : schemas.size() == 1 ? Json(*schemas.begin()) : Json("mixed");
  agg["valid"] = valid;
  agg["case_count"] = cases;
  agg["positive_trigger_cases"] = pos;
  agg["negative_trigger_cases"] = neg;
  return {agg, findings};
}

// Collects references from the text files, resolves them against the directory of the file that
// holds them, and sorts them into edges, missing targets and escaping ones. Resolved targets are
// compared with the snapshot's paths as they stand, so those must already be in normalised form.
std::pair<Json, Json> build_resource_graph(const Json& snapshot) {
  std::set<std::string> paths;
  Json nodes = Json::array();
  std::vector<std::pair<std::string, std::string>> node_list;
  for (const auto& f : snapshot["files"]) {
    paths.insert(str_of(f, "path"));
    node_list.emplace_back(str_of(f, "path"), f.contains("kind") && f["kind"].is_string() ? f["kind"].get<std::string>() : "unknown");
  }
  std::sort(node_list.begin(), node_list.end());
  for (const auto& [p, k] : node_list) nodes.push_back(Json{{"path", p}, {"kind", k}});
  // Group 1 stops at whitespace or the closing parenthesis, so a quoted title is left out:
  // [a](b.md "T") yields b.md. Images match as well.
  static const Regex& link_re = Regex::fixed(R"re(!?\[[^\]]*\]\(([^)\s]+)(?:\s+"[^"]*")?\))re");
  static const Regex& code_re = Regex::fixed(R"(`([^`\n]+)`)");
  // The lookbehind stops a match from starting inside a longer path, so docs/references/x.md is
  // not taken for references/x.md.
  static const Regex& bare_re = Regex::fixed(R"((?<![\w./-])(?:references|scripts|templates|assets|evals)/[A-Za-z0-9._~/%+-]+)");
  // Sets drop duplicates and fix the output order. A link to references/a.md in SKILL.md is found
  // by both the link and the bare pattern, yet leaves one edge.
  std::set<std::pair<std::string, std::string>> edges, missing, escaping;
  for (const auto& f : snapshot["files"]) {
    const std::string src = str_of(f, "path");
    if (!is_text_entry(f) || skills::is_eval_fixture_path(src)) continue;
    const std::string text = f["content"].get<std::string>();
    std::vector<std::string> refs;
    for (const auto& m : link_re.find_all(text)) {
      std::string t(*m.group(text, 1));
      // "guide.md#setup" becomes "guide.md", while a pure in-page link such as "#setup" becomes
      // empty and is dropped.
      if (auto h = t.find('#'); h != std::string::npos) t = t.substr(0, h);
      if (!t.empty()) refs.push_back(t);
    }
    for (const auto& m : code_re.find_all(text)) {
      const std::string t = skills::trim_text(*m.group(text, 1));
      // Requiring a slash keeps inline code such as `ls` from being reported as a missing file.
      if (t.find('/') != std::string::npos) refs.push_back(t);
    }
    for (const auto& m : bare_re.find_all(text)) refs.emplace_back(m.str(text));
    // Keeps the trailing slash, so it can be put straight in front of a reference: "a.md" named in
    // references/guide.md is looked up as references/a.md. For a file at the root it is empty.
    const std::string dir = src.find('/') == std::string::npos ? "" : src.substr(0, src.rfind('/') + 1);
    for (const auto& raw : refs) {
      std::string r = skills::trim_text(raw);
      // The size test keeps a lone quote character from counting as a matching pair.
      if (r.size() >= 2 && ((r.front() == '"' && r.back() == '"') || (r.front() == '\'' && r.back() == '\'')))
        r = r.substr(1, r.size() - 2);
      if (r.empty() || r.starts_with("#") || has_scheme(r)) continue;
      if (r.starts_with("/")) {
        escaping.insert({src, raw});
        continue;
      }
      // Catches a URL that does not open the reference, as in a code span holding a command
      // followed by a URL; has_scheme looks only at the start.
      if (r.find("://") != std::string::npos) continue;
      auto resolved = normalize_relative_path(dir + r);
      // A path that cannot be normalised is a finding here and not an error, because it comes from
      // document text and not from the file list.
      if (!resolved) {
        escaping.insert({src, raw});
        continue;
      }
      if (paths.count(*resolved)) edges.insert({src, *resolved});
      else missing.insert({src, *resolved});
    }
  }
  // A file counts as referenced once a scanned text file has an edge to it; no walk from SKILL.md
  // is made.
  std::set<std::string> targets;
  for (const auto& e : edges) targets.insert(e.second);
  Json orphans = Json::array();
  for (const auto& p : paths) {
    const std::string first = p.substr(0, p.find('/'));
    // Files at the package root are never orphans, and neither are those outside the five resource
    // folders tested next.
    if (p.find('/') == std::string::npos) continue;
    if (first != "evals" && first != "assets" && first != "scripts" && first != "templates" && first != "references") continue;
    // The two named eval manifests and the eval fixtures are exempt even when nothing refers to
    // them.
    if (targets.count(p) || p == "evals/evals.json" || p == "evals/trigger_eval_set.json" || skills::is_eval_fixture_path(p)) continue;
    orphans.push_back(p);
  }
  Json edge_json = Json::array();
  for (const auto& [s, t] : edges) edge_json.push_back(Json{{"source", s}, {"target", t}});
  Json findings = Json::array();
  for (const auto& [s, t] : missing)
    findings.push_back(core("resource.missing", "warning", s, "Referenced resource does not exist: " + t,
                            "Add the referenced file, correct the path, or remove the stale reference.", t));
  for (const auto& [s, r] : escaping)
    findings.push_back(core("resource.escaping-link", "warning", s, "Reference escapes the package boundary: " + r,
                            "Keep skill references package-relative and inside the skill directory.", r));
  for (const auto& o : orphans)
    findings.push_back(core("resource.unreferenced", "warning", o.get<std::string>(),
                            "Resource is not reachable from SKILL.md or another referenced resource.",
                            "Reference the file with read-when guidance or remove it from the package."));
  return {Json{{"nodes", nodes}, {"edges", edge_json}, {"orphans", orphans}}, findings};
}

// Expects "files", "reader_errors" and "subject" with its display_ref, source and category to be
// present: they are read with operator[] on a const object, which does not tolerate absent keys. A
// missing or unreadable SKILL.md is a finding, and the remaining passes still run.
Result<Json> analyze_skill_package(const Json& snapshot, std::string_view profile) {
  Json findings = Json::array();
  const Json& files = snapshot["files"];
  const Json* root_md = nullptr;
  for (const auto& f : files)
    if (str_of(f, "path") == "SKILL.md") root_md = &f;
  std::optional<std::string> declared;
  if (!root_md)
    findings.push_back(core("structure.missing-skill-md", "blocker", std::nullopt, "Package root does not contain SKILL.md.",
                            "Add exactly one SKILL.md at the package root."));
  else if (!is_text_entry(*root_md))
    findings.push_back(core("structure.skill-md-not-text", "blocker", "SKILL.md", "Root SKILL.md is not readable UTF-8 text.",
                            "Store SKILL.md as UTF-8 Markdown with YAML frontmatter."));
  else
    analyze_skill_md((*root_md)["content"].get<std::string>(), profile, findings, declared);
  std::vector<std::string> nested;
  for (const auto& f : files) {
    const std::string p = str_of(f, "path");
    // Copies of SKILL.md that belong to eval fixtures are allowed; every other one below the root
    // is a blocker.
    if (p != "SKILL.md" && skillscan::last_component(p) == "SKILL.md" && !skills::is_eval_fixture_skill_md(p)) nested.push_back(p);
  }
  std::sort(nested.begin(), nested.end());
  for (const auto& p : nested)
    findings.push_back(core("structure.nested-skill-md", "blocker", p, "Nested SKILL.md files are not allowed in a single skill package.",
                            "Keep exactly one SKILL.md at the package root."));
  for (const auto& f : files) {
    const std::string p = str_of(f, "path");
    if (str_of(f, "kind") == "symlink")
      findings.push_back(core("package.symlink", "warning", p, "Package contains a symlink entry.",
                              "Replace symlinks with ordinary files inside the skill package.", str_of(f, "target")));
    if (skillscan::is_archive_name(p))
      findings.push_back(core("package.nested-archive", "warning", p, "Package contains a nested archive.",
                              "Unpack and review nested archives before packaging the skill."));
    // Matches whole path components: ".env", "a/.env" and "a/.env/b" are caught, but ".env.local"
    // and "my.env" are not. The flag limits the result to one finding per file.
    bool hidden = false;
    for (std::string_view c : {".env", ".netrc", ".npmrc", ".pypirc"}) {
      const std::string s(c);
      if (p == s || p.starts_with(s + "/") || p.ends_with("/" + s) || p.find("/" + s + "/") != std::string::npos) hidden = true;
    }
    if (hidden)
      findings.push_back(core("package.hidden-sensitive-file", "warning", p, "Package contains a hidden sensitive file.",
                              "Remove hidden credential or package-manager config files."));
  }
  auto [graph, graph_findings] = build_resource_graph(snapshot);
  auto [evals, eval_findings] = analyze_eval_manifests(snapshot);
  for (auto& f : graph_findings) findings.push_back(std::move(f));
  for (auto& f : eval_findings) findings.push_back(std::move(f));
  std::set<std::string> not_assessed;
  Json analyzer_errors = Json::array();
  auto scanned = skillscan_findings(snapshot);
  if (scanned) {
    for (auto& f : *scanned) findings.push_back(std::move(f));
  } else {
    // A non-empty not_assessed list keeps readiness_from_facts from returning "publish_candidate"
    // when the scope is "all".
    not_assessed.insert("skillscan");
    // The kind is a code written at the head of the text; any other failure, a "KindError:" one
    // included, reads "Error".
    const bool code_written = scanned.detail().size() < scanned.error().size();
    const std::string kind(code_written ? scanned.code() : std::string_view("Error"));
    // Only the kind is stored as the message; the rest of the error text does not reach the facts.
    analyzer_errors.push_back(Json{{"code", "skillscan_failed"}, {"path", nullptr}, {"message", kind}});
  }
  const bool truncated = snapshot.value("truncated", false);
  if (truncated) not_assessed.insert("full_package");
  // The order must be settled before the facts leave here, since build_static_report numbers its
  // issue ids by position and takes its actions from the first findings.
  sort_findings(findings);
  // This covers every file, so a bad path that merely failed the scan above still ends the
  // analysis with an error here.
  auto digest = compute_package_digest(snapshot);
  if (!digest) return std::move(digest).take_error();
  // Only root_not_found means that the files could not be listed; other reader errors leave this
  // true.
  bool enumerated = true;
  for (const auto& e : snapshot["reader_errors"])
    if (str_of(e, "code") == "root_not_found") enumerated = false;
  Json facts;
  facts["schema_version"] = FACTS_SCHEMA_VERSION;
  const Json& subj = snapshot["subject"];
  facts["subject"] = Json{{"display_ref", subj["display_ref"]}, {"source", subj["source"]}, {"category", subj["category"]},
                          {"declared_name", declared ? Json(*declared) : Json(nullptr)}, {"package_digest", *digest}};
  facts["profile"] = profile;
  facts["completeness"] = Json{{"package_enumerated", enumerated}, {"text_content_complete", !truncated},
                               {"truncated", truncated}, {"not_assessed", Json(std::vector<std::string>(not_assessed.begin(), not_assessed.end()))}};
  // Has to run before the next line, which moves the findings away.
  facts["summary"] = summarize_findings(findings);
  facts["findings"] = std::move(findings);
  facts["resources"] = std::move(graph);
  facts["evals"] = std::move(evals);
  facts["reader_errors"] = snapshot["reader_errors"];
  facts["analyzer_errors"] = std::move(analyzer_errors);
  return facts;
}

}  // namespace kestrum::skillreview
