/*
 * Inspects the newest model message after a model call and ends, trims, annotates or repeats a
 * turn that loops, was cut off for safety, overspends tokens, launches too many subagents or ends
 * with no answer. The after_model hooks return a null Json for no change, or a partial state that
 * holds rewritten messages. Loop, budget and empty-answer guards also queue a note there, which
 * wrap_model_call appends to the next request and forgets only once that call succeeds. Their
 * per-run state sits behind a mutex that is released before the model is awaited, and before_agent
 * and after_agent clear what a run leaves behind.
 */
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"
#include "sidecar/kestrum/graph/state.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::agents::middlewares {

namespace {

// The pointer refers into state itself, so it is valid only while state lives unchanged. It is
// null when there are no messages, and the message it gives need not come from the model, so
// callers check both.
const Json* newest(const Json& state) {
  if (!state.is_object() || !state.contains("messages") || !state["messages"].is_array() || state["messages"].empty())
    return nullptr;
  return &state["messages"].back();
}

// Gives a copy and falls back to an empty array for a malformed message or a missing list, so
// callers can loop over the result or test empty() without further checks.
Json calls_of(const Json& m) {
  return m.is_object() && m.contains("tool_calls") && m["tool_calls"].is_array() ? m["tool_calls"] : Json::array();
}

Json replace_update(const Json& message) { return Json{{"messages", Json::array({message})}}; }

// Emptying the call list is what ends the tool loop: with no calls left on the message there is
// nothing to execute, and the stop text tells the user why. The message must be a JSON object,
// since value() throws on other types.
Json stripped_with_stop(const Json& m, const std::string& stop) {
  return clone_ai_message_with_tool_calls(m, Json::array(), append_stop_text(m.value("content", Json()), stop));
}

// MD5 serves here as a compact label for comparing call sets. It gives 16 bytes, so 32 hex digits,
// of which the one caller keeps 12.
std::string md5_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// Accepts a line number sent as a number or as text. The text must be used up entirely: "150"
// gives 150, while "150x" or an out-of-range number gives the fallback, because stoll either stops
// early or throws.
long long as_line(const Json& v, long long fallback) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) return n;
    } catch (...) {
    }
  }
  return fallback;
}

// The requests of one model call that carry a queued text; they go after every message.
graph::ModelRequest with_note(graph::ModelRequest request, const std::string& name, const std::vector<std::string>& texts) {
  // Repeats are dropped but first-seen order is kept, so {a, b, a} is sent as a, a blank line,
  // then b. Callers pass at least one text, otherwise an empty note would be appended.
  std::vector<std::string> distinct;
  for (const auto& t : texts)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  std::string joined;
  for (std::size_t i = 0; i < distinct.size(); ++i) joined += (i ? "\n\n" : "") + distinct[i];
  request.messages.push_back(request_note(name, joined));
  return request;
}

}  // namespace

// ---------------------------------------------------------------- loop detection

std::string tool_calls_fingerprint(const Json& tool_calls) {
  // Reduces the calls of one message to a label that stays equal when the model repeats itself
  // with small variations. Each object entry becomes "name:key", where the key keeps only what
  // matters for that tool.
  std::vector<std::string> entries;
  for (const auto& c : tool_calls) {
    if (!c.is_object()) continue;
    const std::string name = c.value("name", Json()).is_string() ? c["name"].get<std::string>() : "";
    Json args = Json::object();
    // Holds arguments that are not a JSON object: unparsable text as it came, other JSON values as
    // their dump. Arguments sent as a string that parses to an object are treated like a real
    // object, so both spellings give the same label.
    std::optional<std::string> fallback;
    const Json raw = c.value("args", Json());
    if (raw.is_object()) {
      args = raw;
    } else if (raw.is_string()) {
      Json p = Json::parse(raw.get<std::string>(), nullptr, false);
      if (p.is_discarded()) fallback = raw.get<std::string>();
      else if (p.is_object()) args = p;
      else fallback = p.dump();
    } else if (!raw.is_null()) {
      fallback = raw.dump();
    }
    std::string key;
    if (name == "read_file" && !fallback) {
      long long a = as_line(args.value("start_line", Json()), 1);
      long long b = as_line(args.value("end_line", Json()), a);
      if (a > b) std::swap(a, b);
      a = std::max(1LL, a);
      b = std::max(1LL, b);
      const Json p = args.value("path", Json(""));
      key = (p.is_string() ? p.get<std::string>() : p.dump()) + ":" + std::to_string((a - 1) / 200) + "-" +
            std::to_string((b - 1) / 200);
    } else if (name == "write_file" || name == "str_replace") {
      // Edits use the full arguments, since several different changes to one path are normal
      // progress and must not look like a loop.
      key = fallback ? *fallback : args.dump();
    } else {
      // For other tools only these arguments count when at least one is present, so the same
      // command with a reworded description still matches. Without them the raw fallback or the
      // whole argument object is used.
      Json salient = Json::object();
      for (const char* k : {"path", "url", "query", "command", "pattern", "glob", "cmd"})
        if (args.contains(k) && !args[k].is_null()) salient[k] = args[k];
      key = !salient.empty() ? salient.dump() : (fallback ? *fallback : args.dump());
    }
    entries.push_back(name + ":" + key);
  }
  // Sorting makes the label independent of the order in which the model listed its calls.
  // Duplicates stay, so two identical calls differ from one.
  std::sort(entries.begin(), entries.end());
  return md5_hex(Json(entries).dump()).substr(0, 12);
}

// The per-tool window must be at least as long as the largest hard limit, or a count taken inside
// it could never reach that limit. With a window of 20, a general limit of 50 and one override of
// 80, it becomes 80.
LoopDetectionMiddleware::LoopDetectionMiddleware(LoopSettings s) : s_(std::move(s)) {
  long long w = std::max(s_.window_size, s_.tool_freq_hard_limit);
  for (const auto& [k, v] : s_.tool_freq_overrides) w = std::max(w, v.second);
  freq_window_ = static_cast<std::size_t>(w);
}

// An override is stored as a pair with the warning level first and the hard limit second; the
// constructor and after_model rely on that order.
std::shared_ptr<LoopDetectionMiddleware> LoopDetectionMiddleware::from_config(const config::LoopDetectionConfig& c) {
  LoopSettings s;
  s.warn_threshold = c.warn_threshold;
  s.hard_limit = c.hard_limit;
  s.window_size = c.window_size;
  s.max_tracked_threads = c.max_tracked_threads;
  s.tool_freq_warn = c.tool_freq_warn;
  s.tool_freq_hard_limit = c.tool_freq_hard_limit;
  for (const auto& [k, v] : c.tool_freq_overrides) s.tool_freq_overrides[k] = {v.warn, v.hard_limit};
  return std::make_shared<LoopDetectionMiddleware>(std::move(s));
}

