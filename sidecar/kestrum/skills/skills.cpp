/*
 * Connects the skill storages to the agent and lets a model look skills up by query. A provider
 * installed through set_skill_storage_provider builds the storages; until then, or when it returns
 * null, the getters hand out a storage that lists nothing. build_skill_search_setup puts a list of
 * skills into an immutable SkillCatalog, whose names feed get_skill_index_prompt_section and whose
 * contents answer the describe_skill tool. A tool call runs through describe_skills into
 * SkillCatalog::search and comes back as escaped text. The provider is the only state shared
 * across the process, and a mutex guards it.
 */
#include "sidecar/kestrum/skills/skills.hpp"

#include <algorithm>
#include <mutex>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::skills {

using linvo::base::Regex;

namespace {

// Stands in where no provider delivers a storage, so the getters return an object instead of null.
// Listing succeeds with no skills, and the container path still comes from the configuration.
class EmptyStorage final : public SkillStorage {
 public:
  explicit EmptyStorage(std::string container) : SkillStorage(std::move(container)) {}
  linvo::base::Result<std::vector<Skill>> load_skills(bool) const override { return std::vector<Skill>{}; }
  std::string get_skills_root_path() const override { return {}; }
};

std::mutex& provider_mu() {
  static std::mutex mu;
  return mu;
}
// The function-local static is built on first use, so it is ready however early a provider is
// installed. The reference may be read or assigned only while provider_mu() is held.
SkillStorageProvider& provider() {
  static SkillStorageProvider p;
  return p;
}

std::shared_ptr<SkillStorage> storage_for(const config::AppConfig& app_config, const std::string& user_id) {
  SkillStorageProvider p;
  {
    // The provider is copied under the lock and called after it is released. The mutex is not
    // recursive, so a provider that itself asked for a storage while the lock was held would
    // deadlock.
    std::lock_guard<std::mutex> lock(provider_mu());
    p = provider();
  }
  if (p)
    if (auto s = p(app_config, user_id)) return s;
  return std::make_shared<EmptyStorage>(app_config.skills.container_path);
}

// A model's query as a case-insensitive expression; a malformed one stands for its literal text.
Regex query_regex(const std::string& query) {
  linvo::base::RegexOptions o;
  o.caseless = true;
  // A query such as "(pdf" does not compile because its group is never closed, so it is escaped
  // and searched as those four characters. Both paths ignore case.
  if (auto r = Regex::compile_user(query, o)) return std::move(*r);
  return Regex::fixed(Regex::escape(query), o);
}

// Counts the matches in the text and passes a matching error up, so the caller never mistakes a
// search that was cut short for a count of zero.
linvo::base::Result<std::size_t> match_count(const Regex& re, const std::string& text) {
  LINVO_ASSIGN_OR_RETURN(auto all, re.try_find_all(text));
  return all.size();
}

// Holds the catalog through a shared pointer to const, so the tool keeps it alive after the set-up
// that built it is gone, and calls only read it.
class DescribeSkillTool final : public graph::Tool {
 public:
  DescribeSkillTool(std::shared_ptr<const SkillCatalog> catalog, std::string base)
      : catalog_(std::move(catalog)), base_(std::move(base)) {}
  std::string name() const override { return "describe_skill"; }
  std::string description() const override {
    return "Fetch the usage metadata of installed skills, so you can decide whether to load one. Skills appear by "
           "name in the skill index of the system prompt; only the name is known until you fetch it. Returns each "
           "matching skill's description, allowed tools and file location, so you can decide whether to read its "
           "SKILL.md with `read_file`.\n\nQuery forms:\n"
           "- \"select:name1,name2\": exactly these skills (comma-separated names, no limit)\n"
           "- keywords: the best matches for the words (up to 5)\n"
           "- \"+word rest\": skills whose name contains word, ordered by the rest (up to 5)";
  }
  graph::Json args_schema() const override {
    return graph::Json{{"type", "object"},
                       {"properties",
                        {{"name", {{"type", "string"}, {"description", "The query: select:<names>, keywords, or +<word> <rest>."}}}}},
                       {"required", {"name"}}};
  }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    const graph::Json q = call.args.is_object() && call.args.contains("name") ? call.args["name"] : graph::Json("");
    // A model may send a value that is not a string; it is searched as its JSON text, so the
    // number 42 becomes the query "42".
    const std::string query = q.is_string() ? q.get<std::string>() : q.dump();
    auto text = describe_skills(*catalog_, query, base_);
    // A failed search goes back to the model as a tool message with error status, tied to the
    // call's id, so the model can try another query.
    if (!text) co_return graph::ToolOutput{graph::tool_message("Error: " + text.error(), call.id, name(), "error"),
                                           std::nullopt};
    co_return graph::ToolOutput{graph::tool_message(*text, call.id, name()), std::nullopt};
  }

