#include "sidecar/kestrum/agents/middlewares/summarization.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/dynamic_context.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/graph/state.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace {

constexpr const char* kDefaultPrompt =
    "Condense the conversation below into a concise summary that keeps every fact, decision, open task, "
    "file path and tool result the assistant still needs to continue the work.\n\n{messages}";

std::string concatenated_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& b : content) {
      if (b.is_string()) out += b.get<std::string>();
      else if (b.is_object() && b.value("text", Json()).is_string()) out += b["text"].get<std::string>();
    }
    return out;
  }
  return content.is_null() ? "" : content.dump();
}

// The text cut to about `tokens` tokens (4 characters each), keeping its start or its end.
std::string trim_section(const std::string& text, long long tokens, bool keep_end) {
  if (linvo::base::unicode_trim(text).empty()) return "";
  const std::size_t chars = static_cast<std::size_t>(std::max<long long>(tokens, 1)) * 4;
  const std::size_t n = linvo::base::utf8_count(text);
  if (n <= chars) return text;
  std::string out;
  if (keep_end) {
    std::size_t skip = n - chars, i = 0, seen = 0;
    while (i < text.size() && seen < skip) {
      i += linvo::base::utf8_seq_len(text, i);
      ++seen;
    }
    out = text.substr(i);
  } else {
    out = std::string(linvo::base::utf8_first_chars(text, chars));
  }
  if (linvo::base::unicode_trim(out).empty()) return bound_text(text, tokens);
  return out;
}

std::string role_of(const Json& m) {
  const std::string t = m.value("type", "");
  if (t == "human") return "Human";
  if (t == "ai") return "AI";
  if (t == "tool") return "Tool";
  if (t == "system") return "System";
  return t;
}

// A message's tokens whose whole text is `text`: a quarter of its characters, plus 3.
long long text_tokens(std::string_view text) {
  return static_cast<long long>((linvo::base::utf8_count(text) + 3) / 4) + 3;
}

// One message's approximate tokens. A text without tool calls, the usual message, is counted where
// it lies, not copied out; any other is joined into one text first, as it was always counted.
long long message_tokens(const Json& m) {
  // A list written whole through the state route can hold anything: a non-object counts as an
  // empty message.
  if (!m.is_object()) return 3;
  const auto content = m.find("content");
  const auto calls = m.find("tool_calls");
  const bool with_calls = calls != m.end() && calls->is_array() && !calls->empty();
  if (!with_calls && (content == m.end() || content->is_null())) return text_tokens("");
  if (!with_calls && content->is_string()) return text_tokens(content->get_ref<const std::string&>());
  std::string t = content == m.end() ? std::string() : concatenated_text(*content);
  if (with_calls) t += calls->dump();
  return text_tokens(t);
}

// A message's content read in place (`value` would copy it), a null where it has none.
const Json& content_of(const Json& m) {
  static const Json none;
  if (!m.is_object()) return none;
  const auto it = m.find("content");
  return it == m.end() ? none : *it;
}

}  // namespace

long long count_tokens_approximately(const Json& messages) {
  long long total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) total += message_tokens(m);
  return total;
}

std::string bound_text(const std::string& text, long long cap) {
  const std::size_t n = linvo::base::utf8_count(text);
  if (cap <= 0) return "";
  if (n <= static_cast<std::size_t>(cap)) return text;
  const long long head = cap * 2 / 3;
  if (cap <= 5) return std::string(linvo::base::utf8_first_chars(text, static_cast<std::size_t>(cap)));
  const long long tail = cap - head - 5;
  if (tail <= 0) return std::string(linvo::base::utf8_first_chars(text, static_cast<std::size_t>(cap)));
  std::string start(linvo::base::utf8_first_chars(text, static_cast<std::size_t>(head)));
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < n - static_cast<std::size_t>(tail)) {
    i += linvo::base::utf8_seq_len(text, i);
    ++seen;
  }
  return start + "\n...\n" + text.substr(i);
}

namespace {

// Where the kept tail begins, each message's tokens counted by `tokens_of`.
template <class TokensOf>
std::size_t cut_index_counting(const Json& messages, const ContextSize& keep, TokensOf tokens_of) {
  const std::size_t n = messages.size();
  std::size_t cut = 0;
  if (keep.type == "messages") {
    if (keep.value <= 0) cut = n;
    else cut = n > static_cast<std::size_t>(keep.value) ? n - static_cast<std::size_t>(keep.value) : 0;
  } else {  // tokens: keep the newest messages that fit
    long long used = 0;
    cut = n;
    while (cut > 0) {
      const long long t = tokens_of(messages[cut - 1]);
      if (used + t > keep.value) break;
      used += t;
      --cut;
    }
  }
  // Never start the tail with tool results: their call moves into the tail with them.
  while (cut > 0 && cut < n && is_type(messages[cut], "tool")) --cut;
  return cut;
}

}  // namespace