// The caller must hold mu_. Pending notes are keyed by thread and run together, so they have to be
// searched for the thread. Stop reasons are keyed by run alone and stay.
void LoopDetectionMiddleware::drop_thread(const std::string& thread) {
  threads_.erase(thread);
  lru_.remove(thread);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.first == thread) {
      pending_order_.remove(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Warnings left by earlier runs of this thread would be out of place in the new one, so they are
// dropped, while those of the current run stay. The call history is kept on purpose: it belongs to
// the thread and spans runs.
linvo::base::Result<Json> LoopDetectionMiddleware::before_agent(const Json&, graph::RunScope& scope) {
  const std::string thread = thread_id_of(&scope, "default");
  const std::string run = run_id_of(&scope);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.first == thread && it->first.second != run) {
      pending_order_.remove(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return Json();
}

// Clears only undelivered warnings. The stop reason must outlive this hook so that
// consume_stop_reason can still fetch it once the run has ended.
linvo::base::Result<Json> LoopDetectionMiddleware::after_agent(const Json&, graph::RunScope& scope) {
  const Key key{thread_id_of(&scope, "default"), run_id_of(&scope)};
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(key);
  pending_order_.remove(key);
  return Json();
}

// Runs two checks in turn: first whether the same set of calls recurs in the thread's recent
// history, then, if that neither stops nor newly warns, how often single tools were called. The
// decision is made under the lock; the message is rewritten after it is released.
linvo::base::Result<Json> LoopDetectionMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  const Json* m = newest(state);
  if (!m || !is_type(*m, "ai") || calls_of(*m).empty()) return Json();
  const Json calls = calls_of(*m);
  const std::string fp = tool_calls_fingerprint(calls);
  const std::string thread = thread_id_of(&scope, "default");
  const std::string run = run_id_of(&scope);
  std::optional<std::string> hard, warning;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moves the thread to the most recently used end, so the eviction below reaches it last.
    lru_.remove(thread);
    lru_.push_back(thread);
    Thread& t = threads_[thread];
    while (static_cast<long long>(lru_.size()) > s_.max_tracked_threads) {
      // This must be a copy: drop_thread removes the element from lru_, and a reference to the
      // front would dangle while it is still in use there.
      const std::string victim = lru_.front();
      mw_log(LogLevel::debug, "Evicted loop tracking for thread " + victim + " (LRU)");
      drop_thread(victim);
    }
    // Looked up again after the evictions, so there is a valid entry even when the limit is so
    // small that the loop dropped this very thread.
    Thread& th = threads_[thread];
    (void)t;
    th.history.push_back(fp);
    while (static_cast<long long>(th.history.size()) > s_.window_size) th.history.pop_front();
    // A warning is remembered only while its fingerprint is still in the history. Once it has slid
    // out, the same calls can earn a fresh warning.
    for (auto it = th.warned.begin(); it != th.warned.end();)
      it = std::find(th.history.begin(), th.history.end(), *it) == th.history.end() ? th.warned.erase(it) : std::next(it);
    // The count includes the current response, which was pushed above. With a warning level of 3
    // and a hard limit of 5, the third identical set in the window warns, the fourth only feeds
    // the per-tool counts, and the fifth is stopped.
    const long long count = std::count(th.history.begin(), th.history.end(), fp);
    if (count >= s_.hard_limit) {
      std::string names;
      for (const auto& c : calls) names += (names.empty() ? "" : ",") + c.value("name", std::string());
      mw_log(LogLevel::error, "Loop hard limit reached — forcing stop (thread=" + thread + " fingerprint=" + fp +
                                  " count=" + std::to_string(count) + " tools=" + names + ")");
      hard = "[FORCED STOP] Repeated tool calls exceeded the safety limit. Producing final answer with results "
             "collected so far.";
    } else if (count >= s_.warn_threshold && !th.warned.count(fp)) {
      th.warned.insert(fp);
      mw_log(LogLevel::warning, "Repetitive tool calls detected — injecting warning (thread=" + thread + ")");
      warning = "[LOOP DETECTED] You are repeating the same tool calls. Stop calling tools and produce your final "
                "answer now. If you cannot complete the task, summarize what you accomplished so far.";
    } else {
      // Catches a model that keeps calling one tool with changing arguments, which the fingerprint
      // cannot see. Responses that were just warned or stopped for repetition do not reach these
      // counts.
      for (const auto& c : calls) {
        const std::string name = c.value("name", Json()).is_string() ? c["name"].get<std::string>() : "";
        if (name.empty()) continue;
        th.names.push_back(name);
        ++th.counts[name];
        // counts mirrors names: a name that leaves the window lowers its count, and a count at
        // zero is erased. With a window of 3 holding a, b, a, adding b pushes out the first a and
        // leaves a=1, b=2.
        while (th.names.size() > freq_window_) {
          const std::string old = th.names.front();
          th.names.pop_front();
          if (--th.counts[old] <= 0) th.counts.erase(old);
        }
        long long warn = s_.tool_freq_warn, lim = s_.tool_freq_hard_limit;
        if (auto o = s_.tool_freq_overrides.find(name); o != s_.tool_freq_overrides.end())
          warn = o->second.first, lim = o->second.second;
        const long long n = th.counts[name];
        // The hard limit is tested before the warning so that a tool at or over it stops even if
        // it was never warned about. The loop ends at the first call that trips either check, and
        // later calls of this message are not counted.
        if (n >= lim) {
          hard = "[FORCED STOP] Tool " + name + " called " + std::to_string(n) +
                 " times — exceeded the per-tool safety limit. Producing final answer with results collected so far.";
          break;
        }
        if (n >= warn && !th.freq_warned.count(name)) {
          th.freq_warned.insert(name);
          warning = "[LOOP DETECTED] You have called " + name + " " + std::to_string(n) +
                    " times without producing a final answer. Stop calling tools and produce your final answer now. "
                    "If you cannot complete the task, summarize what you accomplished so far.";
          break;
        }
        // Falling below the warning level arms the warning again, so a tool that was quiet for a
        // while is warned about a second time if it climbs back.
        if (n < warn) th.freq_warned.erase(name);
      }
    }
    // A hard stop takes precedence and queues nothing, as the message loses its calls and the stop
    // text is already in its content.
    if (hard) {
      stop_reasons_.set(run, "loop_capped");
    } else if (warning) {
      // The same text is queued once per thread and run, and only the four newest texts are kept,
      // so a run whose model calls keep failing cannot pile up notes.
      const Key key{thread, run};
      auto& list = pending_[key];
      if (std::find(list.begin(), list.end(), *warning) == list.end()) list.push_back(*warning);
      while (list.size() > 4) list.erase(list.begin());
      pending_order_.remove(key);
      pending_order_.push_back(key);
      // Bounds the queue over all runs, with at least one key allowed: 100 tracked threads permit
      // 200 keys. The oldest keys go first, but the key just written is skipped, so the new
      // warning survives.
      const std::size_t max_keys = static_cast<std::size_t>(std::max(1LL, 2 * s_.max_tracked_threads));
      for (auto it = pending_order_.begin(); pending_.size() > max_keys && it != pending_order_.end();) {
        if (*it == key) {
          ++it;
          continue;
        }
        pending_.erase(*it);
        it = pending_order_.erase(it);
      }
    }
  }
  if (!hard) return Json();
  set_stop_reason(&scope, "loop_capped");
  return replace_update(stripped_with_stop(*m, *hard));
}

// Delivers queued warnings as a trailing note on the outgoing request only; the stored
// conversation is not touched here.
graph::Task<graph::ModelResponse> LoopDetectionMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                          graph::ModelHandler next) {
  const Key key{thread_id_of(request.runtime, "default"), run_id_of(request.runtime)};
  std::vector<std::string> texts;
  {
    // The texts are copied so the lock can be released before the model is awaited. Holding it
    // across the suspension would block other runs for the length of a model call.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) texts = it->second;
  }
  if (texts.empty()) co_return co_await next(std::move(request));
  auto r = co_await next(with_note(std::move(request), "loop_warning", texts));
  // Only a successful call counts as delivery; after a failure the warnings stay queued for the
  // next attempt. The sent texts are removed by value instead of clearing the list, because others
  // may have been added while the call was under way.
  if (r.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      auto& list = it->second;
      for (const auto& t : texts) list.erase(std::remove(list.begin(), list.end(), t), list.end());
      if (list.empty()) {
        pending_.erase(it);
        pending_order_.remove(key);
      }
    }
  }
  co_return r;
}

