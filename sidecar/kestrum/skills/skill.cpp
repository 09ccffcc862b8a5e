/*
 * Turns a SKILL.md into a Skill record for loading, or into a verdict on its frontmatter for
 * validation. Both parse_skill_file and validate_skill_frontmatter check the UTF-8, cut the text
 * with split_skill_markdown and run parse_allowed_tools, but the first logs or silently passes
 * over a file it cannot use, while the second returns the first problem as a message. Unknown keys
 * and malformed secret entries do not stop a load, whereas the validator refuses unknown keys. The
 * container paths and the eval fixture tests work on path text alone and do not touch the disk.
 */
#include "sidecar/kestrum/skills/skill.hpp"

#include <algorithm>
#include <filesystem>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"

namespace kestrum::skills {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// A fixed ASCII set: std::isspace depends on the locale and is undefined for negative char values,
// which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void log_error(const std::string& m) { config::config_log(40, m); }
void log_warning(const std::string& m) { config::config_log(30, m); }

// The value's shape as a diagnostic names it (the kinds a YAML 1.1 reader produces).
std::string kind_name(const Json& v) {
  // is_number_integer is also true for unsigned values, so both kinds are reported as int.
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "str";
}

// A value's text form, as a record stores a license.
std::string value_text(const Json& v) {
  // Strings are returned bare, since dump() would wrap them in quotes. Booleans and null are
  // spelled by hand because dump() would give true, false and null.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// Python-like truthiness of a YAML value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The value as a diagnostic quotes it (close to a repr).
std::string repr(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return value_text(v);
}

// Accepts ASCII letters, digits and underscores with no digit in front: API_KEY2 passes, 2FA and
// MY-KEY do not. The empty check must come before s[0] is read.
bool is_env_name(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// True for an empty string, so a caller has to reject empty names first, as
// validate_skill_frontmatter does.
bool is_hyphen_case_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "line N" of a reader's error text (1-based within the frontmatter), when it has one.
std::optional<std::size_t> error_line(const std::string& reader_error) {
  const auto at = reader_error.find("line ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 5, n = 0;
  bool any = false;
  while (i < reader_error.size() && reader_error[i] >= '0' && reader_error[i] <= '9') {
    n = n * 10 + static_cast<std::size_t>(reader_error[i++] - '0');
    any = true;
  }
  // Without the zero test, n - 1 would wrap round to a huge index.
  if (!any || n == 0) return std::nullopt;
  return n - 1;
}

// A value error's text without its kind.
std::string value_error_text(std::string_view whole) {
  constexpr std::string_view kind = "ValueError:";
  if (whole.substr(0, kind.size()) == kind) whole.remove_prefix(kind.size());
  return std::string(whole);
}

// Gives one piece more than there are line breaks: an empty string yields one empty line, and a
// trailing break yields an empty last line. A '\r' stays on its line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position. Stepping by to.size() skips the text just
  // inserted, so turning one backslash into two does not match its own output forever.
  if (from.empty()) return s;
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

const char* category_text(SkillCategory c) {
  switch (c) {
    case SkillCategory::PUBLIC: return "public";
    case SkillCategory::CUSTOM: return "custom";
    case SkillCategory::LEGACY: return "legacy";
  }
  // Reached only by a value outside the three cases, which is then named public.
  return "public";
}

std::string trim_text(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string Skill::skill_path() const {
  // "." stands for the category root itself, which adds no segment to the container path.
  if (relative_path == ".") return {};
  std::string p = relative_path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// With base "/mnt/skills", category CUSTOM and relative path "team\pdf" this gives
// "/mnt/skills/custom/team/pdf"; with "." it gives "/mnt/skills/custom".
std::string Skill::get_container_path(const std::string& base) const {
  std::string out = base + "/" + category_text(category);
  const auto sp = skill_path();
  if (!sp.empty()) out += "/" + sp;
  return out;
}

std::string Skill::get_container_file_path(const std::string& base) const {
  return get_container_path(base) + "/" + SKILL_MD_FILE;
}

std::string Skill::debug_text() const {
  return "Skill(name=" + name + ", description=" + description + ", category=" + category_text(category) + ")";
}

// `parts` is set only on success, `message` on each failure, and `reader_error` only when the YAML
// reader refused the text, which is how callers tell the failures apart. The opening fence has to
// be the very first bytes: a blank line before it means no frontmatter.
SplitResult split_skill_markdown(std::string_view text) {
  SplitResult out;
  // The fence: "---", whitespace holding at least one line break, the frontmatter up to the first
  // line break followed by "---", then that fence's trailing whitespace. Written out by hand: a
  // backtracking matcher over a large file would recurse once per character.
  if (text.substr(0, 3) != "---") {
    out.message = "No YAML frontmatter found";
    return out;
  }
  std::size_t ws_end = 3;
  while (ws_end < text.size() && is_space(text[ws_end])) ++ws_end;
  std::optional<std::size_t> fm_start, fm_end;
  // The greedy whitespace run gives back one character at a time: the last line break first.
  for (std::size_t nl = ws_end; nl-- > 3 && !fm_start;) {
    if (text[nl] != '\n') continue;
    const auto close = text.find("\n---", nl + 1);
    if (close == std::string_view::npos) continue;
    fm_start = nl + 1;
    fm_end = close;
  }
  if (!fm_start) {
    out.message = "No YAML frontmatter found";
    return out;
  }
  // Four is the length of "\n---". Whitespace after the fence is dropped, so the body starts at
  // its first visible character.
  std::size_t body = *fm_end + 4;
  while (body < text.size() && is_space(text[body])) ++body;
  const std::string fm(text.substr(*fm_start, *fm_end - *fm_start));
  // Stored before parsing, because format_yaml_error needs the text when the parse fails.
  out.frontmatter_text = fm;
  auto parsed = config::parse_yaml(fm);
  if (!parsed) {
    out.reader_error = std::string(parsed.error());
    out.message = "Invalid YAML in frontmatter: " + out.reader_error;
    return out;
  }
  // Well-formed YAML can still be a list or a lone scalar, and the callers look up keys.
  if (!parsed->is_object()) {
    out.message = "Frontmatter must be a YAML dictionary";
    return out;
  }
  out.parts = SkillMarkdownParts{std::move(*parsed), fm, std::string(text.substr(body))};
  return out;
}

// Starts from the reader's own words, then adds the offending line if its number can be found,
// then a quoting hint if the fault is a stray colon. Each step that does not apply returns what
// has been built so far.
std::string format_yaml_error(const std::string& file, const std::string& reader_error,
                              const std::string& frontmatter_text) {
  std::string out = "Invalid YAML front-matter in " + file + ": " + reader_error;
  const auto idx = error_line(reader_error);
  const auto lines = split_lines(frontmatter_text);
  if (!idx || *idx >= lines.size()) return out;
  const std::string& line = lines[*idx];
  out += "\n  line " + std::to_string(*idx + 2) + ": " + line;
  // The reader's words for "a mapping value is not allowed at this place".
  const bool map_value = reader_error.find("illegal map value") != std::string::npos ||
                         reader_error.find("mapping values are not allowed here") != std::string::npos;
  // The first colon ends the key, so "description: Use: it" splits into "description" and "Use:
  // it".
  const auto colon = line.find(':');
  if (!map_value || colon == std::string::npos) return out;
  const std::string key = line.substr(0, colon);
  const std::string value = trim_text(line.substr(colon + 1));
  // A value that already opens with a quote, a flow collection or a block scalar gets no hint, as
  // wrapping it in quotes would change what it means.
  if (value.empty() || std::string("\"'>[{|").find(value[0]) != std::string::npos) return out;
  // Backslashes go first; in the other order, the ones added before the quotes would be doubled as
  // well. A value of say "hi" is suggested as "say \"hi\"".
  const std::string quoted = replace_all(replace_all(value, "\\", "\\\\"), "\"", "\\\"");
  out += "\n  hint: values containing \":\" must be quoted, e.g. " + key + ": \"" + quoted + "\"";
  return out;
}

// A null result and an empty list differ: no value gives an empty optional, while [] gives an
// optional holding no tools. One bad item fails the whole list, unlike parse_required_secrets.
Result<std::optional<std::vector<std::string>>> parse_allowed_tools(const Json& raw, const std::string& file) {
  if (raw.is_null()) return std::optional<std::vector<std::string>>{};
  if (!raw.is_array()) return Error("ValueError", "allowed-tools in " + file + " must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : raw) {
    if (!item.is_string()) return Error("ValueError", "allowed-tools in " + file + " must contain only strings");
    auto name = trim_text(item.get<std::string>());
    if (name.empty()) return Error("ValueError", "allowed-tools in " + file + " cannot contain empty tool names");
    out.push_back(std::move(name));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Fails only if the value is not a list. An entry that is malformed or badly named is logged and
// skipped, and the others are still returned in file order.
Result<std::vector<SecretRequirement>> parse_required_secrets(const Json& raw, const std::string& file) {
  std::vector<SecretRequirement> out;
  if (raw.is_null()) return out;
  if (!raw.is_array()) return Error("ValueError", "required-secrets in " + file + " must be a list");
  std::set<std::string> seen;
  for (const auto& item : raw) {
    SecretRequirement req;
    if (item.is_string()) {
      req.name = trim_text(item.get<std::string>());
    } else if (item.is_object()) {
      // Looked up only after contains(), because operator[] on a const object requires the key to
      // exist.
      const Json name = item.contains("name") ? item["name"] : Json();
      // A name that is not a string is judged by its text, so the number 5 becomes "5" and is
      // refused below; a missing name becomes empty and is refused too.
      req.name = name.is_null() ? "" : trim_text(value_text(name));
      req.optional = item.contains("optional") && truthy(item["optional"]);
    } else {
      log_warning("Ignoring malformed required-secrets entry in " + file + ": " + repr(item));
      continue;
    }
    if (!is_env_name(req.name)) {
      log_warning("Ignoring required-secrets entry with invalid env var name in " + file + ": " + repr(item));
      continue;
    }
    // On a repeated name the first entry wins, and the later one's optional flag is dropped
    // without a log line.
    if (!seen.insert(req.name).second) continue;
    out.push_back(std::move(req));
  }
  return out;
}

// Absent means true, but a value of the wrong kind means false: the string "yes" is logged and
// turns autonomous binding off instead of being read as consent.
bool parse_secrets_autonomous(const Json& raw, const std::string& file) {
  if (raw.is_null()) return true;
  if (raw.is_boolean()) return raw.get<bool>();
  log_warning("Ignoring malformed secrets-autonomous value in " + file + ": " + repr(raw) +
              " (autonomous binding disabled)");
  return false;
}

// Gives nullopt for a file that yields no skill. It is silent for a wrong file name, a missing
// file, no frontmatter fence, or a name or description that is missing, blank or not a string; the
// other refusals are logged.
std::optional<Skill> parse_skill_file(const std::string& skill_file, SkillCategory category,
                                      const std::optional<std::string>& relative_path) {
  try {
    const fs::path path(skill_file);
    std::error_code ec;
    // With the error code, a failed existence check counts as absent instead of throwing.
    if (path.filename() != SKILL_MD_FILE || !fs::exists(path, ec)) return std::nullopt;
    auto text = linvo::base::read_file(path);
    if (!text) {
      log_error("Unexpected error parsing skill file " + skill_file + ": " + std::string(text.error()));
      return std::nullopt;
    }
    if (!linvo::base::utf8_valid(*text)) {
      log_error("Unexpected error parsing skill file " + skill_file + ": invalid UTF-8");
      return std::nullopt;
    }
    auto split = split_skill_markdown(*text);
    if (!split.parts) {
      // The two branches tell a YAML fault from a non-mapping. The second compares the message
      // word for word with the one set in split_skill_markdown, so rewording it in one place alone
      // would silence that log line.
      if (!split.reader_error.empty()) {
        log_error(format_yaml_error(skill_file, split.reader_error, split.frontmatter_text));
      } else if (split.message == "Frontmatter must be a YAML dictionary") {
        log_error("Invalid SKILL.md front-matter in " + skill_file + ": " + split.message);
      }
      return std::nullopt;
    }
    const Json& md = split.parts->metadata;
    const Json name = md.contains("name") ? md["name"] : Json();
    const Json description = md.contains("description") ? md["description"] : Json();
    // A missing key was turned into null above, so this one test covers both absence and a wrong
    // kind.
    if (!name.is_string() || !description.is_string()) return std::nullopt;
    Skill s;
    s.name = trim_text(name.get<std::string>());
    s.description = trim_text(description.get<std::string>());
    if (s.name.empty() || s.description.empty()) return std::nullopt;
    // A license need not be a string: a boolean true is stored as "True". Text that is blank after
    // trimming is not stored.
    if (md.contains("license") && !md["license"].is_null()) {
      auto lic = trim_text(value_text(md["license"]));
      if (!lic.empty()) s.license = std::move(lic);
    }
    auto tools = parse_allowed_tools(md.contains("allowed-tools") ? md["allowed-tools"] : Json(), skill_file);
    if (!tools) {
      log_error("Invalid allowed-tools in " + skill_file + ": " + value_error_text(tools.error()));
      return std::nullopt;
    }
    auto secrets = parse_required_secrets(md.contains("required-secrets") ? md["required-secrets"] : Json(), skill_file);
    if (!secrets) {
      log_error("Invalid required-secrets in " + skill_file + ": " + value_error_text(secrets.error()));
      return std::nullopt;
    }
    s.allowed_tools = std::move(*tools);
    s.required_secrets = std::move(*secrets);
    s.secrets_autonomous =
        parse_secrets_autonomous(md.contains("secrets-autonomous") ? md["secrets-autonomous"] : Json(), skill_file);
    s.skill_dir = path.parent_path().string();
    s.skill_file = skill_file;
    // Without a given relative path the folder's own name is used: "/skills/pdf/SKILL.md" gives
    // "pdf".
    s.relative_path = relative_path ? *relative_path : path.parent_path().filename().string();
    s.category = category;
    // No enabled state is looked up here; each parsed skill starts out enabled.
    s.enabled = true;
    return s;
  } catch (const std::exception& e) {
    // Exceptions from the path and JSON libraries end here as a log line, so one bad file does not
    // abort a caller that is loading many.
    log_error("Unexpected error parsing skill file " + skill_file + ": " + e.what());
    return std::nullopt;
  }
}

// A refusal is a successful Result holding a false verdict and its message. An Error is returned
// only when the file cannot be read or is not UTF-8. Checks run in order and the first failure
// ends them.
Result<FrontmatterCheck> validate_skill_frontmatter(const std::string& skill_dir) {
  auto fail = [](std::string m) { return FrontmatterCheck{false, std::move(m), std::nullopt}; };
  const fs::path file = fs::path(skill_dir) / SKILL_MD_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail("SKILL.md not found");
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(file));
  if (!linvo::base::utf8_valid(text)) return Error("UnicodeDecodeError", "SKILL.md is not valid UTF-8");
  auto split = split_skill_markdown(text);
  if (!split.parts) return fail(split.message.empty() ? "Invalid frontmatter format" : split.message);
  const Json& md = split.parts->metadata;
  std::vector<std::string> unexpected;
  for (const auto& [k, _] : md.items()) {
    // k is a structured binding, which a lambda cannot capture directly before C++20, hence the
    // init-capture.
    const bool known = std::any_of(std::begin(ALLOWED_FRONTMATTER_PROPERTIES), std::end(ALLOWED_FRONTMATTER_PROPERTIES),
                                   [&k = k](const char* p) { return k == p; });
    if (!known) unexpected.push_back(k);
  }
  if (!unexpected.empty()) {
    // ordered_json keeps the file's key order, so sorting makes the message the same however the
    // keys were arranged.
    std::sort(unexpected.begin(), unexpected.end());
    std::string joined;
    for (const auto& k : unexpected) joined += (joined.empty() ? "" : ", ") + k;
    return fail("Unexpected key(s) in SKILL.md frontmatter: " + joined);
  }
  if (!md.contains("name")) return fail("Missing 'name' in frontmatter");
  if (!md.contains("description")) return fail("Missing 'description' in frontmatter");
  if (!md["name"].is_string()) return fail("Name must be a string, got " + kind_name(md["name"]));
  const std::string name = trim_text(md["name"].get<std::string>());
  if (name.empty()) return fail("Name cannot be empty");
  // Runs after the empty check, which front() and back() below depend on. "pdf-tools" passes this
  // test and the next; "-pdf" and "pdf--tools" pass this one and fail the next.
  if (!is_hyphen_case_chars(name))
    return fail("Name '" + name + "' should be hyphen-case (lowercase letters, digits, and hyphens only)");
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos)
    return fail("Name '" + name + "' cannot start/end with hyphen or contain consecutive hyphens");
  // size() counts bytes, which equals characters here because only ASCII is left by now. 64 is
  // accepted, 65 is not.
  if (name.size() > 64)
    return fail("Name is too long (" + std::to_string(name.size()) + " characters). Maximum is 64 characters.");
  if (!md["description"].is_string())
    return fail("Description must be a string, got " + kind_name(md["description"]));
  const std::string description = trim_text(md["description"].get<std::string>());
  if (!description.empty()) {
    if (description.find_first_of("<>") != std::string::npos)
      return fail("Description cannot contain angle brackets (< or >)");
    // A description may hold text beyond ASCII, so its length comes from utf8_count and not from
    // size().
    const auto chars = linvo::base::utf8_count(description);
    if (chars > 1024)
      return fail("Description is too long (" + std::to_string(chars) + " characters). Maximum is 1024 characters.");
  }
  auto tools = parse_allowed_tools(md.contains("allowed-tools") ? md["allowed-tools"] : Json(), file.string());
  // parse_allowed_tools puts the path it was given into its message; the swap keeps the local
  // folder out of the verdict.
  if (!tools) return fail(replace_all(value_error_text(tools.error()), file.string(), "SKILL.md"));
  // Only the list shape is tested, as parse_required_secrets skips bad entries instead of failing
  // on them.
  if (md.contains("required-secrets") && !md["required-secrets"].is_null() && !md["required-secrets"].is_array())
    return fail("required-secrets in SKILL.md must be a list");
  if (md.contains("secrets-autonomous") && !md["secrets-autonomous"].is_boolean())
    return fail("secrets-autonomous in SKILL.md must be a boolean");
  return FrontmatterCheck{true, "Skill is valid!", name};
}

namespace {
// Folds both separators into line breaks so that split_lines can do the cutting. Empty and "."
// pieces are dropped, ".." is kept: "a//b/./c\d" gives a, b, c, d.
std::vector<std::string> components(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> out;
  for (auto& c : split_lines(replace_all(p, "/", "\n")))
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}
}  // namespace

// The first "evals" with at least two components after it decides, and later ones are not looked
// at. "pdf/evals/fixtures/x" is true, "pdf/evals/fixtures" is false as just one component follows,
// and "evals/data/evals/fixtures/x" is false because "data" follows the first.
bool is_eval_fixture_path(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "evals" && parts.size() - i - 1 >= 2) return parts[i + 1] == "fixtures";
  return false;
}

// Tests the folder that holds the file, so "evals/fixtures/case1/SKILL.md" is true but
// "evals/fixtures/SKILL.md" is false. A bare "SKILL.md" leaves an empty parent and is false.
bool is_eval_fixture_skill_md(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() != SKILL_MD_FILE) return false;
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  return is_eval_fixture_path(parent);
}

}  // namespace kestrum::skills
