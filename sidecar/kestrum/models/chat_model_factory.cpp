/*
 * Turns a named model profile into a chat-model client. Classes are first put into the reflection
 * registry, each with a constructor function, its field names and its list of bases.
 * prepare_chat_model then looks up the profile, resolves its class, and edits one settings object
 * in a fixed order: thinking, reasoning effort, endpoint key, timeouts, class-specific defaults,
 * unknown-key warning, and last the caller's arguments. create_chat_model passes the result to the
 * constructor function. Registration has to come before any lookup, which is why the install
 * function does it before filling the agent's slot.
 */
#include "sidecar/kestrum/models/chat_model_factory.hpp"

#include <algorithm>
#include <set>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/models/chat_client.hpp"
#include "sidecar/kestrum/models/codex_chat_model.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"

namespace kestrum::models {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Profile keys that steer this factory or only describe the model, so no client constructor gets
// them from the profile's own fields. The thinking step can still add a `thinking` entry later,
// because it writes to the settings after this filter has run.
const std::set<std::string>& always_removed() {
  static const std::set<std::string> keys = {"use",       "name",          "pricing",         "thinking",
                                             "description", "display_name", "supports_vision", "supports_thinking",
                                             "when_thinking_enabled", "when_thinking_disabled",
                                             "supports_reasoning_effort"};
  return keys;
}

// The configuration keeps key order in a different JSON type, so the value is converted by writing
// it out as text and parsing it again. The result no longer keeps the order of the file.
Json to_json(const nlohmann::ordered_json& v) { return Json::parse(v.dump()); }

// The profile as one mapping: its declared fields and its extra keys.
Json profile_settings(const config::ModelConfig& m) {
  Json s = Json::object();
  const nlohmann::ordered_json& extra = m.extra.get();
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) s[k] = to_json(v);
  // Declared fields are written after the extra keys, so a declared value replaces an extra one of
  // the same name.
  s["model"] = m.model;
  if (m.display_name) s["display_name"] = *m.display_name;
  if (m.description) s["description"] = *m.description;
  if (m.use_responses_api) s["use_responses_api"] = *m.use_responses_api;
  if (m.output_version) s["output_version"] = *m.output_version;
  if (m.stream_chunk_timeout) s["stream_chunk_timeout"] = *m.stream_chunk_timeout;
  for (auto it = s.begin(); it != s.end();) {
    // Null counts as not set: dropping it here lets the later contains() checks fill in defaults.
    // erase returns the next iterator, so the loop advances only when nothing was removed.
    if (always_removed().count(it.key()) || it->is_null()) it = s.erase(it);
    else ++it;
  }
  return s;
}

// Objects are merged key by key and anything else is replaced by `over`. For example
// {"a":{"x":1,"y":2}} with {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. If either side is not an
// object, `over` is returned whole.
Json deep_merge(const Json& base, const Json& over) {
  if (!base.is_object() || !over.is_object()) return over;
  Json out = base;
  for (const auto& [k, v] : over.items()) out[k] = out.contains(k) ? deep_merge(out[k], v) : v;
  return out;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// Follows the keys down through nested objects and gives null as soon as a step is missing or is
// not an object. The pointer refers into `root`, so `root` must outlive it and stay unchanged
// while it is used.
const Json* path_of(const Json& root, std::initializer_list<const char*> keys) {
  const Json* at = &root;
  for (const char* k : keys) {
    if (!at->is_object() || !at->contains(k)) return nullptr;
    at = &(*at)[k];
  }
  return at;
}

// Formats names for the log in the style of a Python list: a and b become ['a', 'b'], and an empty
// vector becomes [].
std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

reflection::ClassInfo chat_class(std::string name, std::vector<std::string> bases, ChatModelClass cls) {
  reflection::ClassInfo info;
  info.name = std::move(name);
  info.bases = std::move(bases);
  info.factory = std::move(cls);
  return info;
}

// Keeps the part before the last colon, so "kestrum.models.patched_openai:PatchedChatOpenAI" gives
// "kestrum.models.patched_openai". The class name is passed to the registry separately.
std::string module_of(const char* path) {
  std::string p(path);
  return p.substr(0, p.rfind(':'));
}

}  // namespace