std::optional<std::string> LoopDetectionMiddleware::consume_stop_reason(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_reasons_.pop(run_id);
}

// With a thread given, its history and warnings go but stop reasons remain, since they are stored
// by run id. Without one, the whole state is emptied.
void LoopDetectionMiddleware::reset(const std::optional<std::string>& thread) {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread) {
    drop_thread(*thread);
    return;
  }
  threads_.clear();
  lru_.clear();
  pending_.clear();
  pending_order_.clear();
  stop_reasons_.clear();
}

// ---------------------------------------------------------------- safety finish reason

std::string quoted_repr(const std::string& s) {
  // Quotes in the manner of Python's repr: double quotes are used only if the text has a single
  // quote and no double quote. So it's becomes "it's", while a'b"c stays in single quotes with its
  // inner single quote escaped.
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged. As
  // signed values they would be negative and fall into the control-character branch.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  return out + q;
}

namespace {

// Providers put the same field in different places, so response_metadata is tried first and
// additional_kwargs second. An empty or non-string value counts as absent and lets the search go
// on.
std::optional<std::string> read_field(const Json& m, const char* key) {
  for (const char* where : {"response_metadata", "additional_kwargs"}) {
    const Json meta = m.value(where, Json());
    if (meta.is_object() && meta.contains(key) && meta[key].is_string() && !meta[key].get<std::string>().empty())
      return meta[key].get<std::string>();
  }
  return std::nullopt;
}

std::string cased(const std::string& s, bool upper) {
  return upper ? linvo::base::ascii_upper(s) : linvo::base::ascii_lower(s);
}

// Matches one metadata field against a set of values regardless of ASCII case: the configured
// values are folded when it is built, and the message's value is folded the same way in detect.
// The result still reports the value in its original spelling.
class FieldDetector final : public SafetyTerminationDetector {
 public:
  FieldDetector(std::string name, std::string field, std::vector<std::string> values, bool upper, std::string extras_key)
      : name_(std::move(name)), field_(std::move(field)), upper_(upper), extras_key_(std::move(extras_key)) {
    for (auto& v : values) values_.insert(cased(v, upper_));
  }
  std::string name() const override { return name_; }
  std::optional<SafetyTermination> detect(const Json& m) const override {
    if (!m.is_object()) return std::nullopt;
    auto v = read_field(m, field_.c_str());
    if (!v || !values_.count(cased(*v, upper_))) return std::nullopt;
    SafetyTermination t{name_, field_, *v, Json::object()};
    // Extras are taken from response_metadata only, even when the matched field came from
    // additional_kwargs. Null and empty extras are left out, and an empty extras key turns the
    // step off.
    const Json rm = m.value("response_metadata", Json());
    if (!extras_key_.empty() && rm.is_object() && rm.contains(extras_key_) && !rm[extras_key_].is_null() &&
        !rm[extras_key_].empty())
      t.extras[extras_key_] = rm[extras_key_];
    return t;
  }

