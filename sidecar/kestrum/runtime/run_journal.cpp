#include "sidecar/kestrum/runtime/run_journal.hpp"

#include "base/utf8.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/runtime/human_input.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

namespace {
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string message_text(const Json& m) {
  if (!m.is_object()) return "";
  const Json c = m.value("content", Json(""));
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& b : c) {
      if (b.is_string()) out += b.get<std::string>();
      else if (b.is_object() && b.contains("text") && b["text"].is_string()) out += b["text"].get<std::string>();
    }
  return out;
}

std::string first_chars(const std::string& s, std::size_t n) {
  return std::string(linvo::base::utf8_first_chars(s, n));
}

std::int64_t usage_int(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
}  // namespace

std::string caller_from_tags(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (t.rfind("subagent:", 0) == 0 || t.rfind("middleware:", 0) == 0 || t == "lead_agent") return t;
  return "lead_agent";
}

RunJournal::RunJournal(std::string run, std::string thread, std::shared_ptr<RunEventStore> store,
                       bool track_token_usage, std::size_t flush_threshold)
    : run_id(std::move(run)),
      thread_id(std::move(thread)),
      store_(std::move(store)),
      track_(track_token_usage),
      threshold_(std::max<std::size_t>(1, flush_threshold)) {}  // a batch of 0 would never drain

void RunJournal::write(const std::string& type, const std::string& category, Json content, Json metadata) {
  buffer_.push_back({{"thread_id", thread_id},
                     {"run_id", run_id},
                     {"event_type", type},
                     {"category", category},
                     {"content", std::move(content)},
                     {"metadata", metadata.is_object() ? metadata : Json::object()},
                     {"created_at", now_iso()}});
}

void RunJournal::summarize(const Json& message, const std::string& caller) {
  ++message_count_;
  if (message.value("type", "") == "ai" && caller == "lead_agent") {
    const std::string text = trimmed(message_text(message));
    if (!text.empty()) last_ai_ = first_chars(text, 2000);
  }
}

void RunJournal::on_chain_start(const std::string& name, bool has_parent, const Json& metadata) {
  if (has_parent) return;
  std::lock_guard<std::mutex> g(mu_);
  Json md = {{"caller", "lead_agent"}};
  if (metadata.is_object()) md.update(metadata);
  write("run.start", "trace", Json{{"chain", name.empty() ? "unknown" : name}}, md);
}

void RunJournal::on_chain_end(const Json& outputs, bool has_parent) {
  if (has_parent) return;
  std::lock_guard<std::mutex> g(mu_);
  write("run.end", "outputs", outputs, Json{{"status", "success"}});
}

void RunJournal::on_chain_error(const std::string& error, const std::string& error_type) {
  std::lock_guard<std::mutex> g(mu_);
  write("run.error", "error", error, Json{{"error_type", error_type}});
}

void RunJournal::on_chat_model_start(const std::string& callback_run_id,
                                     const std::vector<std::string>& tags, const Json& messages) {
  std::lock_guard<std::mutex> g(mu_);
  ++call_index_;
  seen_start_.insert(callback_run_id);
  if (caller_from_tags(tags) != "lead_agent" || first_human_ || !messages.is_array()) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (!m.is_object() || m.value("type", "") != "human" || m.value("name", Json()) == "summary") continue;
    if (graph::is_hidden_message(m)) {
      auto resp = read_human_input_response(m.value("additional_kwargs", Json::object()));
      if (!resp || resp->source != "ask_clarification") continue;
    }
    first_human_ = first_chars(message_text(m), 2000);
    write("llm.human.input", "message", m, Json{{"caller", "lead_agent"}});
    summarize(m, "lead_agent");
    return;
  }
}