// Each bases list spells out the further ancestors as well as the direct parent. The two flags say
// whether the class takes `api_base` under that name and whether it takes `stream_usage`;
// prepare_chat_model reads both. The patched classes reuse the field list of the class they
// extend.
void register_model_classes() {
  ChatModelClass openai{ChatOpenAI::create, ChatOpenAI::declared_fields(), false, true};
  ChatModelClass deepseek{ChatDeepSeek::create, ChatDeepSeek::declared_fields(), true, true};
  ChatModelClass patched_ds{PatchedChatDeepSeek::create, ChatDeepSeek::declared_fields(), true, true};
  ChatModelClass patched_oa{PatchedChatOpenAI::create, ChatOpenAI::declared_fields(), false, true};
  reflection::register_class(module_of(CHAT_OPENAI_PATH), chat_class("ChatOpenAI", {OPENAI_COMPATIBLE_FAMILY, BASE_CHAT_MODEL}, openai));
  reflection::register_class(module_of(CHAT_DEEPSEEK_PATH),
                             chat_class("ChatDeepSeek", {"ChatOpenAI", OPENAI_COMPATIBLE_FAMILY, BASE_CHAT_MODEL}, deepseek));
  reflection::register_class(module_of(PATCHED_DEEPSEEK_PATH),
                             chat_class("PatchedChatDeepSeek",
                                        {"ChatDeepSeek", "ChatOpenAI", OPENAI_COMPATIBLE_FAMILY, BASE_CHAT_MODEL}, patched_ds));
  reflection::register_class(module_of(PATCHED_OPENAI_PATH),
                             chat_class("PatchedChatOpenAI", {"ChatOpenAI", OPENAI_COMPATIBLE_FAMILY, BASE_CHAT_MODEL}, patched_oa));
  // Registered for profiles that name it; none of this program's profiles does.
  register_codex_chat_model();
}

// Uses the same fields and flags as PatchedChatDeepSeek, so the settings of a subclass are
// prepared exactly like those of its parent.
void register_deepseek_subclass(const std::string& module_path, const std::string& class_name,
                                std::function<Result<std::shared_ptr<graph::ChatModel>>(Json)> construct) {
  ChatModelClass cls{std::move(construct), ChatDeepSeek::declared_fields(), true, true};
  reflection::register_class(module_path, chat_class(class_name,
                                                     {"PatchedChatDeepSeek", "ChatDeepSeek", "ChatOpenAI",
                                                      OPENAI_COMPATIBLE_FAMILY, BASE_CHAT_MODEL},
                                                     std::move(cls)));
}