 private:
  std::string name_, field_;
  std::set<std::string> values_;
  bool upper_;
  std::string extras_key_;
};

// A configured key replaces the default list instead of adding to it. A single string counts as a
// list of one, and entries that are not strings are skipped, so a key that holds null gives an
// empty list that matches nothing.
std::vector<std::string> option_list(const Json& config, const char* key, std::vector<std::string> dflt) {
  if (!config.is_object() || !config.contains(key)) return dflt;
  std::vector<std::string> out;
  const Json& v = config[key];
  if (v.is_string()) out.push_back(v.get<std::string>());
  else if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

std::shared_ptr<SafetyTerminationDetector> openai_detector(const Json& c = Json()) {
  return std::make_shared<FieldDetector>("openai_compatible_content_filter", "finish_reason",
                                         option_list(c, "finish_reasons", {"content_filter"}), false,
                                         "content_filter_results");
}
std::shared_ptr<SafetyTerminationDetector> anthropic_detector(const Json& c = Json()) {
  return std::make_shared<FieldDetector>("anthropic_refusal", "stop_reason", option_list(c, "stop_reasons", {"refusal"}),
                                         false, "");
}
// Reads the same finish_reason field as the OpenAI-style detector. The default value lists do not
// overlap, so under the defaults at most one of the two matches a given message.
std::shared_ptr<SafetyTerminationDetector> gemini_detector(const Json& c = Json()) {
  return std::make_shared<FieldDetector>(
      "gemini_safety", "finish_reason",
      option_list(c, "finish_reasons",
                  {"SAFETY", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "RECITATION", "IMAGE_SAFETY",
                   "IMAGE_PROHIBITED_CONTENT", "IMAGE_RECITATION"}),
      true, "safety_ratings");
}

}  // namespace

std::vector<std::shared_ptr<SafetyTerminationDetector>> default_detectors() {
  return {openai_detector(), anthropic_detector(), gemini_detector()};
}

// Only the part after the last dot or colon selects the detector: "pkg.mod:GeminiSafetyDetector"
// and plain "GeminiSafetyDetector" give the same one, and the prefix is not checked. An unknown
// name is an error that quotes the full input.
linvo::base::Result<std::shared_ptr<SafetyTerminationDetector>> make_detector(const std::string& use, const Json& config) {
  const auto cut = use.find_last_of(".:");
  const std::string cls = cut == std::string::npos ? use : use.substr(cut + 1);
  if (cls == "OpenAICompatibleContentFilterDetector") return openai_detector(config);
  if (cls == "AnthropicRefusalDetector") return anthropic_detector(config);
  if (cls == "GeminiSafetyDetector") return gemini_detector(config);
  return linvo::base::Error(use + " did not produce a SafetyTerminationDetector (got NoneType); ensure it has a `name` "
                                  "attribute and a `detect(message)` method");
}

SafetyFinishReasonMiddleware::SafetyFinishReasonMiddleware(std::vector<std::shared_ptr<SafetyTerminationDetector>> d)
    : detectors_(d.empty() ? default_detectors() : std::move(d)) {}

linvo::base::Result<std::shared_ptr<SafetyFinishReasonMiddleware>> SafetyFinishReasonMiddleware::from_config(
    const config::SafetyFinishReasonConfig& section) {
  // An omitted list means the built-in detectors, while an explicitly empty one is refused. The
  // constructor turns an empty list into the defaults, so without this check an empty setting
  // would quietly switch on the very detectors it seemed to remove.
  if (!section.detectors) return std::make_shared<SafetyFinishReasonMiddleware>();
  if (section.detectors->empty())
    return linvo::base::Error(
        "safety_finish_reason.detectors must be omitted (use built-ins) or contain at least one entry; use "
        "enabled=false to disable the middleware entirely.");
  std::vector<std::shared_ptr<SafetyTerminationDetector>> out;
  for (const auto& d : *section.detectors) {
    // The first entry that cannot be made fails the whole section, so a middleware never starts
    // with only part of its configured detectors.
    LINVO_ASSIGN_OR_RETURN(auto det, make_detector(d.use, Json::parse(d.config.get().dump())));
    out.push_back(std::move(det));
  }
  return std::make_shared<SafetyFinishReasonMiddleware>(std::move(out));
}

// Acts only on responses that carry tool calls, since a safety stop can cut their arguments short.
// A stopped response without calls is left as it is.
linvo::base::Result<Json> SafetyFinishReasonMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  const Json* m = newest(state);
  if (!m || !is_type(*m, "ai") || calls_of(*m).empty()) return Json();
  std::optional<SafetyTermination> hit;
  // The first match wins, so the order of the detectors decides which one is reported. A detector
  // that throws a standard exception counts as no match and the next one is asked, so one broken
  // detector does not end the run.
  for (const auto& d : detectors_) {
    try {
      hit = d->detect(*m);
    } catch (const std::exception&) {
      mw_log(LogLevel::warning, "SafetyTerminationDetector " + quoted_repr(d->name()) + " raised; treating as no-match");
      hit.reset();
    }
    if (hit) break;
  }
  if (!hit) return Json();
  set_stop_reason(&scope, "safety_capped");
  const Json calls = calls_of(*m);
  // The name list keeps one entry per call, using "unknown" for a missing name, so its length
  // equals the reported count. Ids are listed only where present, so that list may be shorter.
  Json names = Json::array(), ids = Json::array();
  for (const auto& c : calls) {
    names.push_back(c.value("name", Json()).is_string() && !c["name"].get<std::string>().empty() ? c["name"].get<std::string>()
                                                                                                  : "unknown");
    if (c.value("id", Json()).is_string() && !c["id"].get<std::string>().empty()) ids.push_back(c["id"]);
  }
  const std::string text = "The model provider stopped this response with a safety-related signal (" + hit->reason_field +
                           "=" + quoted_repr(hit->reason_value) + ", detector=" + quoted_repr(hit->detector) +
                           "). Any tool calls produced in this turn were suppressed because their arguments may be "
                           "truncated and unsafe to execute. Please rephrase the request or ask for a narrower output.";
  // The calls are removed and the explanation is added to whatever text the model had already
  // produced, so partial output is not lost.
  Json out = clone_ai_message_with_tool_calls(*m, Json::array(), append_explanation(m->value("content", Json()), text));
  out["additional_kwargs"]["safety_termination"] = {{"detector", hit->detector},
                                                    {"reason_field", hit->reason_field},
                                                    {"reason_value", hit->reason_value},
                                                    {"suppressed_tool_call_count", calls.size()},
                                                    {"suppressed_tool_call_names", names},
                                                    {"extras", hit->extras}};
  // Stays null when the context has no thread_id; unlike loop detection, no default name is put
  // in, so log and event show that it was missing.
  const Json thread = scope.context.is_object() && scope.context.contains("thread_id") ? scope.context["thread_id"] : Json();
  mw_log(LogLevel::warning, "Provider safety termination detected — suppressed " + std::to_string(calls.size()) +
                                " tool call(s) (thread=" + thread.dump() + " detector=" + hit->detector + " field=" +
                                hit->reason_field + " value=" + hit->reason_value + " tools=" + names.dump() + ")");
  scope.write_custom(Json{{"type", "safety_termination"},
                          {"detector", hit->detector},
                          {"reason_field", hit->reason_field},
                          {"reason_value", hit->reason_value},
                          {"suppressed_tool_call_count", calls.size()},
                          {"suppressed_tool_call_names", names},
                          {"thread_id", thread}});
  // The journal is optional and comes last. A standard exception while recording is only logged,
  // so the calls stay suppressed even if the record cannot be written.
  if (const auto* rt = &scope.host; *rt && (*rt)->journal) {
    try {
      (*rt)->journal->record_middleware("safety_termination", "SafetyFinishReasonMiddleware", "after_model",
                                        "suppress_tool_calls",
                                        Json{{"detector", hit->detector},
                                             {"reason_field", hit->reason_field},
                                             {"reason_value", hit->reason_value},
                                             {"suppressed_tool_call_count", calls.size()},
                                             {"suppressed_tool_call_names", names},
                                             {"suppressed_tool_call_ids", ids},
                                             {"message_id", m->contains("id") ? (*m)["id"] : Json()},
                                             {"extras", hit->extras}});
    } catch (const std::exception& e) {
      mw_log(LogLevel::debug, std::string("safety termination journal record failed: ") + e.what());
    }
  }
  return replace_update(out);
}

// ---------------------------------------------------------------- token budget

std::string with_thousands(long long n) {
  // Commas go in from the right, so the positions still to be handled do not shift. For 1234567
  // the index starts at 4, giving 1234,567, then 1, giving 1,234,567. The sign is set aside and
  // put back at the end.
  std::string s = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return n < 0 ? "-" + s : s;
}

TokenBudgetMiddleware::TokenBudgetMiddleware(TokenBudgetSettings s) : s_(std::move(s)) {}

