/*
 * Reads the middleware sections of the configuration into plain records and keeps five of those
 * records as process-wide settings. Each reader writes into a record that already holds its
 * defaults and files problems in the issue list behind the ObjectReader, so one pass can report
 * problems from several sections and the caller decides whether to reject the result. The settings
 * are a separate layer: a setter publishes a new immutable record, and a getter hands out shared
 * ownership of the current one. The readers never publish; whoever loads the configuration passes
 * the finished records to the setters.
 */
#include "sidecar/kestrum/config/agent_sections.hpp"

#include <algorithm>
#include <atomic>

#include "sidecar/kestrum/config/section_readers.hpp"

namespace kestrum::config {

using linvo::base::FieldPath;
using linvo::base::VJson;

namespace detail {

namespace {

// Success is judged by comparing the issue count before and after, so problems filed earlier by
// other sections do not count against this value. `out` may already be partly written when the
// result is false. A value written as 4000 is stored as 4000.0 with integral set, while 0.8 clears
// integral, which lets a later reader tell the two spellings apart.
bool read_context_size(linvo::base::ValidationIssues& issues, const VJson& v, const FieldPath& loc, ContextSize& out) {
  ObjectReader r(issues, v, loc);
  if (!r.is_mapping()) return false;
  std::size_t before = issues.size();
  r.choice("type", out.type, {"fraction", "tokens", "messages"}, true);
  const VJson* value = r.get("value");
  if (!value) {
    issues.add(r.at("value"), "Field required", "missing");
  } else if (value->is_number_integer() || value->is_number_unsigned()) {
    out.value = value->get<double>();
    out.integral = true;
  } else if (auto d = linvo::base::read_number(*value, r.at("value"), issues)) {
    out.value = *d;
    out.integral = false;
  }
  return issues.size() == before;
}

}  // namespace

void read_title(ObjectReader& r, TitleConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("max_words", out.max_words, {.min = 1, .max = 20});
  r.integer("max_chars", out.max_chars, {.min = 10, .max = 200});
  r.string("model_name", out.model_name);
  r.string("prompt_template", out.prompt_template);
}

void read_summarization(ObjectReader& r, SummarizationConfig& out) {
  r.boolean("enabled", out.enabled);
  r.string("model_name", out.model_name);
  // An absent or null trigger leaves the optional empty, while an empty list sets it to a list
  // without entries. A single mapping and a list of mappings both end as a vector.
  if (const VJson* t = r.get("trigger"); t && !t->is_null()) {
    std::vector<ContextSize> list;
    if (t->is_array()) {
      for (std::size_t i = 0; i < t->size(); ++i) {
        // The index becomes part of the location, so a problem in the second entry is reported
        // under trigger, 1. An entry that fails is left out of the list, but its issue stays
        // filed.
        FieldPath loc = r.at("trigger");
        loc.emplace_back(i);
        ContextSize c;
        if (read_context_size(r.issues(), (*t)[i], loc, c)) list.push_back(c);
      }
    } else {
      ContextSize c;
      if (read_context_size(r.issues(), *t, r.at("trigger"), c)) list.push_back(c);
    }
    out.trigger = std::move(list);
  }
  if (const VJson* k = r.get("keep")) read_context_size(r.issues(), *k, r.at("keep"), out.keep);
  // Absent and null mean different things here: without the key the default of 4000 stays, while
  // an explicit null clears the optional and turns trimming off. That is why presence is tested
  // before the value is looked at.
  if (r.has("trim_tokens_to_summarize")) {
    const VJson* v = r.get("trim_tokens_to_summarize");
    if (v->is_null()) {
      out.trim_tokens_to_summarize.reset();
    } else if (auto i = linvo::base::read_int(*v, r.at("trim_tokens_to_summarize"), r.issues())) {
      out.trim_tokens_to_summarize = *i;
    }
  }
  r.string("summary_prompt", out.summary_prompt);
  r.string_list("skill_file_read_tool_names", out.skill_file_read_tool_names);
}

void read_memory(ObjectReader& r, MemoryConfig& out) {
  r.boolean("enabled", out.enabled);
  r.choice("mode", out.mode, {"middleware", "tool"});
  r.boolean("injection_enabled", out.injection_enabled);
  r.number("shutdown_flush_timeout_seconds", out.shutdown_flush_timeout_seconds, {.min = 1.0, .max = 300.0});
  r.string("manager_class", out.manager_class);
  // Starts from an empty object so that backend_config holds a mapping even when the document has
  // none.
  VJson backend = VJson::object();
  r.mapping("backend_config", backend);
  out.backend_config = JsonBox(std::move(backend));
}

void read_token_usage(ObjectReader& r, TokenUsageConfig& out) { r.boolean("enabled", out.enabled); }

void read_loop_detection(ObjectReader& r, LoopDetectionConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("warn_threshold", out.warn_threshold, {.min = 1});
  r.integer("hard_limit", out.hard_limit, {.min = 1});
  r.integer("window_size", out.window_size, {.min = 1});
  r.integer("max_tracked_threads", out.max_tracked_threads, {.min = 1});
  r.integer("tool_freq_warn", out.tool_freq_warn, {.min = 1});
  r.integer("tool_freq_hard_limit", out.tool_freq_hard_limit, {.min = 1});
  r.entries("tool_freq_overrides", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
    ObjectReader o(r.issues(), v, loc);
    ToolFreqOverride ov;
    if (!o.is_mapping()) return;
    o.integer("warn", ov.warn, {.min = 1}, true);
    o.integer("hard_limit", ov.hard_limit, {.min = 1}, true);
    // Zero is the starting value of both fields and lies below their minimum of 1, so the
    // comparison is made only when both hold positive numbers. This keeps a missing field from
    // also causing a misleading ordering issue. With warn 30 and hard_limit 20 the rule is broken
    // and the issue is filed.
    if (ov.warn > 0 && ov.hard_limit > 0) o.rule(ov.hard_limit >= ov.warn, "hard_limit must be >= warn");
    out.tool_freq_overrides[name] = ov;
  });
  // Both rules run after the reads and compare the effective values, defaults included. A document
  // that sets only warn_threshold to 8 breaks the first rule, because hard_limit is still 5; one
  // that sets only tool_freq_warn to 60 breaks the second against the default of 50.
  r.rule(out.hard_limit >= out.warn_threshold, "hard_limit must be greater than or equal to warn_threshold");
  r.rule(out.tool_freq_hard_limit >= out.tool_freq_warn,
         "tool_freq_hard_limit must be greater than or equal to tool_freq_warn");
}

void read_tool_output(ObjectReader& r, ToolOutputConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("externalize_min_chars", out.externalize_min_chars, {.min = 0});
  r.integer("preview_head_chars", out.preview_head_chars, {.min = 0});
  r.integer("preview_tail_chars", out.preview_tail_chars, {.min = 0});
  r.integer("fallback_max_chars", out.fallback_max_chars, {.min = 0});
  r.integer("fallback_head_chars", out.fallback_head_chars, {.min = 0});
  r.integer("fallback_tail_chars", out.fallback_tail_chars, {.min = 0});
  r.string("storage_subdir", out.storage_subdir);
  r.string_list("exempt_tools", out.exempt_tools);
  r.entries("tool_overrides", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
    // A value that does not read as an integer files its issue and leaves no entry for that tool.
    if (auto i = linvo::base::read_int(v, loc, r.issues())) out.tool_overrides[name] = *i;
  });
}