bool SummarizerBase::triggered(long long total_tokens, std::size_t message_count) const {
  for (const auto& t : s_.trigger) {
    if (t.type == "tokens" && total_tokens >= t.value) return true;
    if (t.type == "messages" && static_cast<long long>(message_count) >= t.value) return true;
  }
  return false;
}

std::size_t SummarizerBase::cut_index(const Json& messages, const ContextSize& keep) const {
  return cut_index_counting(messages, keep, [](const Json& m) { return message_tokens(m); });
}

namespace {

// The id a reminder's peers share: its own without the peer's suffix.
std::string reminder_base(const Json& m) {
  std::string id = graph::message_id(m).value_or("");
  for (const char* suffix : {"__memory", "__user"}) {
    const std::string s(suffix);
    if (id.size() >= s.size() && id.compare(id.size() - s.size(), s.size(), s) == 0) id.resize(id.size() - s.size());
  }
  return id;
}

// Moves the dynamic-context reminders among the messages to summarize, with their peers (X,
// X__memory, X__user), in front of the kept tail.
void rescue_reminders(Json& old, Json& kept) {
  std::set<std::string> bases;
  for (const auto& m : old)
    if (is_dynamic_context_reminder(m)) bases.insert(reminder_base(m));
  if (bases.empty()) return;
  Json rest = Json::array(), moved = Json::array();
  for (auto& m : old) {
    const std::string id = graph::message_id(m).value_or("");
    bool peer = is_dynamic_context_reminder(m);
    for (const auto& b : bases)
      if (id.rfind(b + "__", 0) == 0) peer = true;
    (peer ? moved : rest).push_back(std::move(m));
  }
  for (auto& m : kept) moved.push_back(std::move(m));
  old = std::move(rest);
  kept = std::move(moved);
}

}  // namespace

std::optional<CompactionPlan> SummarizerBase::prepare_compaction(const Json& state, bool force,
                                                                 const std::optional<ContextSize>& keep_override) const {
  // The state's list is read where it lies: at every model call of a long conversation the check
  // reads all of it, and only a compaction that goes on copies each message, once, into its part.
  const Json& listed = graph::messages_in(state);
  CompactionPlan plan;
  if (state.is_object()) {
    const auto summary = state.find("summary_text");
    if (summary != state.end() && summary->is_string()) plan.previous_summary = summary->get<std::string>();
  }
  // Tokens are counted message by message (ids aside), so the summary's count adds to the list's:
  // it counts as a message whose content is the summary.
  plan.total_tokens = count_tokens_approximately(listed);
  if (plan.previous_summary) plan.total_tokens += text_tokens(*plan.previous_summary);
  if (!force && !triggered(plan.total_tokens, listed.size())) return std::nullopt;
  // The cut reads neither ids nor anything an id changes, so it is taken on the list as it lies.
  const std::size_t cut = cut_index(listed, keep_override.value_or(s_.keep));
  if (cut == 0) return std::nullopt;
  // Each message copied once, given an id where it lacks one, into the part it falls in.
  Json old = Json::array(), kept = Json::array();
  old.get_ref<Json::array_t&>().reserve(cut);
  kept.get_ref<Json::array_t&>().reserve(listed.size() - cut);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    Json m = listed[i];
    if (!graph::message_id(m)) m["id"] = linvo::base::uuid_v4();
    (i < cut ? old : kept).push_back(std::move(m));
  }
  rescue_reminders(old, kept);
  if (old.empty()) return std::nullopt;
  plan.to_summarize = std::move(old);
  plan.preserved = std::move(kept);
  return plan;
}