std::shared_ptr<TokenBudgetMiddleware> TokenBudgetMiddleware::from_config(const config::TokenBudgetConfig& c) {
  TokenBudgetSettings s;
  s.enabled = c.enabled;
  s.max_tokens = c.max_tokens;
  s.max_input_tokens = c.max_input_tokens;
  s.max_output_tokens = c.max_output_tokens;
  s.warn_threshold = c.warn_threshold;
  s.hard_stop_threshold = c.hard_stop_threshold;
  return std::make_shared<TokenBudgetMiddleware>(s);
}

namespace {
// Gives input and output tokens in that order. Missing metadata or a non-numeric count reads as 0,
// so a message without usage adds nothing to the budget.
std::pair<long long, long long> usage_pair(const Json& m) {
  const Json u = m.value("usage_metadata", Json());
  auto n = [&](const char* k) {
    return u.is_object() && u.contains(k) && u[k].is_number() ? u[k].get<long long>() : 0LL;
  };
  return {n("input_tokens"), n("output_tokens")};
}
}  // namespace

// Takes the usage of messages already in the conversation as a baseline, so tokens spent by
// earlier turns are not charged to this run. Messages without an id cannot be tracked and are
// passed over, here and in after_model.
linvo::base::Result<Json> TokenBudgetMiddleware::before_agent(const Json& state, graph::RunScope& scope) {
  if (!s_.enabled || !state.contains("messages") || !state["messages"].is_array() || state["messages"].empty()) return Json();
  const std::string run = run_id_of(&scope);
  std::lock_guard<std::mutex> lock(mu_);
  // Both entries are created only if absent, so entering again with the same run id keeps the
  // usage counted so far.
  if (!seen_.contains(run)) seen_.set(run, {});
  if (!usage_.contains(run)) usage_.set(run, {});
  auto* seen = seen_.get(run);
  for (const auto& m : state["messages"])
    if (is_type(m, "ai"))
      if (auto id = graph::message_id(m)) (*seen)[*id] = usage_pair(m);
  return Json();
}

linvo::base::Result<Json> TokenBudgetMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  if (!s_.enabled) return Json();
  const Json* m = newest(state);
  if (!m || !is_type(*m, "ai")) return Json();
  const std::string run = run_id_of(&scope);
  std::optional<std::string> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!seen_.contains(run)) seen_.set(run, {});
    if (!usage_.contains(run)) usage_.set(run, {});
    auto* seen = seen_.get(run);
    Usage* u = usage_.get(run);
    // Walks through the whole conversation and not just the newest message, because usage on older
    // messages can grow later, as when TokenUsageMiddleware adds a subagent's tokens to the
    // message that launched it.
    for (const auto& msg : state["messages"]) {
      if (!is_type(msg, "ai")) continue;
      auto id = graph::message_id(msg);
      if (!id) continue;
      const auto now = usage_pair(msg);
      const auto before = seen->count(*id) ? (*seen)[*id] : std::pair<long long, long long>{0, 0};
      // Only growth since the last look is charged. A message seen at 100 input and 20 output that
      // now shows 160 and 30 adds 60 and 10, so 70 to the total; a count that shrank adds nothing.
      const long long di = std::max(0LL, now.first - before.first), d_o = std::max(0LL, now.second - before.second);
      if (di > 0 || d_o > 0) {
        u->input += di;
        u->output += d_o;
        u->total += di + d_o;
        (*seen)[*id] = now;
      }
    }
    if (u->total <= 0) return Json();
    std::string reason = "total";
    long long used = u->total, budget = s_.max_tokens;
    double frac = static_cast<double>(u->total) / static_cast<double>(s_.max_tokens);
    // Picks the limit that is closest to being used up. With 60,000 of 100,000 total (0.6) and
    // 9,000 of 10,000 output (0.9), the output limit decides and is named in the text. On a tie
    // the earlier one stays: total, then input, then output.
    auto consider = [&](const char* name, long long value, const std::optional<long long>& limit) {
      if (!limit) return;
      const double f = static_cast<double>(value) / static_cast<double>(*limit);
      if (f > frac) frac = f, reason = name, used = value, budget = *limit;
    };
    consider("input", u->input, s_.max_input_tokens);
    consider("output", u->output, s_.max_output_tokens);
    // The hard stop is tested first and is not limited to once per run, so later responses of the
    // same run are stopped as well. The warning is given once, guarded by warned_.
    if (frac >= s_.hard_stop_threshold) {
      mw_log(LogLevel::warning, "Token budget hard stop triggered for run " + run + ": " + reason + " limit exceeded");
      stop_reasons_.set(run, "token_capped");
      stop = "[TOKEN BUDGET EXCEEDED] The " + reason + " token usage (" + with_thousands(used) +
             ") has exceeded the safety limit (" + with_thousands(budget) + "). Producing final answer with results "
             "collected so far.";
    } else if (frac >= s_.warn_threshold && !warned_.contains(run)) {
      warned_.set(run, true);
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.1f", frac * 100);
      mw_log(LogLevel::info, "Token budget warning triggered for run " + run + ": " + reason + " limit at " + pct + "%");
      // The note to the model shows a whole percentage while the log keeps one decimal: a fraction
      // of 0.827 is logged as 82.7% and announced as 83%.
      const double rounded = std::nearbyint(frac * 100);
      if (!pending_.contains(run)) pending_.set(run, {});
      pending_.get(run)->push_back("[TOKEN BUDGET WARNING] You have used " + with_thousands(used) + " of your " +
                                   with_thousands(budget) + " " + reason + " token budget (" +
                                   std::to_string(static_cast<long long>(rounded)) +
                                   "%). Wrap up your current work and produce a final answer. Avoid starting new tool "
                                   "calls unless absolutely necessary.");
    }
  }
  if (!stop) return Json();
  set_stop_reason(&scope, "token_capped");
  return replace_update(stripped_with_stop(*m, *stop));
}

// Drops the run's counters and undelivered notes but leaves the stop reason, which
// consume_stop_reason takes out later.
linvo::base::Result<Json> TokenBudgetMiddleware::after_agent(const Json&, graph::RunScope& scope) {
  if (!s_.enabled) return Json();
  const std::string run = run_id_of(&scope);
  std::lock_guard<std::mutex> lock(mu_);
  warned_.pop(run);
  pending_.pop(run);
  seen_.pop(run);
  usage_.pop(run);
  return Json();
}

graph::Task<graph::ModelResponse> TokenBudgetMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                        graph::ModelHandler next) {
  if (!s_.enabled) co_return co_await next(std::move(request));
  const std::string run = run_id_of(request.runtime);
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* p = pending_.get(run)) texts = *p;
  }
  if (texts.empty()) co_return co_await next(std::move(request));
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
  request.messages.push_back(request_note("budget_warning", joined));
  auto r = co_await next(std::move(request));
  if (r.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* p = pending_.get(run)) {
      // New texts are only added at the back, so the first ones in the list are those just sent.
      // The min() keeps the erase in range if the list became shorter during the call.
      p->erase(p->begin(), p->begin() + static_cast<long>(std::min(texts.size(), p->size())));
      if (p->empty()) pending_.pop(run);
    }
  }
  co_return r;
}