void read_tool_progress(ObjectReader& r, ToolProgressConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("stagnation_threshold", out.stagnation_threshold, {.min = 1});
  r.integer("warn_escalation_count", out.warn_escalation_count, {.min = 1});
  r.boolean("inject_assessment", out.inject_assessment);
  r.number("jaccard_similarity_threshold", out.jaccard_similarity_threshold, {.min = 0.0, .max = 1.0});
  r.integer("min_word_count_for_similarity", out.min_word_count_for_similarity);
  // The list reader works on a vector, so the set is copied out and back. Starting from the
  // current names keeps the defaults when the key is absent, and rebuilding the set drops
  // duplicates.
  std::vector<std::string> exempt(out.exempt_tools.begin(), out.exempt_tools.end());
  r.string_list("exempt_tools", exempt);
  out.exempt_tools = std::set<std::string>(exempt.begin(), exempt.end());
  r.integer("max_tracked_threads", out.max_tracked_threads, {.min = 1});
}

void read_tool_search(ObjectReader& r, ToolSearchConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("auto_promote_top_k", out.auto_promote_top_k);
  // An out-of-range number is adjusted instead of reported: 9 becomes 5 and 0 becomes 1.
  out.auto_promote_top_k = clamp_auto_promote_top_k(out.auto_promote_top_k);
}

void read_read_before_write(ObjectReader& r, ReadBeforeWriteConfig& out) { r.boolean("enabled", out.enabled); }

namespace {
// Shared by the safety detectors and the guardrail provider, which have the same shape. The config
// mapping starts as an empty object, so an entry that gives only `use` still gets a mapping.
void read_use_config(ObjectReader& r, std::string& use, JsonBox& config) {
  r.string("use", use, true);
  VJson c = VJson::object();
  r.mapping("config", c);
  config = JsonBox(std::move(c));
}
}  // namespace