std::optional<std::string> SummarizerBase::build_summary_input_text(const std::string& transcript,
                                                                    const std::optional<std::string>& previous) const {
  std::string prev = previous ? std::string(linvo::base::unicode_trim(*previous)) : "";
  std::string fresh = transcript;
  if (s_.trim_tokens_to_summarize) {
    const long long budget = std::max<long long>(1, *s_.trim_tokens_to_summarize);
    if (!prev.empty()) {
      const long long new_share = std::max<long long>(1, budget / 2);
      const long long old_share = std::max<long long>(1, budget - new_share);
      fresh = trim_section(fresh, new_share, false);
      prev = trim_section(prev, old_share, true);
    } else {
      fresh = trim_section(fresh, budget, false);
    }
  }
  std::vector<std::string> lines;
  if (!prev.empty()) {
    lines.push_back("<existing_summary>");
    lines.push_back(escape_xml_text(prev));
    lines.push_back("</existing_summary>");
    lines.push_back("");
  }
  if (!fresh.empty()) {
    lines.push_back("<new_messages>");
    lines.push_back(escape_xml_text(fresh));
    lines.push_back("</new_messages>");
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

namespace summarization_parts {
// Takes the summary's chunks and drops them: the summary is read whole, yet asked for as a
// streamed call is. A function, not a lambda: the caller's coroutine frame holds the sink's
// temporary, and g++ warns of a frame member without linkage (-Wsubobject-linkage).
boost::asio::awaitable<void> drop_chunk(Json) { co_return; }
}  // namespace summarization_parts

graph::Task<std::optional<ContextCompactionResult>> Summarizer::acompact_state(const Json& state, graph::RunScope* scope,
                                                                              bool force,
                                                                              std::optional<ContextSize> keep) const {
  auto plan = prepare_compaction(state, force, keep);
  if (!plan) co_return std::optional<ContextCompactionResult>();
  fire_hooks(*plan, scope);
  std::string transcript;
  for (const auto& m : plan->to_summarize) transcript += (transcript.empty() ? "" : "\n") + role_of(m) + ": " + concatenated_text(content_of(m));
  std::string summary;
  if (plan->to_summarize.empty()) {
    summary = "No previous conversation history.";
  } else if (auto input = build_summary_input_text(transcript, plan->previous_summary)) {
    std::string prompt = s_.summary_prompt.value_or(kDefaultPrompt);
    if (auto pos = prompt.find("{messages}"); pos != std::string::npos) prompt.replace(pos, 10, *input);
    while (!prompt.empty() && std::isspace(static_cast<unsigned char>(prompt.back()))) prompt.pop_back();
    graph::ModelRequest q;
    auto model = summary_model();
    q.model = model;
    q.messages = Json::array({graph::make_message("human", prompt, linvo::base::uuid_v4())});
    q.tags = {"middleware:summarize", "nostream"};
    q.state = &state;
    q.runtime = scope;
    if (!model) {
      mw_log(LogLevel::warning, "Summary generation failed; skipping compaction this turn");
      co_return std::optional<ContextCompactionResult>();
    }
    // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
    auto invoking = model->ainvoke(q, summarization_parts::drop_chunk);
    auto reply = co_await std::move(invoking);
    if (!reply.ok()) {
      mw_log(LogLevel::warning, "Summary generation failed; skipping compaction this turn");
      co_return std::optional<ContextCompactionResult>();
    }
    summary = std::string(linvo::base::unicode_trim(concatenated_text(reply->value("content", Json()))));
  } else {
    summary = "Previous conversation was too long to summarize.";
  }
  co_return std::optional<ContextCompactionResult>(ContextCompactionResult{
      std::move(summary), std::move(plan->to_summarize), std::move(plan->preserved), plan->total_tokens});
}

namespace {

std::optional<std::string> context_text(const graph::RunScope* scope, const char* key) {
  if (!scope || !scope->context.is_object()) return std::nullopt;
  const Json v = scope->context.value(key, Json());
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

graph::ChatModel* Summarizer::model() const {
  std::lock_guard lock(model_mu_);
  return model_.get();
}

std::shared_ptr<graph::ChatModel> Summarizer::summary_model() const {
  std::lock_guard lock(model_mu_);
  if (!model_ && provider_) {
    auto built = provider_();
    if (built.ok()) model_ = *built;
    else mw_log(LogLevel::warning, "summary model unavailable: " + built.error());
  }
  return model_;
}

void Summarizer::fire_hooks(CompactionPlan& plan, graph::RunScope* scope) const {
  if (hooks_.empty()) return;
  // The hooks see the plan's own lists, lent for the calls (a hook only reads them) and given back.
  SummarizationEvent event;
  event.messages_to_summarize = std::move(plan.to_summarize);
  event.preserved_messages = std::move(plan.preserved);
  event.thread_id = context_text(scope, "thread_id");
  event.agent_name = context_text(scope, "agent_name");
  event.runtime = scope;
  for (const auto& h : hooks_) {
    if (!h.hook) continue;
    if (auto r = h.hook(event); !r.ok())
      mw_log(LogLevel::warning, "before_summarization hook " + h.name + " failed: " + r.error());
  }
  plan.to_summarize = std::move(event.messages_to_summarize);
  plan.preserved = std::move(event.preserved_messages);
}

std::vector<graph::ChatModel*> KestrumSummarizationMiddleware::own_models() {
  if (summarizer_ && summarizer_->model()) return {summarizer_->model()};
  return {};
}

graph::Task<Json> KestrumSummarizationMiddleware::abefore_model(const Json& state, graph::RunScope& scope) {
  if (!summarizer_) co_return Json();
  LINVO_CO_ASSIGN_OR_RETURN(auto done, co_await summarizer_->acompact_state(state, &scope, false));
  if (!done.has_value()) co_return Json();
  co_return Summarizer::compaction_update(std::move(*done));
}

Json Summarizer::compaction_update(const ContextCompactionResult& r) {
  ContextCompactionResult copy;
  copy.summary_text = r.summary_text;
  copy.preserved_messages = r.preserved_messages;
  return compaction_update(std::move(copy));
}

Json Summarizer::compaction_update(ContextCompactionResult&& r) {
  Json messages = Json::array({graph::remove_message(graph::REMOVE_ALL_MESSAGES)});
  if (r.preserved_messages.is_array()) messages.get_ref<Json::array_t&>().reserve(1 + r.preserved_messages.size());
  for (auto& m : r.preserved_messages) messages.push_back(std::move(m));
  Json update = Json::object();
  update["messages"] = std::move(messages);
  update["summary_text"] = std::move(r.summary_text);
  return update;
}

runtime::StateCompactor Summarizer::state_compactor(std::shared_ptr<const Summarizer> summarizer,
                                                   std::optional<ContextSize> keep) {
  if (!summarizer) return nullptr;
  return [summarizer, keep](Json state, Json context)
             -> boost::asio::awaitable<linvo::base::Result<std::optional<runtime::StateCompaction>>> {
    graph::RunScope scope;
    scope.context = std::move(context);
    LINVO_CO_ASSIGN_OR_RETURN(auto r, co_await summarizer->acompact_state(state, &scope, true, keep));
    if (!r.has_value()) co_return std::optional<runtime::StateCompaction>();
    ContextCompactionResult& done = *r;
    runtime::StateCompaction c;
    c.summary_text = std::move(done.summary_text);
    c.preserved_messages = std::move(done.preserved_messages);
    c.removed_count = static_cast<long long>(done.messages_to_summarize.size());
    c.total_tokens = done.total_tokens;
    co_return std::optional<runtime::StateCompaction>(std::move(c));
  };
}

// The roads before the messages were read in place, kept as they were for the tests that compare
// the two on the same states.

// The count before messages were counted in place: each message's content copied and joined.
long long TEST_former_count_tokens_approximately(const Json& messages) {
  long long total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) {
    if (!m.is_object()) {
      total += 3;
      continue;
    }
    std::string t = concatenated_text(m.value("content", Json()));
    if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) t += m["tool_calls"].dump();
    total += static_cast<long long>((linvo::base::utf8_count(t) + 3) / 4) + 3;
  }
  return total;
}

namespace {

std::size_t former_cut_index(const Json& messages, const ContextSize& keep) {
  return cut_index_counting(messages, keep,
                            [](const Json& m) { return TEST_former_count_tokens_approximately(Json::array({m})); });
}

}  // namespace

std::optional<CompactionPlan> SummarizerBase::TEST_former_prepare_compaction(
    const Json& state, bool force, const std::optional<ContextSize>& keep_override) const {
  const Json& listed = graph::messages_in(state);
  CompactionPlan plan;
  if (state.is_object() && state.value("summary_text", Json()).is_string()) plan.previous_summary = state["summary_text"].get<std::string>();
  // Tokens are counted message by message (ids aside), so the summary's count adds to the list's.
  plan.total_tokens = TEST_former_count_tokens_approximately(listed);
  if (plan.previous_summary) {
    Json s = graph::make_message("human", *plan.previous_summary, "summary-count");
    s["name"] = "summary";
    plan.total_tokens += TEST_former_count_tokens_approximately(Json::array({s}));
  }
  if (!force && !triggered(plan.total_tokens, listed.size())) return std::nullopt;
  // The list is copied, and given ids where it lacks them, only for a compaction that goes on.
  Json messages = listed;
  for (auto& m : messages)
    if (!graph::message_id(m)) m["id"] = linvo::base::uuid_v4();
  const std::size_t cut = former_cut_index(messages, keep_override.value_or(s_.keep));
  if (cut == 0) return std::nullopt;
  Json old = Json::array(), kept = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) (i < cut ? old : kept).push_back(messages[i]);
  rescue_reminders(old, kept);
  if (old.empty()) return std::nullopt;
  plan.to_summarize = std::move(old);
  plan.preserved = std::move(kept);
  return plan;
}

}  // namespace kestrum::agents::middlewares