std::optional<std::string> TokenBudgetMiddleware::consume_stop_reason(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_reasons_.pop(run_id);
}

void TokenBudgetMiddleware::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  warned_.clear();
  pending_.clear();
  seen_.clear();
  usage_.clear();
  stop_reasons_.clear();
}

// ---------------------------------------------------------------- token usage

namespace {

// Returns the trimmed text, or null if the value is missing, not a string or blank, so callers can
// tell "nothing useful" with a single is_null check.
Json text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return Json();
  std::string s = args[key].get<std::string>();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return Json();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Json normalize_todos(const Json& v) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const auto& t : v) {
    if (!t.is_object()) continue;
    Json c = text_arg(t, "content");
    std::string status = t.value("status", Json()).is_string() ? t["status"].get<std::string>() : "pending";
    if (status != "pending" && status != "completed" && status != "in_progress") status = "pending";
    out.push_back(Json{{"content", c.is_null() ? "" : c.get<std::string>()}, {"status", status}});
  }
  return out;
}

void todo_actions(const Json& before, const Json& after, const Json& call_id, Json& actions) {
  std::vector<bool> matched(before.size(), false);
  std::size_t produced = 0;
  auto kind_for = [](const std::string& status) {
    return status == "completed" ? "todo_complete" : status == "in_progress" ? "todo_start" : "todo_update";
  };
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string content = after[i]["content"];
    if (content.empty()) continue;
    std::optional<std::size_t> match;
    // Records that the old plan has this content even if its entries are already taken. A surplus
    // duplicate then counts as a new item and not as a reworded neighbour.
    bool occurs = false;
    for (std::size_t j = 0; j < before.size(); ++j)
      if (before[j]["content"] == content) {
        occurs = true;
        if (!matched[j]) {
          match = j;
          break;
        }
      }
    // Position is used only when the content is nowhere in the old plan and the old item in the
    // same place is still free. That is read as an item whose wording changed.
    if (!match && !occurs && i < before.size() && !matched[i]) match = i;
    std::string kind;
    if (match) {
      matched[*match] = true;
      const Json& e = before[*match];
      if (e["content"] == content && e["status"] == after[i]["status"]) continue;
      kind = e["content"] == content ? kind_for(after[i]["status"]) : "todo_update";
    } else {
      kind = kind_for(after[i]["status"]);
    }
    actions.push_back(Json{{"kind", kind}, {"tool_call_id", call_id}, {"content", content}});
    ++produced;
  }
  for (std::size_t j = 0; j < before.size(); ++j)
    if (!matched[j] && !before[j]["content"].get<std::string>().empty()) {
      actions.push_back(Json{{"kind", "todo_remove"}, {"tool_call_id", call_id}, {"content", before[j]["content"]}});
      ++produced;
    }
  // A call that changed nothing still gets one generic entry, so it stays visible in the
  // attribution.
  if (produced == 0) actions.push_back(Json{{"kind", "tool"}, {"tool_call_id", call_id}, {"tool_name", "write_todos"}});
}

}  // namespace

Json step_attribution(const Json& m, const Json& todos) {
  Json actions = Json::array(), ids = Json::array();
  Json plan = normalize_todos(todos);
  for (const auto& c : calls_of(m)) {
    if (!c.is_object()) continue;
    const Json id = text_arg(c, "id");
    if (!id.is_null()) ids.push_back(id);
    const std::string name = c.value("name", Json()).is_string() && !c["name"].get<std::string>().empty()
                                 ? c["name"].get<std::string>()
                                 : "unknown";
    const Json args = c.value("args", Json::object());
    if (name == "write_todos") {
      const Json next = normalize_todos(args.value("todos", Json()));
      todo_actions(plan, next, id, actions);
      // The next write_todos in the same message is compared with this plan, not with the one from
      // the state, so a change is not reported twice.
      plan = next;
    } else if (name == "task") {
      Json d = text_arg(args, "description");
      if (d.is_null()) d = text_arg(args, "prompt");
      actions.push_back(Json{{"kind", "subagent"}, {"tool_call_id", id}, {"description", d},
                             {"subagent_type", text_arg(args, "subagent_type")}});
    } else if (name == "web_search" || name == "image_search") {
      actions.push_back(Json{{"kind", "search"}, {"tool_call_id", id}, {"tool_name", name}, {"query", text_arg(args, "query")}});
    } else if (name == "present_files") {
      actions.push_back(Json{{"kind", "present_files"}, {"tool_call_id", id}});
    } else if (name == "ask_clarification") {
      actions.push_back(Json{{"kind", "clarification"}, {"tool_call_id", id}});
    } else {
      actions.push_back(Json{{"kind", "tool"}, {"tool_call_id", id}, {"tool_name", name},
                             {"description", text_arg(args, "description")}});
    }
  }
  // The specific kinds apply only when there is exactly one action. A write_todos that changes two
  // items produces two actions and is therefore a tool_batch, although it was a single call.
  std::size_t todo_kinds = 0, subagents = 0;
  for (const auto& a : actions) {
    const std::string k = a["kind"];
    if (k.rfind("todo_", 0) == 0) ++todo_kinds;
    if (k == "subagent") ++subagents;
  }
  std::string kind;
  if (actions.size() == 1 && todo_kinds == 1) kind = "todo_update";
  else if (actions.size() == 1 && subagents == 1) kind = "subagent_dispatch";
  else if (!actions.empty()) kind = "tool_batch";
  else {
    // With no actions, the message counts as a final answer if it has any content, and as thinking
    // if the content is empty.
    const Json c = m.value("content", Json());
    const bool has = (c.is_string() && !c.get<std::string>().empty()) || (c.is_array() && !c.empty());
    kind = has ? "final_answer" : "thinking";
  }
  return Json{{"version", 1}, {"kind", kind}, {"shared_attribution", actions.size() > 1},
              {"tool_call_ids", ids}, {"actions", actions}};
}