 private:
  std::shared_ptr<const SkillCatalog> catalog_;
  std::string base_;
};

}  // namespace

void set_skill_storage_provider(SkillStorageProvider p) {
  std::lock_guard<std::mutex> lock(provider_mu());
  provider() = std::move(p);
}

std::shared_ptr<SkillStorage> get_or_new_skill_storage(const config::AppConfig& app_config) {
  return storage_for(app_config, "");
}

std::shared_ptr<SkillStorage> get_or_new_user_skill_storage(const std::string& user_id,
                                                            const config::AppConfig& app_config) {
  return storage_for(app_config, user_id);
}

bool user_should_see_legacy_skills(const std::string& user_id, const config::AppConfig& app_config) {
  auto safe = config::make_safe_user_id(user_id);
  // An id that cannot be made path-safe and a listing that fails both answer false, so legacy
  // skills are shown only on positive evidence.
  if (!safe) return false;
  auto skills = get_or_new_user_skill_storage(*safe, app_config)->load_skills(false);
  if (!skills) return false;
  return std::any_of(skills->begin(), skills->end(), [](const Skill& s) { return s.category == SkillCategory::LEGACY; });
}

// ---- catalog ----

std::set<std::string> SkillCatalog::names() const {
  std::set<std::string> out;
  for (const auto& s : skills_) out.insert(s.name);
  return out;
}