Result<PreparedChatModel> prepare_chat_model(const ChatModelOptions& options) {
  // This shared pointer keeps the configuration alive while `profile` below points into it.
  std::shared_ptr<const config::AppConfig> cfg = options.app_config;
  if (!cfg) {
    LINVO_ASSIGN_OR_RETURN(cfg, config::get_app_config());
  }
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    // Without a requested name the first profile is the default, so an empty model list has to be
    // an error before front() is called.
    if (cfg->models.empty()) return Error("LookupError");
    name = cfg->models.front().name;
  }
  const config::ModelConfig* profile = cfg->get_model_config(name);
  if (!profile) return Error("Model " + name + " not found in config");

  // The base passed here asks for a chat model, so a `use` text naming some other kind of class is
  // meant to end as an error instead of reaching the constructor call.
  LINVO_ASSIGN_OR_RETURN(auto info, reflection::resolve_class(profile->use, std::string_view(BASE_CHAT_MODEL)));
  LINVO_ASSIGN_OR_RETURN(ChatModelClass cls, reflection::class_factory<ChatModelClass>(*info));
  const bool openai_family = info->derives_from(OPENAI_COMPATIBLE_FAMILY);

  Json settings = profile_settings(*profile);
  // Kept apart from the settings until the end, so that the steps between can still remove or
  // check single arguments. A value that is not an object counts as no arguments.
  Json kwargs = options.kwargs.is_object() ? options.kwargs : Json::object();

  // Thinking settings: `when_thinking_enabled`, with the `thinking` shortcut merged into its
  // `thinking` entry.
  const bool has_thinking = profile->when_thinking_enabled.has_value() || profile->thinking.has_value();
  Json on = profile->when_thinking_enabled ? to_json(profile->when_thinking_enabled->get()) : Json::object();
  if (!on.is_object()) on = Json::object();
  if (profile->thinking) {
    // The shortcut wins key by key over the longer form: {"type":"enabled","a":1} with the
    // shortcut {"a":2} gives {"type":"enabled","a":2}. The merge is one level deep.
    Json merged = on.contains("thinking") && on["thinking"].is_object() ? on["thinking"] : Json::object();
    const Json shortcut = to_json(profile->thinking->get());
    if (shortcut.is_object())
      for (const auto& [k, v] : shortcut.items()) merged[k] = v;
    on["thinking"] = merged;
  }
  // A profile with no thinking settings passes through here unchanged even when thinking is asked
  // for; the support flag is checked only when there is something to apply. The copy replaces
  // whole top-level keys, so an `extra_body` from the thinking settings takes the place of the
  // profile's own.
  if (options.thinking_enabled && has_thinking) {
    if (!profile->supports_thinking)
      return Error("Model " + name +
                   " does not support thinking. Set `supports_thinking` to true in the `config.yaml` to enable thinking.");
    for (const auto& [k, v] : on.items()) settings[k] = v;
  }
  if (!options.thinking_enabled) {
    // An explicit off block takes precedence, and then nothing is derived from the enabled
    // settings. Otherwise the off switch is inferred from the place where the enabled settings
    // keep their on switch.
    if (profile->when_thinking_disabled) {
      const Json off = to_json(profile->when_thinking_disabled->get());
      if (off.is_object())
        for (const auto& [k, v] : off.items()) settings[k] = v;
    } else if (has_thinking) {
      const Json* type = path_of(on, {"extra_body", "thinking", "type"});
      const Json* kw = path_of(on, {"extra_body", "chat_template_kwargs"});
      const Json* direct = path_of(on, {"thinking", "type"});
      if (type && non_empty_text(*type)) {
        // Merged deeply so other entries survive: {"extra_body":{"top_k":5}} becomes
        // {"extra_body":{"top_k":5,"thinking":{"type":"disabled"}}}. The effort set next lasts
        // only if the profile supports reasoning effort, since the step after this block erases it
        // otherwise.
        settings["extra_body"] = deep_merge(settings.value("extra_body", Json::object()),
                                            Json{{"thinking", {{"type", "disabled"}}}});
        settings["reasoning_effort"] = "minimal";
      } else if (kw && kw->is_object() && (kw->contains("thinking") || kw->contains("enable_thinking"))) {
        Json off = Json::object();
        // Only switches present in the enabled settings are turned off, so
        // {"enable_thinking":true} yields {"enable_thinking":false} and no `thinking` key is
        // introduced.
        for (const char* k : {"thinking", "enable_thinking"})
          if (kw->contains(k)) off[k] = false;
        settings["extra_body"] = deep_merge(settings.value("extra_body", Json::object()), Json{{"chat_template_kwargs", off}});
      } else if (direct && non_empty_text(*direct)) {
        settings["thinking"] = {{"type", "disabled"}};
      }
    }
  }
  // Has to follow the thinking block, which may have set an effort, and precede the Codex block,
  // which sets its own effort whatever this flag says.
  if (!profile->supports_reasoning_effort) {
    kwargs.erase("reasoning_effort");
    settings.erase("reasoning_effort");
  }
  // A class that does not declare `api_base` gets the value as `base_url` instead. If the profile
  // already has another endpoint key, that one stays and `api_base` is dropped with a log entry.
  if (openai_family && !cls.declares_api_base && settings.contains("api_base")) {
    if (settings.contains("base_url") || settings.contains("openai_api_base")) {
      settings.erase("api_base");
      config::config_log(30, "Model config sets both an endpoint key (base_url/openai_api_base) and 'api_base'; using the "
                             "former and ignoring 'api_base'.");
    } else {
      settings["base_url"] = settings["api_base"];
      settings.erase("api_base");
    }
  }
  if (openai_family) {
    // The null test is still needed although profile_settings drops nulls, because the thinking
    // blocks copied in above may bring one back.
    if (!settings.contains("stream_chunk_timeout") || settings["stream_chunk_timeout"].is_null())
      settings["stream_chunk_timeout"] = DEFAULT_STREAM_CHUNK_TIMEOUT;
  } else {
    settings.erase("stream_chunk_timeout");
  }
  if (info->derives_from(CODEX_CHAT_MODEL)) {
    settings.erase("max_tokens");
    // The caller's effort is taken out of kwargs so that the final merge cannot put an unchecked
    // value over the one chosen here.
    const Json asked = kwargs.value("reasoning_effort", Json());
    kwargs.erase("reasoning_effort");
    static const std::set<std::string> levels = {"low", "medium", "high", "xhigh"};
    // With thinking off the effort is "none" whatever was asked. With thinking on, "high" is used
    // as asked, while an unlisted word such as "max" falls back to the profile's effort, or to
    // "medium" if it has none.
    if (!options.thinking_enabled) settings["reasoning_effort"] = "none";
    else if (asked.is_string() && levels.count(asked.get<std::string>())) settings["reasoning_effort"] = asked;
    else if (!settings.contains("reasoning_effort")) settings["reasoning_effort"] = "medium";
  }
  if (info->name == "MindIEChatModel" && !settings.contains("max_retries")) settings["max_retries"] = 1;
  // Also looks at kwargs, so usage reporting is turned on by default only when neither the profile
  // nor the caller has decided it.
  if (!settings.contains("stream_usage") && !kwargs.contains("stream_usage") && cls.declares_stream_usage)
    settings["stream_usage"] = true;
  if (openai_family && !cls.fields.empty()) {
    std::set<std::string> known(cls.fields.begin(), cls.fields.end());
    // Keys accepted in addition to the declared fields, some of them set by the steps above, so
    // they cause no warning.
    for (const char* k : {"model", "extra_body", "model_kwargs", "stream_usage", "default_query", "default_headers",
                          "reasoning_effort", "stream_chunk_timeout"})
      known.insert(k);
    std::vector<std::string> unknown;
    // Runs before the caller's arguments are merged, so the warning covers only keys that came
    // from the profile or from this function. It does not stop construction.
    for (const auto& [k, v] : settings.items())
      if (!known.count(k)) unknown.push_back(k);
    if (!unknown.empty())
      config::config_log(30, "Model '" + name + "' (" + info->name + "): config key(s) " + python_list(unknown) +
                                 " are not recognized parameters of the model class and will be forwarded as-is; this "
                                 "may raise at request time. Check for typos (e.g. 'maxx_tokens' -> 'max_tokens').");
  }
  // The caller's arguments win over the profile's settings of the same key.
  for (const auto& [k, v] : kwargs.items()) settings[k] = v;
  return PreparedChatModel{info->name, std::move(cls), std::move(settings)};
}