void RunJournal::on_llm_end(const std::string& callback_run_id, const std::vector<std::string>& tags,
                            const Json& messages) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string caller = caller_from_tags(tags);
  if (!messages.is_array()) return;
  std::int64_t index = call_index_;
  if (!seen_start_.count(callback_run_id)) {
    index = ++call_index_;
    seen_start_.insert(callback_run_id);
  }
  for (const auto& m : messages) {
    const Json usage = m.value("usage_metadata", Json::object()).is_object() ? m.value("usage_metadata", Json::object())
                                                                              : Json::object();
    const Json kw = m.value("additional_kwargs", Json::object());
    if (kw.is_object() && kw.value("kestrum_error_fallback", false) == true) {
      fallback_ = true;
      for (const char* key : {"error_detail", "error_reason"}) {
        if (kw.contains(key) && kw[key].is_string() && !trimmed(kw[key].get<std::string>()).empty()) {
          fallback_message_ = trimmed(kw[key].get<std::string>());
          break;
        }
        fallback_message_.reset();
      }
      if (!fallback_message_) {
        const std::string t = trimmed(message_text(m));
        if (!t.empty()) fallback_message_ = first_chars(t, 2000);
      }
    }
    write("llm.ai.response", "message", m,
          Json{{"caller", caller}, {"usage", usage}, {"latency_ms", nullptr}, {"llm_call_index", index}});
    if (!summarized_.count(callback_run_id)) summarize(m, caller);
    if (!track_) continue;
    const std::int64_t in = usage_int(usage, "input_tokens"), out = usage_int(usage, "output_tokens");
    std::int64_t total = usage_int(usage, "total_tokens");
    if (total == 0) total = in + out;
    if (total <= 0 || counted_.count(callback_run_id)) continue;
    counted_.insert(callback_run_id);
    in_ += in;
    out_ += out;
    total_ += total;
    ++calls_;
    if (caller.rfind("subagent:", 0) == 0) sub_ += total;
    else if (caller.rfind("middleware:", 0) == 0) mw_ += total;
    else lead_ += total;
    const Json rm = m.value("response_metadata", Json::object());
    std::string model = rm.is_object() ? rm.value("model_name", rm.value("model", std::string())) : "";
    if (model.empty()) model = "unknown";
    Json& b = by_model_[model];
    if (b.is_null()) b = {{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}};
    b["input_tokens"] = b["input_tokens"].get<std::int64_t>() + in;
    b["output_tokens"] = b["output_tokens"].get<std::int64_t>() + out;
    b["total_tokens"] = b["total_tokens"].get<std::int64_t>() + total;
    const Json details = usage.value("input_token_details", Json::object());
    const std::int64_t cache = details.is_object() ? std::max<std::int64_t>(0, usage_int(details, "cache_read")) : 0;
    if (cache > 0) b["cache_read_tokens"] = b.value("cache_read_tokens", std::int64_t{0}) + cache;
  }
  if (!messages.empty()) summarized_.insert(callback_run_id);
}

void RunJournal::on_llm_error(const std::string& error) {
  std::lock_guard<std::mutex> g(mu_);
  write("llm.error", "trace", error, Json::object());
}

void RunJournal::on_tool_end(const Json& message) {
  std::lock_guard<std::mutex> g(mu_);
  write("llm.tool.result", "message", message, Json::object());
  summarize(message, "lead_agent");
}

void RunJournal::record_middleware(const std::string& tag, const std::string& name,
                                   const std::string& hook, const std::string& action,
                                   const Json& changes) {
  std::lock_guard<std::mutex> g(mu_);
  write("middleware:" + tag, "middleware",
        Json{{"name", name}, {"hook", hook}, {"action", action}, {"changes", changes}}, Json::object());
}

void RunJournal::record_memory_context(const std::string& content_sha256) {
  std::lock_guard<std::mutex> g(mu_);
  if (memory_recorded_) return;
  memory_recorded_ = true;
  write("context:memory", "context", Json{{"content_sha256", content_sha256}}, Json::object());
}

void RunJournal::set_first_human_message(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  if (text.empty()) first_human_.reset();
  else first_human_ = first_chars(text, 2000);
}

linvo::base::Result<void> RunJournal::flush() {
  std::lock_guard<std::mutex> g(mu_);
  while (!buffer_.empty()) {
    const std::size_t n = std::min(threshold_, buffer_.size());
    std::vector<Json> batch(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = store_->put_batch(batch);
    if (!r.ok()) return std::move(r).take_error();  // the batch stays at the front of the buffer
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return {};
}

RunUsage RunJournal::get_completion_data() const {
  std::lock_guard<std::mutex> g(mu_);
  RunUsage u;
  u.total_input_tokens = in_;
  u.total_output_tokens = out_;
  u.total_tokens = total_;
  u.llm_call_count = calls_;
  u.lead_agent_tokens = lead_;
  u.subagent_tokens = sub_;
  u.middleware_tokens = mw_;
  u.token_usage_by_model = by_model_;
  u.message_count = message_count_;
  u.last_ai_message = last_ai_;
  u.first_human_message = first_human_;
  return u;
}

bool RunJournal::had_llm_error_fallback() const {
  std::lock_guard<std::mutex> g(mu_);
  return fallback_;
}

std::optional<std::string> RunJournal::llm_error_fallback_message() const {
  std::lock_guard<std::mutex> g(mu_);
  return fallback_message_;
}

}  // namespace kestrum::runtime
