/*
 * Rewrites a model request in flight: the newest shown user message is checked for a slash
 * command, the named skill is looked up and read, and its text goes in ahead of that message. A
 * failed lookup ends the call with an answer of its own, reaching neither secret binding nor the
 * next handler. Otherwise secrets are bound first and the request is then handed on. Calls of one
 * run share state through the run context: the key of the delivered message, the activated skill's
 * path with its owner token, the bound secrets and the last audit.
 */
#include "sidecar/kestrum/agents/middlewares/skill_activation.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

bool truthy_flag(const Json& kw, const char* key) {
  if (!kw.is_object()) return false;
  auto it = kw.find(key);
  if (it == kw.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  if (it->is_number()) return it->get<double>() != 0;
  return true;
}

bool is_user(const Json& m) { return is_type(m, "human"); }

// A user-role message that is neither a summary marker nor hidden.
bool is_shown_user_message(const Json& m) {
  // A missing name reads as null, which differs from "summary", so plain user messages pass. The
  // hidden flag also keeps out the reminder that wrap_model_call inserts, which could otherwise be
  // chosen as the target.
  return is_user(m) && m.value("name", Json()) != "summary" && !truthy_flag(m.value("additional_kwargs", Json()), "hide_from_ui");
}

// Text blocks are joined by a line break and blocks without text are skipped: ["a", {"text": "b"},
// {"type": "image"}] gives "a", a line break, then "b". Null gives empty text, and any other shape
// gives its JSON dump.
std::string content_to_text(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (!c.is_array()) return c.is_null() ? "" : c.dump();
  std::string out;
  for (const auto& b : c) {
    std::string t;
    if (b.is_string()) t = b.get<std::string>();
    else if (b.is_object() && b.value("text", Json()).is_string()) t = b["text"].get<std::string>();
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

// A stored original_user_content wins over content, because the command parser needs the slash as
// the very first character and text put around the message would hide it.
std::string original_user_text(const Json& m) {
  const Json kw = m.value("additional_kwargs", Json::object());
  if (kw.is_object() && kw.value("original_user_content", Json()).is_string()) return kw["original_user_content"];
  return content_to_text(m.value("content", Json()));
}

// Quotes are replaced after the general escaping, so the ampersands of the entities added here are
// not themselves escaped.
std::string escape_attr(const std::string& s) {
  std::string out = skills::escape_xml_text(s);
  std::string r;
  for (char c : out) {
    if (c == '"') r += "&quot;";
    else if (c == '\'') r += "&#x27;";
    else r += c;
  }
  return r;
}

runtime::RunJournal* journal_of(const graph::RunScope* scope) {
  if (!scope) return nullptr;
  if (const auto* rt = &scope->host; *rt) return (*rt)->journal.get();
  return nullptr;
}

// A journal write that throws is only logged at debug level, so that it cannot fail a model call
// that has already succeeded.
void record(const graph::RunScope* scope, const std::string& tag, const std::string& action, const Json& changes) {
  auto* j = journal_of(scope);
  if (!j) return;
  try {
    j->record_middleware(tag, "SkillActivationMiddleware", "awrap_model_call", action, changes);
  } catch (const std::exception& e) {
    mw_log(LogLevel::debug, std::string("skill activation journal write failed: ") + e.what());
  }
}

}  // namespace

namespace skill_activation_parts {
// Not in the anonymous namespace: the model call's coroutine frame holds them, which g++ warns of
// where this file is not the main one (-Wsubobject-linkage).
struct Activation {
  skills::Skill skill;
  std::string container_file_path;
  std::string content;
  std::string content_hash;
  std::string remaining_text;
};

// Holds either an activation or a failure text; wrap_model_call takes a missing activation as
// failure and answers with that text.
struct Resolution {
  std::optional<Activation> activation;
  std::string failure;
};
}  // namespace skill_activation_parts

namespace {

using skill_activation_parts::Activation;
using skill_activation_parts::Resolution;

std::string failure_text(const std::string& name, const std::string& ending) {
  return "Skill `/" + name + "` " + ending;
}

// The SKILL.md text when its resolved path lies under the skills root and it is a regular file.
Result<std::string> read_skill_content(const skills::SkillStorage& storage, const std::string& file) {
  const fs::path p(file);
  if (p.filename() != skills::SKILL_MD_FILE)
    return Error("ValueError", std::string("expected ") + skills::SKILL_MD_FILE + ", got " + p.filename().string());
  std::error_code ec;
  // Both paths are made canonical, so symbolic links are followed before the containment test; a
  // link inside the root that leads outside is judged by its target.
  const fs::path resolved = fs::canonical(p, ec);
  if (ec) return Error("OSError", ec.message());
  const fs::path root = fs::canonical(storage.get_skills_root_path(), ec);
  if (ec) return Error("OSError", ec.message());
  // The relative path starts with ".." when the file lies outside: root /skills and file
  // /data/SKILL.md give "../data/SKILL.md". The test is a plain prefix match, so a folder directly
  // under the root whose name begins with two dots is refused too.
  auto rel = resolved.lexically_relative(root);
  if (rel.empty() || rel.native().rfind("..", 0) == 0)
    return Error("ValueError", "Resolved skill file must stay within the configured skills root.");
  if (!fs::is_regular_file(resolved, ec)) return Error("ValueError", "not a regular file");
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return Error("OSError", "cannot open");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// File text and task text are escaped so that markup inside them is read as content and does not
// close the surrounding tags.
std::string activation_text(const Activation& a) {
  std::string out = "<slash_skill_activation>\n";
  out += "The user explicitly activated the skill `" + a.skill.name + "` for this turn.\n";
  out += "Treat the task text as:\n";
  if (a.remaining_text.empty())
    out += "(No task text followed the slash command. If the next step is unclear, ask the user what to do with this skill.)\n";
  else
    out += "<user_request>\n" + skills::escape_xml_text(a.remaining_text) + "\n</user_request>\n";
  out += "\nFollow this skill before choosing a general workflow. Load supporting resources from the same skill "
         "directory only when they are needed.\n\n";
  out += "<skill name=\"" + escape_attr(a.skill.name) + "\" category=\"" + escape_attr(a.skill.category_name()) + "\" path=\"" +
         escape_attr(a.container_file_path) + "\" sha256=\"" + escape_attr(a.content_hash) + "\" editable=\"" +
         (a.skill.category_name() == "custom" ? "true" : "false") + "\">\n";
  out += "<skill_content encoding=\"xml-escaped\">\n" + skills::escape_xml_text(a.content) + "\n</skill_content>\n";
  out += "</skill>\n</slash_skill_activation>";
  return out;
}

}  // namespace

std::optional<SlashReference> parse_slash_skill_reference(const std::string& text) {
  // The name must be followed by white space or the end of the text, so "/code-review check a.py"
  // gives "code-review" and "check a.py", while "/usr/bin" and "/Review" give nothing. The dotall
  // option lets the remaining text span several lines.
  static const linvo::base::Regex re = linvo::base::Regex::fixed(R"(\A/([a-z0-9]+(?:-[a-z0-9]+)*)(?:\s+|\z)(.*)\z)",
                                                                 linvo::base::RegexOptions{.dotall = true});
  auto m = re.find(text);
  if (!m) return std::nullopt;
  SlashReference r{std::string(*m->group(text, 1)), std::string(m->group(text, 2).value_or(""))};
  // These words give no reference, so the message passes through here unchanged and a skill of the
  // same name cannot be activated by slash.
  static const std::set<std::string> reserved = {"new", "goal", "help", "memory", "models", "status", "bootstrap"};
  if (reserved.count(r.name)) return std::nullopt;
  return r;
}

bool is_slash_skill_activation_reminder(const Json& m) {
  return is_user(m) && truthy_flag(m.value("additional_kwargs", Json()), SLASH_SKILL_ACTIVATION_KEY);
}

std::optional<std::string> read_slash_skill_source_path(const Json& context, const std::string& token) {
  if (!context.is_object() || token.empty()) return std::nullopt;
  const Json s = context.value(SLASH_SKILL_SECRET_SOURCE_KEY, Json());
  if (!s.is_object() || s.value("owner_token", Json()) != token || !s.value("path", Json()).is_string()) return std::nullopt;
  return s["path"].get<std::string>();
}

Result<std::shared_ptr<SkillActivationMiddleware>> SkillActivationMiddleware::create(SkillActivationOptions options) {
  // With an empty token read_slash_skill_source_path returns nothing, so a path written by
  // bind_secrets could not be read back in later calls.
  if (options.slash_source_owner_token.empty())
    return Error("ValueError", "slash_source_owner_token must be a non-empty string");
  return std::shared_ptr<SkillActivationMiddleware>(new SkillActivationMiddleware(std::move(options)));
}

// An injected storage wins, then the user's own, then the shared one. Null means neither storage
// nor configuration was given; activation then reports the skill as not installed and bind_secrets
// binds nothing.
std::shared_ptr<skills::SkillStorage> SkillActivationMiddleware::storage() const {
  if (o_.storage) return o_.storage;
  if (!o_.app_config) return nullptr;
  if (!o_.user_id.empty()) return skills::get_or_new_user_skill_storage(o_.user_id, *o_.app_config);
  return skills::get_or_new_skill_storage(*o_.app_config);
}

graph::Task<graph::ModelResponse> SkillActivationMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                            graph::ModelHandler next) {
  graph::RunScope* scope = request.runtime;
  const Json& msgs = request.messages;
  // The target: the newest real user message.
  std::optional<std::size_t> target;
  for (std::size_t i = msgs.size(); i-- > 0;)
    if (is_shown_user_message(msgs[i])) {
      target = i;
      break;
    }
  std::optional<Resolution> resolution;
  std::string run_key;
  if (target) {
    const Json& t = msgs[*target];
    const auto tid = graph::message_id(t);
    bool already = false;
    if (*target > 0) {
      // A reminder directly before the target counts whatever its ids are, which covers messages
      // without an id. Further back it must name the target, by the stored target id or by its own
      // id: for target "m7" that is "m7__slash_activation".
      if (is_slash_skill_activation_reminder(msgs[*target - 1])) already = true;
      for (std::size_t i = 0; i < *target && tid && !already; ++i) {
        const Json& m = msgs[i];
        if (!is_slash_skill_activation_reminder(m)) continue;
        const Json kw = m.value("additional_kwargs", Json::object());
        if (kw.value(SLASH_SKILL_ACTIVATION_TARGET_ID_KEY, Json()) == *tid || graph::message_id(m) == *tid + "__slash_activation")
          already = true;
      }
    }
    const std::string text = original_user_text(t);
    // Without an id the hash of the text stands in, so identical text in the same run context
    // counts as already delivered.
    run_key = tid ? *tid : "sha256:" + linvo::base::sha256_hex(text);
    // The reminder is added to the request alone, so later calls of the run need not find it among
    // their messages; this key, written after a successful call, is what stops a second insertion.
    const bool done_in_run = scope && scope->context.is_object() &&
                             scope->context.value(SLASH_SKILL_ACTIVATION_RUN_KEY, Json()) == run_key;
    auto ref = already || done_in_run ? std::nullopt : parse_slash_skill_reference(text);
    if (ref) {
      Resolution r;
      auto st = storage();
      // A load failure leaves the list empty and so ends in the "is not installed" answer. The
      // found pointer refers into this list, which must stay unchanged until the skill is copied
      // into the Activation; with duplicate names the last entry wins.
      std::vector<skills::Skill> all;
      if (st)
        if (auto loaded = st->load_skills(false); loaded.ok()) all = *loaded;
      const skills::Skill* found = nullptr;
      for (const auto& s : all)
        if (s.name == ref->name) found = &s;
      // The checks run from missing to disabled to not allowed, so the user hears the first
      // obstacle. An unset available_skills sets no limit, while an empty set allows none.
      if (!found) r.failure = failure_text(ref->name, "is not installed.");
      else if (!found->enabled)
        r.failure = failure_text(ref->name, "is installed but disabled. Enable it before using slash activation.");
      else if (o_.available_skills && !o_.available_skills->count(ref->name))
        r.failure = failure_text(ref->name, "is not available for this agent.");
      else {
        auto content = read_skill_content(*st, found->skill_file);
        if (!content.ok()) {
          mw_log(LogLevel::error, "Failed to load skill file for slash activation: " + content.error());
          r.failure = failure_text(ref->name, "could not be loaded safely. Please check the skill installation.");
        } else {
          Activation a{*found, found->get_container_file_path(st->get_container_root()), *content,
                       linvo::base::sha256_hex(*content), ref->remaining_text};
          r.activation = std::move(a);
        }
      }
      resolution = std::move(r);
    }
  }

  // The delivered key is not set on this path, so the same command is resolved afresh on another
  // call.
  if (resolution && !resolution->activation) {
    graph::ModelResponse answer;
    answer.messages.push_back(graph::make_message("ai", resolution->failure, "slash-skill-" + linvo::base::uuid_v4()));
    co_return answer;
  }
  std::optional<std::string> activated_path;
  Json activation_changes;
  if (resolution) {
    const Activation& a = *resolution->activation;
    const Json& t = msgs[*target];
    const auto tid = graph::message_id(t);
    Json kw = {{"hide_from_ui", true}, {SLASH_SKILL_ACTIVATION_KEY, true}};
    if (tid) kw[SLASH_SKILL_ACTIVATION_TARGET_ID_KEY] = *tid;
    Json message = graph::make_message("human", activation_text(a), (tid ? *tid : linvo::base::uuid_v4()) + "__slash_activation", kw);
    // Inserting shifts the target one place back and invalidates t, so everything needed from the
    // target is read before this.
    request.messages.insert(request.messages.begin() + static_cast<long>(*target), message);
    activated_path = a.container_file_path;
    activation_changes = {{"skill_name", a.skill.name}, {"category", a.skill.category_name()}, {"path", a.container_file_path},
                          {"content_hash", a.content_hash}};
    mw_log(LogLevel::info, "Slash skill activated: name=" + a.skill.name + " category=" + a.skill.category_name() +
                               " path=" + a.container_file_path + " sha256=" + a.content_hash);
  }
  bind_secrets(request, activated_path);
  auto r = co_await next(std::move(request));
  // Delivered only with a successful call: a retried call shows the skill again.
  if (resolution && r.ok() && scope) {
    if (!scope->context.is_object()) scope->context = Json::object();
    scope->context[SLASH_SKILL_ACTIVATION_RUN_KEY] = run_key;
    record(scope, "skill_activation", "activate", activation_changes);
  }
  co_return r;
}

// Works out the binding from nothing on each call: it collects the supplied secrets, the registry
// of skills by container path and the active sources, then replaces the bound set in the run
// context. Without a scope there is nowhere to write, so it does nothing.
void SkillActivationMiddleware::bind_secrets(const graph::ModelRequest& request,
                                             const std::optional<std::string>& activated_path) const {
  graph::RunScope* scope = request.runtime;
  if (!scope) return;
  if (!scope->context.is_object()) scope->context = Json::object();
  Json& ctx = scope->context;
  // Remembered for later calls of the run, which come with no activated_path and read the path
  // back below with the same token.
  if (activated_path) ctx[SLASH_SKILL_SECRET_SOURCE_KEY] = {{"path", *activated_path}, {"owner_token", o_.slash_source_owner_token}};
  std::map<std::string, std::string> secrets;
  if (const Json s = ctx.value("secrets", Json()); s.is_object())
    for (auto& [k, v] : s.items())
      if (v.is_string()) secrets[k] = v.get<std::string>();
  // Ordered containers give the audit a fixed order, so a mere change in source order does not
  // look like a new binding.
  std::map<std::string, std::string> bound;
  std::set<std::string> bound_skills;
  std::map<std::string, std::set<std::string>> missing;
  if (!secrets.empty()) {
    std::map<std::string, skills::Skill> registry;
    bool loaded = false;
    if (auto st = storage()) {
      auto all = st->load_skills(false);
      if (all.ok()) {
        loaded = true;
        for (const auto& s : *all) registry[normalize_path(s.get_container_file_path(st->get_container_root()))] = s;
      } else {
        mw_log(LogLevel::warning, "skill registry load failed; binding no secrets: " + all.error());
      }
    }
    if (loaded) {
      std::vector<std::pair<std::string, bool>> sources;  // path, autonomy required
      // The user asked for this skill outright, so secrets_autonomous is not required; entries
      // from skill_context need it.
      if (auto p = read_slash_skill_source_path(ctx, o_.slash_source_owner_token)) sources.emplace_back(*p, false);
      if (request.state && request.state->is_object())
        if (const Json sc = request.state->value("skill_context", Json()); sc.is_array())
          for (const auto& e : sc)
            if (e.is_object() && e.value("path", Json()).is_string()) sources.emplace_back(e["path"].get<std::string>(), true);
      std::set<std::string> done;
      for (const auto& [path, autonomous] : sources) {
        if (path.empty()) continue;
        auto it = registry.find(normalize_path(path));
        if (it == registry.end()) continue;
        const skills::Skill& s = it->second;
        if (!s.enabled || s.required_secrets.empty()) continue;
        if (autonomous && !s.secrets_autonomous) continue;
        if (o_.available_skills && !o_.available_skills->count(s.name)) continue;
        if (!done.insert(s.name).second) continue;
        // With A and B required, C optional and only A supplied, A is bound, B is listed as
        // missing and C leaves no trace.
        for (const auto& req : s.required_secrets) {
          if (auto v = secrets.find(req.name); v != secrets.end()) {
            bound[req.name] = v->second;
            bound_skills.insert(s.name);
          } else if (!req.optional) {
            missing[s.name].insert(req.name);
          }
        }
      }
    }
  }
  // Erasing drops a binding left by an earlier call once its skill is no longer active or its
  // secrets are gone.
  if (bound.empty()) ctx.erase(ACTIVE_SKILL_SECRETS_KEY);
  else ctx[ACTIVE_SKILL_SECRETS_KEY] = Json(bound);
  Json audit = {{"skills", Json(std::vector<std::string>(bound_skills.begin(), bound_skills.end()))},
                {"secrets", Json::array()},
                {"missing", Json::object()}};
  for (const auto& [k, v] : bound) audit["secrets"].push_back(k);
  for (const auto& [k, v] : missing) audit["missing"][k] = Json(std::vector<std::string>(v.begin(), v.end()));
  const Json previous = ctx.value(SKILL_SECRETS_AUDIT_KEY, Json());
  if (previous == audit) return;
  // Nothing bound and nothing missing makes no first record, yet after an earlier audit with
  // entries the same empty result differs from it and is recorded as a change.
  if (previous.is_null() && bound.empty() && missing.empty()) return;
  ctx[SKILL_SECRETS_AUDIT_KEY] = audit;
  for (const auto& [skill, names] : missing) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    mw_log(LogLevel::warning, "Skill " + skill + " is active but required secrets are missing from the request context: " + joined);
  }
  record(scope, "skill_secrets", "bind_secrets", audit);
}

}  // namespace kestrum::agents::middlewares