// Chooses the query form by prefix after trimming. Results are copies of the catalog's skills, in
// catalog order wherever no ranking applies.
linvo::base::Result<std::vector<Skill>> SkillCatalog::search(const std::string& raw) const {
  const std::string query = trim_text(raw);
  std::vector<Skill> out;
  if (query.empty()) return out;
  // "select: b, a" cuts off the seven characters of the prefix and splits the rest at commas into
  // {"a", "b"}, each trimmed. The catalog is then walked once, so results follow its order and not
  // the query's, and unknown names are dropped silently.
  if (query.rfind("select:", 0) == 0) {
    std::set<std::string> wanted;
    std::string rest = query.substr(7);
    std::size_t start = 0;
    for (;;) {
      const auto comma = rest.find(',', start);
      wanted.insert(trim_text(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    for (const auto& s : skills_)
      if (wanted.count(s.name)) out.push_back(s);
    return out;
  }
  if (query[0] == '+') {
    const std::string rest = trim_text(query.substr(1));
    if (rest.empty()) return out;
    // "+pdf fill form" gives the word "pdf" and the remainder "fill form". The word is a plain
    // substring test on the lower-cased name, not an expression.
    auto ws = rest.find_first_of(" \t\n\r\f\v");
    const std::string word = linvo::base::ascii_lower(rest.substr(0, ws));
    const std::string remainder = ws == std::string::npos ? "" : trim_text(rest.substr(ws));
    // The pointers refer to elements of skills_, which this const method does not change, so they
    // stay valid until the results are copied out.
    std::vector<std::pair<std::size_t, const Skill*>> cands;
    for (const auto& s : skills_)
      if (linvo::base::ascii_lower(s.name).find(word) != std::string::npos) cands.emplace_back(0, &s);
    // The remainder only orders the candidates: one with no match keeps its count of 0 and sorts
    // last. It is one expression, so "fill form" counts that phrase and not the two words
    // separately.
    if (!remainder.empty()) {
      const Regex re = query_regex(remainder);
      for (auto& c : cands) {
        LINVO_ASSIGN_OR_RETURN(c.first, match_count(re, c.second->name + " " + c.second->description));
      }
      // The sort must be stable so that candidates with equal counts keep catalog order; the cap
      // is applied afterwards, so the best five survive.
      std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    }
    for (std::size_t i = 0; i < cands.size() && i < MAX_RESULTS; ++i) out.push_back(*cands[i].second);
    return out;
  }
  const Regex re = query_regex(query);
  std::vector<std::pair<int, const Skill*>> scored;
  for (const auto& s : skills_) {
    LINVO_ASSIGN_OR_RETURN(const bool hit, re.try_is_match(s.name + " " + s.description));
    if (!hit) continue;
    LINVO_ASSIGN_OR_RETURN(const bool by_name, re.try_is_match(s.name));
    // A hit in the name scores 2, and one that needs the description scores 1. For the query
    // "pdf", a skill named pdf-tools comes before one that only mentions PDF in its description,
    // wherever they stand in the catalog.
    scored.emplace_back(by_name ? 2 : 1, &s);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < MAX_RESULTS; ++i) out.push_back(*scored[i].second);
  return out;
}

linvo::base::Result<std::string> describe_skills(const SkillCatalog& catalog, const std::string& query,
                                                 const std::string& base) {
  LINVO_ASSIGN_OR_RETURN(const auto found, catalog.search(query));
  if (found.empty()) return "No skills matched: " + query;
  std::string out;
  for (const auto& s : found) {
    std::string tools;
    if (s.allowed_tools)
      for (const auto& t : *s.allowed_tools) tools += (tools.empty() ? "" : ", ") + t;
    if (tools.empty()) tools = "(all)";
    // Only the custom category is marked editable; legacy skills get the same label as public
    // ones.
    const char* mutability = s.category == SkillCategory::CUSTOM ? "[custom, editable]" : "[built-in]";
    if (!out.empty()) out += "\n\n";
    // The texts come from skill files, so they are escaped to keep a "<" in a description from
    // reading as markup in the model's context.
    out += "## Skill: " + escape_xml_text(s.name) + "\n";
    out += "- Description: " + escape_xml_text(s.description) + " " + mutability + "\n";
    out += "- Allowed tools: " + escape_xml_text(tools) + "\n";
    out += "- Location: " + escape_xml_text(s.get_container_file_path(base));
  }
  return out;
}

std::shared_ptr<graph::Tool> build_describe_skill_tool(std::shared_ptr<const SkillCatalog> catalog,
                                                       const std::string& base) {
  return std::make_shared<DescribeSkillTool>(std::move(catalog), base);
}

SkillSearchSetup build_skill_search_setup(const std::vector<Skill>& skills, bool enabled, const std::string& base) {
  SkillSearchSetup out;
  if (!enabled || skills.empty()) return out;
  // The index names and the tool come from the same catalog, so a name shown in the prompt can be
  // looked up by the tool.
  auto catalog = std::make_shared<const SkillCatalog>(skills);
  out.names = catalog->names();
  out.describe_skill = build_describe_skill_tool(catalog, base);
  return out;
}

std::string get_skill_index_prompt_section(const std::set<std::string>& names, const std::string& base,
                                           const std::string& evolution) {
  if (names.empty()) return {};
  std::string joined;
  // Walking a std::set yields sorted, unique names, so the order in which skills were loaded does
  // not change the prompt.
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + escape_xml_text(n);
  std::string out = "<skill_system>\n";
  out += "You have access to skills that provide optimized workflows for specific tasks.\n\n";
  out += "**Skill Discovery:**\n";
  out += "1. Check the skill index below for a skill name that matches the task.\n";
  out += "2. Call describe_skill(name) to get the skill's description and capabilities.\n";
  out += "3. If the skill matches, call read_file on the returned location to load its full instructions.\n";
  out += "4. Follow the skill's instructions precisely.\n\n";
  out += "**Explicit Slash Skill Activation:**\n";
  out += "- A request that starts with /<skill-name> explicitly requests that skill.\n";
  out += "- The runtime injects the activated skill's content, so do not call `read_file` for that SKILL.md again "
         "unless the injected skill refers to supporting resources you need.\n";
  out += "\n";
  if (!evolution.empty()) out += evolution + "\n";
  out += "<skill_index>\n" + joined + "\n</skill_index>\n";
  out += "\nSkills are located at: " + base + "\n";
  out += "</skill_system>";
  return out;
}

}  // namespace kestrum::skills