void read_safety_finish_reason(ObjectReader& r, SafetyFinishReasonConfig& out) {
  r.boolean("enabled", out.enabled);
  // Absent or null detectors leave the optional empty, which stays distinct from an explicit empty
  // list. The list is built aside and assigned at the end, so a value of the wrong type leaves the
  // optional untouched.
  if (const VJson* d = r.has("detectors") ? &*r.get("detectors") : nullptr; d && !d->is_null()) {
    std::vector<SafetyDetectorConfig> list;
    if (!d->is_array()) {
      r.issues().add(r.at("detectors"), "Input should be a valid list", "list_type");
      return;
    }
    for (std::size_t i = 0; i < d->size(); ++i) {
      FieldPath loc = r.at("detectors");
      loc.emplace_back(i);
      ObjectReader o(r.issues(), (*d)[i], loc);
      SafetyDetectorConfig det;
      // An entry that is not a mapping is still added as a blank detector, so positions in the
      // list match those in the document.
      if (o.is_mapping()) read_use_config(o, det.use, det.config);
      list.push_back(std::move(det));
    }
    out.detectors = std::move(list);
  }
}

void read_guardrails(ObjectReader& r, GuardrailsConfig& out) {
  r.boolean("enabled", out.enabled);
  r.boolean("fail_closed", out.fail_closed);
  r.string("passport", out.passport);
  // A null provider reads like an absent one: the optional stays empty and `use` is not asked for.
  if (r.has("provider") && !r.get("provider")->is_null()) {
    r.object("provider", [&](ObjectReader& o) {
      GuardrailProviderConfig p;
      read_use_config(o, p.use, p.config);
      out.provider = std::move(p);
    });
  }
}

void read_circuit_breaker(ObjectReader& r, CircuitBreakerConfig& out) {
  r.integer("failure_threshold", out.failure_threshold);
  r.integer("recovery_timeout_sec", out.recovery_timeout_sec);
}

}  // namespace detail

std::int64_t clamp_auto_promote_top_k(std::int64_t value) { return std::clamp<std::int64_t>(value, 1, 5); }

namespace {

// Holds one published record. A reader's shared pointer keeps its record alive after a setter
// swaps in another, so no lock is needed, but a caller that wants consistent values should fetch
// once and keep the pointer.
template <class T>
struct Setting {
  std::atomic<std::shared_ptr<const T>> value;
};

// These three are filled from the start, so their getters can return the stored pointer directly.
// The two below start empty and must be read through get_or_default.
Setting<TitleConfig> g_title{std::make_shared<const TitleConfig>()};
Setting<SummarizationConfig> g_summarization{std::make_shared<const SummarizationConfig>()};
Setting<MemoryConfig> g_memory{std::make_shared<const MemoryConfig>()};
Setting<ToolSearchConfig> g_tool_search;
Setting<GuardrailsConfig> g_guardrails;

// Installs a default record on first use. If another thread stores one between the load and the
// exchange, the exchange fails and puts that record into `expected`, which is returned, so racing
// first callers share one record and a concurrent setter is not overwritten by defaults.
template <class T>
std::shared_ptr<const T> get_or_default(Setting<T>& s) {
  auto v = s.value.load();
  if (v) return v;
  auto fresh = std::make_shared<const T>();
  std::shared_ptr<const T> expected;
  return s.value.compare_exchange_strong(expected, fresh) ? fresh : expected;
}

}  // namespace

std::shared_ptr<const TitleConfig> get_title_config() { return g_title.value.load(); }
void set_title_config(TitleConfig config) { g_title.value.store(std::make_shared<const TitleConfig>(std::move(config))); }
void reset_title_config() { g_title.value.store(std::make_shared<const TitleConfig>()); }
std::shared_ptr<const SummarizationConfig> get_summarization_config() { return g_summarization.value.load(); }
void set_summarization_config(SummarizationConfig config) {
  g_summarization.value.store(std::make_shared<const SummarizationConfig>(std::move(config)));
}
std::shared_ptr<const MemoryConfig> get_memory_config() { return g_memory.value.load(); }
void set_memory_config(MemoryConfig config) {
  g_memory.value.store(std::make_shared<const MemoryConfig>(std::move(config)));
}
std::shared_ptr<const ToolSearchConfig> get_tool_search_config() { return get_or_default(g_tool_search); }
std::shared_ptr<const ToolSearchConfig> set_tool_search_config(ToolSearchConfig config) {
  // Clamped here as well because a caller may pass a record that never went through
  // read_tool_search.
  config.auto_promote_top_k = clamp_auto_promote_top_k(config.auto_promote_top_k);
  auto v = std::make_shared<const ToolSearchConfig>(std::move(config));
  g_tool_search.value.store(v);
  return v;
}
std::shared_ptr<const GuardrailsConfig> get_guardrails_config() { return get_or_default(g_guardrails); }
std::shared_ptr<const GuardrailsConfig> set_guardrails_config(GuardrailsConfig config) {
  auto v = std::make_shared<const GuardrailsConfig>(std::move(config));
  g_guardrails.value.store(v);
  return v;
}
// Stores null, not a default record; the next get_guardrails_config call creates a fresh default.
void reset_guardrails_config() { g_guardrails.value.store(nullptr); }

}  // namespace kestrum::config