// Does two jobs: it adds the tokens of finished subagents to the older messages that launched
// them, and it attaches the attribution record to the newest model message. Changes are made on
// copies, as state is read-only here.
linvo::base::Result<Json> TokenUsageMiddleware::after_model(const Json& state, graph::RunScope&) {
  const Json* m = newest(state);
  if (!m) return Json();
  const Json& msgs = state["messages"];
  std::map<std::size_t, Json> copies;
  if (subagent_usage_ && msgs.size() >= 2) {
    // Starts one before the newest message and goes back through the tool results directly ahead
    // of it. The first message that is not a tool result with an id ends the walk, so older rounds
    // are not visited.
    for (std::size_t i = msgs.size() - 1; i-- > 0;) {
      const Json& t = msgs[i];
      if (!is_type(t, "tool") || !t.value("tool_call_id", Json()).is_string() || t["tool_call_id"].get<std::string>().empty())
        break;
      const std::string id = t["tool_call_id"];
      auto usage = subagent_usage_(id);
      if (!usage || !usage->is_object()) continue;
      // Looks backwards for the nearest model message that made the call with this id, as the
      // usage belongs to whoever launched the subagent.
      for (std::size_t j = i; j-- > 0;) {
        bool has = false;
        for (const auto& c : calls_of(msgs[j]))
          if (c.value("id", Json()) == id) has = true;
        if (!is_type(msgs[j], "ai") || !has) continue;
        // An existing copy is reused so that several subagents of one message add up: 100 input
        // tokens plus results of 40 and 60 end at 200. Starting again from the original would keep
        // only the last one.
        Json& copy = copies.count(j) ? copies[j] : (copies[j] = msgs[j]);
        Json u = copy.value("usage_metadata", Json::object());
        if (!u.is_object()) u = Json::object();
        for (const char* k : {"input_tokens", "output_tokens", "total_tokens"})
          u[k] = u.value(k, 0LL) + usage->value(k, 0LL);
        copy["usage_metadata"] = u;
        break;
      }
    }
  }
  // The map is ordered by index, so older messages come out in conversation order and the newest
  // last. The walk never reaches the newest message, so it cannot appear twice. No changes give a
  // null result.
  auto result = [&](std::optional<Json> newest_copy) -> Json {
    Json list = Json::array();
    for (auto& [i, c] : copies) list.push_back(c);
    if (newest_copy) list.push_back(*newest_copy);
    if (list.empty()) return Json();
    return Json{{"messages", list}};
  };
  if (!is_type(*m, "ai")) return result(std::nullopt);
  const Json u = m->value("usage_metadata", Json());
  if (u.is_object() && !u.empty()) {
    auto n = [&](const char* k) { return u.contains(k) ? u[k].dump() : std::string("?"); };
    std::string line = "LLM token usage: input=" + n("input_tokens") + " output=" + n("output_tokens") + " total=" + n("total_tokens");
    std::string details;
    if (u.contains("input_token_details")) details += "input_token_details=" + u["input_token_details"].dump();
    if (u.contains("output_token_details"))
      details += std::string(details.empty() ? "" : " ") + "output_token_details=" + u["output_token_details"].dump();
    mw_log(LogLevel::info, line + (details.empty() ? "" : " " + details));
  }
  const Json todos = state.value("todos", Json::array());
  const Json record = step_attribution(*m, todos.is_array() ? todos : Json::array());
  const Json kw = m->value("additional_kwargs", Json::object());
  // If the message already has exactly this record, it is not rewritten, so running the hook again
  // on the same state produces no further update for it.
  if (kw.is_object() && kw.value(TOKEN_USAGE_ATTRIBUTION_KEY, Json()) == record) return result(std::nullopt);
  Json copy = *m;
  if (!copy["additional_kwargs"].is_object()) copy["additional_kwargs"] = Json::object();
  copy["additional_kwargs"][TOKEN_USAGE_ATTRIBUTION_KEY] = record;
  return result(copy);
}

// ---------------------------------------------------------------- subagent limit

SubagentLimitMiddleware::SubagentLimitMiddleware(long long max_concurrent, long long max_total)
    : max_concurrent_(std::clamp(max_concurrent, 2LL, 4LL)), max_total_(std::clamp(max_total, 1LL, 50LL)) {}

// Enforces two limits by cutting surplus task calls from the response: one per message, held
// between 2 and 4, and one for the whole run, held between 1 and 50 by the constructor.
linvo::base::Result<Json> SubagentLimitMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  const Json* m = newest(state);
  if (!m || !is_type(*m, "ai")) return Json();
  const Json calls = calls_of(*m);
  long long tasks = 0;
  for (const auto& c : calls)
    if (c.value("name", Json()) == "task") ++tasks;
  if (tasks == 0) return Json();
  // A run id that is missing, null or empty leaves this unset. The ledger then cannot be filtered
  // by run, so all delegations in it count against the total, which is the stricter reading.
  std::optional<std::string> run;
  if (scope.context.is_object() && scope.context.contains("run_id") && !scope.context["run_id"].is_null()) {
    const Json& r = scope.context["run_id"];
    std::string t = r.is_string() ? r.get<std::string>() : r.dump();
    if (!t.empty()) run = t;
  }
  if (!run)
    mw_log(LogLevel::warning, "Subagent limit middleware received no run_id; counting all thread delegations as prior "
                              "usage. Pass run_id in runtime context to enforce the total cap per run.");
  // A set, so a delegation listed several times in the ledger under the same id uses up only one
  // slot.
  std::set<std::string> prior;
  const Json ledger = state.value("delegations", Json());
  if (ledger.is_array())
    for (const auto& e : ledger) {
      if (!e.is_object() || !e.value("id", Json()).is_string() || e["id"].get<std::string>().empty()) continue;
      const Json r = e.value("run_id", Json());
      const std::string rt = r.is_string() ? r.get<std::string>() : r.dump();
      if (!run || rt == *run) prior.insert(e["id"].get<std::string>());
    }
  // The tighter limit decides. With a total of 6, five earlier delegations, a concurrent limit of
  // 3 and three new tasks, one slot remains, so one task is kept and two are dropped.
  const long long remaining = std::max(0LL, max_total_ - static_cast<long long>(prior.size()));
  const long long allowed = std::min(max_concurrent_, remaining);
  if (tasks <= allowed) return Json();
  Json kept = Json::array();
  long long seen = 0;
  for (const auto& c : calls) {
    // The counter moves only for task calls because the name is tested first. The earliest tasks
    // survive, and calls to other tools keep their place untouched.
    if (c.value("name", Json()) == "task" && ++seen > allowed) continue;
    kept.push_back(c);
  }
  mw_log(LogLevel::warning, "Truncated " + std::to_string(tasks - allowed) +
                                " excess task tool call(s) from model response (concurrent limit: " +
                                std::to_string(max_concurrent_) + "; total limit: " + std::to_string(max_total_) +
                                "; prior delegations: " + std::to_string(prior.size()) + ")");
  // The explanation and stop reason are set only when the run's total is used up. If just the
  // concurrent limit was exceeded, the content is left alone, since the model may delegate again
  // in its next response.
  std::optional<Json> content;
  if (remaining == 0) {
    set_stop_reason(&scope, "subagent_limit_capped");
    content = append_explanation(m->value("content", Json()),
                                 "[SUBAGENT LIMIT REACHED] The subagent delegation limit for this run has been reached. "
                                 "Continue using the subagent results already collected, execute remaining simple work "
                                 "directly, or summarize the remaining work instead of launching more subagents.");
  }
  return replace_update(clone_ai_message_with_tool_calls(*m, kept, content));
}