Result<std::shared_ptr<graph::ChatModel>> create_chat_model(const ChatModelOptions& options) {
  // A failure to find or prepare the profile is returned to the caller here, before any client is
  // constructed.
  LINVO_ASSIGN_OR_RETURN(PreparedChatModel prepared, prepare_chat_model(options));
  // No tracing provider is enabled in this program, so there are no tracing callbacks to attach.
  return prepared.cls.construct(std::move(prepared.settings));
}

void install_chat_model_factory() {
  register_model_classes();
  agents::lead_agent_slots().create_chat_model =
      [](const agents::ChatModelRequest& q) -> Result<std::shared_ptr<graph::ChatModel>> {
    ChatModelOptions o;
    // The agent marks "no model chosen" with an empty name, while prepare_chat_model expects an
    // absent one. Passing the empty text on would look up a profile with an empty name instead of
    // taking the first.
    o.name = q.name.empty() ? std::nullopt : std::optional<std::string>(q.name);
    o.thinking_enabled = q.thinking_enabled;
    o.app_config = q.app_config;
    o.attach_tracing = false;
    // Added only when set: a null entry in kwargs would overwrite the profile's effort in the
    // final merge.
    if (q.reasoning_effort) o.kwargs["reasoning_effort"] = *q.reasoning_effort;
    return create_chat_model(o);
  };
}

}  // namespace kestrum::models