// ---------------------------------------------------------------- terminal response

namespace {

// Decides whether the user would see anything: a non-blank string, or a list holding a non-blank
// string or text block. Blocks of other types do not count as an answer.
bool shows_text(const Json& c) {
  auto nonblank = [](const Json& s) {
    return s.is_string() && s.get<std::string>().find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  };
  if (c.is_string()) return nonblank(c);
  if (!c.is_array()) return false;
  for (const auto& b : c) {
    if (nonblank(b)) return true;
    if (b.is_object() && (b.value("type", Json()) == "text" || b.value("type", Json()) == "output_text") &&
        nonblank(b.value("text", Json())))
      return true;
  }
  return false;
}

// Looks for signs of a tool call wherever providers leave them, including calls that failed to
// parse and a finish reason that announces one. Such a response is not an empty final answer and
// must not trigger the retry.
bool expresses_calls(const Json& m) {
  if (!calls_of(m).empty()) return true;
  const Json inv = m.value("invalid_tool_calls", Json());
  if (inv.is_array() && !inv.empty()) return true;
  const Json kw = m.value("additional_kwargs", Json());
  if (kw.is_object() && ((kw.contains("tool_calls") && !kw["tool_calls"].is_null() && !kw["tool_calls"].empty()) ||
                         (kw.contains("function_call") && !kw["function_call"].is_null())))
    return true;
  const Json rm = m.value("response_metadata", Json());
  const Json fr = rm.is_object() ? rm.value("finish_reason", Json()) : Json();
  return fr == "tool_calls" || fr == "function_call";
}

bool tool_result_after_user(const Json& msgs) {
  // Searches backwards to the latest visible user message and reports whether a tool result came
  // after it. Hidden human messages are passed over, as they are not the start of a user turn;
  // with no visible one the answer is false.
  bool tool = false;
  for (std::size_t i = msgs.size(); i-- > 0;) {
    const Json& m = msgs[i];
    if (is_type(m, "tool")) tool = true;
    if (is_type(m, "human") && !graph::is_hidden_message(m)) return tool;
  }
  return false;
}

const char* TERMINAL_REMINDER =
    "<system_reminder>\nYour previous response after the tool execution was empty. Review the tool results already "
    "present in the conversation and provide a concise, user-visible final response. Do not call another tool unless "
    "it is strictly necessary.\n</system_reminder>";

}  // namespace

// Without a run_id or run_attempt_id the address of the scope stands in for the run. The hooks
// then share state only if they are given the same RunScope object. The \x01 prefix sets these
// keys apart from ordinary ids.
TerminalResponseMiddleware::Key TerminalResponseMiddleware::key_of(const graph::RunScope& scope) const {
  const Json& c = scope.context;
  if (!c.is_object()) return {"unknown-thread", run_id_of(nullptr) + std::to_string(reinterpret_cast<std::uintptr_t>(&scope))};
  const std::string thread = thread_id_of(&scope, "unknown-thread");
  for (const char* k : {"run_id", "run_attempt_id"})
    if (c.contains(k) && c[k].is_string() && !c[k].get<std::string>().empty()) return {thread, c[k].get<std::string>()};
  return {thread, "\x01scope:" + std::to_string(reinterpret_cast<std::uintptr_t>(&scope))};
}

// Clears the entries of the whole thread, including those of the current run, so a new run starts
// with its one retry unused. LoopDetectionMiddleware differs here, as it keeps the current run's
// notes.
linvo::base::Result<Json> TerminalResponseMiddleware::before_agent(const Json&, graph::RunScope& scope) {
  const Key key = key_of(scope);
  std::lock_guard<std::mutex> lock(mu_);
  auto other = [&](const Key& k) { return k.first == key.first || k == key; };
  retries_.erase_if(other);
  pending_.erase_if(other);
  return Json();
}

linvo::base::Result<Json> TerminalResponseMiddleware::after_agent(const Json&, graph::RunScope& scope) {
  const Key key = key_of(scope);
  std::lock_guard<std::mutex> lock(mu_);
  retries_.pop(key);
  pending_.pop(key);
  return Json();
}

// Handles a turn that used tools and then ended without visible text. The first time it asks the
// model again; the second time it puts a fixed error text in the message so the user is not left
// with nothing.
linvo::base::Result<Json> TerminalResponseMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  const Json* m = newest(state);
  if (!m || !is_type(*m, "ai") || shows_text(m->value("content", Json())) || expresses_calls(*m) ||
      !tool_result_after_user(state["messages"]))
    return Json();
  const Key key = key_of(scope);
  std::lock_guard<std::mutex> lock(mu_);
  int* count = retries_.get(key);
  // The count is cleared only at the start and end of a run, not by a good response in between, so
  // a run normally gets one retry. This is what keeps the jump back to the model from looping.
  if (!count || *count == 0) {
    retries_.set(key, 1);
    pending_.set(key, true);
    Json update = Json{{"jump_to", "model"}};
    // The empty message is taken out so that the retry does not see it in the conversation.
    // Without an id it cannot be addressed, and the retry goes ahead with it still there.
    if (auto id = graph::message_id(*m)) update["messages"] = Json::array({graph::remove_message(*id)});
    return update;
  }
  Json out = *m;
  out["content"] =
      "The model completed the tool run but returned no final response, including after one automatic retry. Please "
      "try again or use a different model.";
  if (!out["additional_kwargs"].is_object()) out["additional_kwargs"] = Json::object();
  out["additional_kwargs"]["kestrum_error_fallback"] = true;
  out["additional_kwargs"]["error_reason"] = "Model returned an empty terminal response after one retry";
  return replace_update(out);
}

// Adds the reminder to the retry that after_model asked for. Without a runtime there is no key to
// look up, so the request passes through unchanged.
graph::Task<graph::ModelResponse> TerminalResponseMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                             graph::ModelHandler next) {
  if (!request.runtime) co_return co_await next(std::move(request));
  const Key key = key_of(*request.runtime);
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bool* p = pending_.get(key)) pending = *p;
  }
  if (!pending) co_return co_await next(std::move(request));
  Json note = request_note("terminal_response_recovery", TERMINAL_REMINDER);
  note["additional_kwargs"]["hide_from_ui"] = true;
  request.messages.push_back(std::move(note));
  auto r = co_await next(std::move(request));
  // The flag is dropped only after a successful call, so a failed retry carries the reminder
  // again. The retry count stays, so another empty answer leads to the error text.
  if (r.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.pop(key);
  }
  co_return r;
}

}  // namespace kestrum::agents::middlewares
