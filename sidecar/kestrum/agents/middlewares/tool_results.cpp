/*
 * Turns what tool calls return into messages a model can work with, through middlewares that wrap
 * the next handler. The error stage converts exceptions and failed results into error messages,
 * and tags successful reads of skill files. The budget stage swaps overlong text for a preview of
 * a saved file or a head-and-tail cut, after a tool call and again before a model call. The
 * progress stage reads result metadata, counts consecutive unhelpful results per thread and tool,
 * queues hints for the next model call and answers for blocked tools. It has to be outer of the
 * error stage, since results without metadata go untracked. Its phases, hints and recency list are
 * shared between calls under one mutex.
 */
#include "sidecar/kestrum/agents/middlewares/tool_results.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_output_synopsis.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;
using linvo::base::utf8_count;

namespace {

// A subagent-contract bounded text: trimmed; beyond 2000 characters its head, a gap and its tail.
std::string bounded(const std::string& s) {
  const std::string t = trim(s);
  const std::size_t n = utf8_count(t);
  if (n <= 2000) return t;
  // The parts add up to the limit: 1333 + 5 for the gap + 662 = 2000 characters. The tail start is
  // a character index, so it is converted to a byte offset before substr, which would otherwise
  // cut inside a multibyte character.
  return first_chars(t, 1333) + "\n...\n" + t.substr(linvo::base::utf8_offset_of_char(t, n - 662));
}

// Kind and text of an error value: "Kind: text" or "CODE:text" name the kind.
std::pair<std::string, std::string> split_error(const std::string& text) {
  // The kind as written comes first: a "KindError:" text also carries a code ("VALUE_ERROR"),
  // but its kind reads as the name.
  static const auto& re = linvo::base::Regex::fixed("^([A-Za-z_][A-Za-z0-9_.]*(?:Error|Exception)):\\s?");
  // The match end lies past the colon and one optional whitespace character, so "ValueError: bad"
  // gives {"ValueError", "bad"}.
  if (auto m = re.find(text)) return {std::string(*m->group(text, 1)), text.substr(m->end())};
  linvo::base::Error e(text);
  if (!e.code().empty()) return {std::string(e.code()), std::string(e.detail())};
  return {"ToolError", text};
}

}  // namespace

// Builds the small record (normalized path and description) attached to a skill read. It gives
// nullopt when the path is not a SKILL.md below the root or the content is an error text; a skill
// without a description still gets a record, with an empty string.
std::optional<Json> build_skill_entry_metadata_from_read(const std::string& path, const std::string& content,
                                                         const std::string& skills_root) {
  const std::string norm = normalize_posix_path(path), root = normalize_posix_path(skills_root);
  // The added slash makes this a directory test: with root "/mnt/skills", the path
  // "/mnt/skills2/a/SKILL.md" is refused.
  if (norm.rfind(root + "/", 0) != 0) return std::nullopt;
  // "/SKILL.md" has 9 characters; the size test comes first because size() - 9 is unsigned and
  // would wrap on a shorter path.
  if (norm.size() < 9 || norm.substr(norm.size() - 9) != "/SKILL.md") return std::nullopt;
  if (trim(content).rfind("Error:", 0) == 0) return std::nullopt;
  std::string description;
  // Blank content makes the search return npos, which substr would reject by throwing, so it is
  // mapped to the content size and yields an empty body.
  const std::string body = content.substr(std::min(content.size(), content.find_first_not_of(" \t\r\n") == std::string::npos
                                                                       ? content.size()
                                                                       : content.find_first_not_of(" \t\r\n")));
  if (body.rfind("---", 0) == 0) {
    // The search starts at 3, behind the opening dashes. If no closing fence follows, the whole
    // rest of the body is scanned as front matter.
    const auto end = body.find("\n---", 3);
    const std::string front = body.substr(3, end == std::string::npos ? std::string::npos : end - 3);
    std::size_t at = 0;
    while (at < front.size()) {
      auto nl = front.find('\n', at);
      const std::string line = front.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.rfind("description:", 0) == 0) {
        // The prefix is 12 characters long. Only a value on the same line is read, and since the
        // loop goes on, a later description line replaces an earlier one.
        description = trim(line.substr(12));
        // The length test keeps a lone quote character from counting as both its own opening and
        // closing quote.
        if (description.size() >= 2 && (description[0] == '"' || description[0] == '\'') && description.back() == description[0])
          description = description.substr(1, description.size() - 2);
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  }
  return Json{{"path", norm}, {"description", description}};
}

// ---------------------------------------------------------------- error handling

ToolErrorHandlingMiddleware::ToolErrorHandlingMiddleware(const config::AppConfig* cfg) {
  if (cfg) {
    skill_read_tools_ = {cfg->summarization.skill_file_read_tool_names.begin(), cfg->summarization.skill_file_read_tool_names.end()};
    skills_root_ = cfg->skills.container_path;
  } else {
    // Without a config, these built-in tool names and this root decide which reads count as skill
    // reads.
    skill_read_tools_ = {"read_file", "read", "view", "cat"};
    skills_root_ = "/mnt/skills";
  }
}

// Builds the message the model sees for a failed call. Blank names and ids get placeholders, so
// the message has both fields filled even for a malformed call.
Json ToolErrorHandlingMiddleware::error_message(const graph::ToolCall& call, const std::string& kind, const std::string& text) {
  const std::string name = trim(call.name).empty() ? "unknown_tool" : call.name;
  const std::string id = trim(call.id).empty() ? "missing_tool_call_id" : call.id;
  std::string detail = trim(text);
  if (detail.empty()) detail = kind;
  // 497 characters plus three dots make exactly 500, counted in characters and not bytes.
  if (utf8_count(detail) > 500) detail = first_chars(detail, 497) + "...";
  const std::string structured = kind + ": " + detail;
  Json m = graph::tool_message("Error: Tool '" + name + "' failed with " + kind + ": " + detail + ". " + TOOL_RECOVERY_HINT,
                               id, name, "error");
  // A failed "task" call gets its own wording plus a status and a bounded error text in
  // additional_kwargs, so the failure can be read as data and not only from the prose.
  if (name == "task") {
    std::string t = "Task failed. Error: " + structured;
    // Adds a full stop only where the sentence lacks an ending; a detail cut to "..." already ends
    // in a dot.
    if (t.back() != '.' && t.back() != '!' && t.back() != '?') t += ".";
    m["content"] = t + " " + TOOL_RECOVERY_HINT;
    if (!m["additional_kwargs"].is_object()) m["additional_kwargs"] = Json::object();
    m["additional_kwargs"]["subagent_status"] = "failed";
    m["additional_kwargs"]["subagent_error"] = bounded(structured);
  }
  stamp_exception_meta(m, structured);
  return m;
}

// Runs the inner handler and folds three outcomes into one path: a thrown exception, a failed
// Result and a success. The first two become an ordinary tool message with status "error", so the
// agent loop can continue.
graph::Task<graph::ToolOutput> ToolErrorHandlingMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  // The call and the scope are copied out first, because q is moved into next and both are needed
  // afterwards.
  const graph::ToolCall call = q.call;
  graph::RunScope* scope = q.runtime;
  std::optional<linvo::base::Result<graph::ToolOutput>> r;
  std::optional<std::pair<std::string, std::string>> failure;
  try {
    r.emplace(co_await next(std::move(q)));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to keep unwinding. Turned into a tool message, it would look like a failed
    // tool and the run would carry on.
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the run was cancelled
    failure = {"SystemError", e.what()};
  } catch (const std::exception& e) {
    failure = {"Exception", e.what()};
  }
  if (r && !r->ok()) {
    // In an interrupted run the failed Result is handed back unchanged, so the caller sees the
    // interruption and not a tool error.
    if (scope && scope->interrupted()) co_return std::move(*r);
    failure = split_error(r->error());
  }
  if (failure) {
    mw_log(LogLevel::warning, "Tool execution failed (async): name=" + call.name + " id=" + call.id + ": " + failure->second);
    co_return graph::ToolOutput{error_message(call, failure->first, failure->second), std::nullopt};
  }
  graph::ToolOutput out = std::move(*r).value();
  // Only a plain, successful text message from a listed read tool is considered; commands and
  // error messages skip the tagging.
  if (!out.command && is_type(out.message, "tool") && skill_read_tools_.count(call.name) &&
      out.message.value("status", std::string()) != "error" && out.message.value("content", Json()).is_string()) {
    std::string path;
    // The first non-empty string among these argument names wins, so "path" takes precedence over
    // "file_path" and "filepath".
    for (const char* k : {"path", "file_path", "filepath"})
      if (path.empty() && call.args.is_object() && call.args.contains(k) && call.args[k].is_string())
        path = call.args[k].get<std::string>();
    if (!path.empty())
      if (auto entry = build_skill_entry_metadata_from_read(path, out.message["content"], skills_root_)) {
        // Existing additional_kwargs are read and extended, so entries set by the tool survive; a
        // value that is not an object is replaced by an empty one.
        Json kw = out.message.value("additional_kwargs", Json::object());
        if (!kw.is_object()) kw = Json::object();
        kw[SKILL_CONTEXT_ENTRY_KEY] = *entry;
        out.message["additional_kwargs"] = kw;
      }
  }
  co_return normalize_tool_result(std::move(out));
}

// ---------------------------------------------------------------- output budget

namespace {

// Flattens content to text, or gives nullopt if any block carries no text. That keeps the budget
// code from replacing mixed content, such as a list with an image, by a string that has lost a
// part.
std::optional<std::string> result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array() || content.empty()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& b : content) {
    std::string t;
    if (b.is_string()) t = b.get<std::string>();
    else if (b.is_object() && b.contains("text") && b["text"].is_string()) t = b["text"].get<std::string>();
    else return std::nullopt;
    // The flag, and not an empty out, decides on the separator, so an empty first block still gets
    // its newline: ["", "a"] becomes "\na".
    out += (first ? "" : "\n") + t;
    first = false;
  }
  return out;
}

// Moves a head end back to just after the nearest newline, looking no further than half way, so at
// least half the head survives. In "ab\ncdef" with p = 5, the scan covers indexes 4 to 2, finds
// the newline at 2 and returns 3, leaving "ab\n".
std::size_t snap_back(const std::u32string& t, std::size_t p) {
  if (p == 0 || p >= t.size()) return p;
  const std::size_t from = p / 2;
  for (std::size_t i = p; i-- > from;)
    if (t[i] == U'\n') return i + 1;
  return p;
}

// The mirror image for the tail: moves its start forward to just after the next newline, within
// the first half of the tail. Without a newline there, the position stays and the tail begins
// mid-line.
std::size_t snap_forward(const std::u32string& t, std::size_t p) {
  if (p == 0 || p >= t.size()) return p;
  const std::size_t to = p + (t.size() - p) / 2;
  for (std::size_t i = p; i < to; ++i)
    if (t[i] == U'\n') return i + 1;
  return p;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) linvo::base::utf8_append(out, c);
  return out;
}

std::string marker(long long n, const std::string& tool) {
  return "\n\n[... " + std::to_string(n) + " chars omitted from " + tool +
         " output. Persistent storage unavailable. Consider narrowing the query or using more specific parameters.]\n\n";
}

}  // namespace

// Keeps a head and a tail around a marker. Work is done on code points, so limits count characters
// and no cut can split one. A max of zero or less means no limit.
std::string truncate_head_tail(const std::string& text, const std::string& tool, long long max, long long head_set,
                               long long tail_set) {
  const std::u32string t = linvo::base::utf8_to_u32(text);
  const long long n = static_cast<long long>(t.size());
  if (max <= 0 || n <= max) return text;
  // Measured with the full length n, the largest count the marker could show. The real count is
  // never greater and so has no more digits, which keeps the final text within max.
  const long long mlen = static_cast<long long>(utf8_count(marker(n, tool)));
  // If the marker alone would fill the limit, the text is cut to its first max characters with no
  // notice.
  if (mlen >= max) return to_utf8(t.substr(0, static_cast<std::size_t>(max)));
  const long long budget = max - mlen;
  const long long head = std::min(head_set, budget);
  // The head claims its share first and the tail takes what is left. With max 1000 and a marker of
  // 150, the budget is 850; settings of 600 and 400 then give a head of 600 and a tail of 250.
  const long long tail = std::max(0LL, std::min(tail_set, budget - head));
  const std::size_t head_end = snap_back(t, static_cast<std::size_t>(std::min(head, n)));
  // The lower bound of head_end stops head and tail from overlapping, which would repeat text.
  const std::size_t tail_start = snap_forward(t, std::max<std::size_t>(head_end, static_cast<std::size_t>(n - tail)));
  const std::u32string h = t.substr(0, head_end);
  const std::u32string tl = tail_start < t.size() ? t.substr(tail_start) : std::u32string();
  // The count is taken after both cuts were snapped to line ends, so it includes the characters
  // dropped by snapping.
  return to_utf8(h) + marker(n - static_cast<long long>(h.size()) - static_cast<long long>(tl.size()), tool) + to_utf8(tl);
}

std::shared_ptr<ToolOutputBudgetMiddleware> ToolOutputBudgetMiddleware::from_app_config(const config::AppConfig& cfg) {
  const auto& c = cfg.tool_output;
  BudgetSettings s;
  s.enabled = c.enabled;
  s.externalize_min_chars = c.externalize_min_chars;
  s.preview_head_chars = c.preview_head_chars;
  s.preview_tail_chars = c.preview_tail_chars;
  s.fallback_max_chars = c.fallback_max_chars;
  s.fallback_head_chars = c.fallback_head_chars;
  s.fallback_tail_chars = c.fallback_tail_chars;
  s.storage_subdir = c.storage_subdir;
  s.exempt_tools = {c.exempt_tools.begin(), c.exempt_tools.end()};
  s.tool_overrides = {c.tool_overrides.begin(), c.tool_overrides.end()};
  return std::make_shared<ToolOutputBudgetMiddleware>(s);
}

// An override replaces the general threshold entirely; one of zero or less turns saving to a file
// off for that tool.
long long ToolOutputBudgetMiddleware::threshold_for(const std::string& tool) const {
  auto it = s_.tool_overrides.find(tool);
  return it != s_.tool_overrides.end() ? it->second : s_.externalize_min_chars;
}

// A cheap test done before any message is copied or rewritten. The trigger is the smaller of the
// limits that are switched on: 12000 and 30000 give 12000, 0 and 30000 give 30000, and with both
// off nothing is over budget.
bool ToolOutputBudgetMiddleware::over_budget(const Json& m) const {
  if (!is_type(m, "tool")) return false;
  const std::string name = m.value("name", Json()).is_string() ? m["name"].get<std::string>() : "";
  if (s_.exempt_tools.count(name)) return false;
  const long long th = threshold_for(name.empty() ? "unknown" : name);
  long long trigger = -1;
  if (th > 0) trigger = th;
  if (s_.fallback_max_chars > 0) trigger = trigger < 0 ? s_.fallback_max_chars : std::min(trigger, s_.fallback_max_chars);
  if (trigger < 0) return false;
  auto text = result_text(m.value("content", Json()));
  return text && static_cast<long long>(utf8_count(*text)) > trigger;
}

// Writes the full text under the thread's outputs directory and returns the path the model should
// use. Any failure gives nullopt, which lets budget_message fall back to truncation.
std::optional<std::string> ToolOutputBudgetMiddleware::save_on_host(const std::string& text, const std::string& tool,
                                                                    const std::string& outputs) const {
  const std::string& sub = s_.storage_subdir;
  // An absolute subdirectory would replace outputs when the paths are joined, and ".." could climb
  // out of it, so both are refused.
  if (sub.empty() || sub[0] == '/' || sub.find("..") != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path dir = fs::path(outputs) / sub;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::string safe = tool;
  if (auto p = safe.find_last_of('/'); p != std::string::npos) safe = safe.substr(p + 1);
  // Repeated until none is left, because an erase can bring two dots together: "...." becomes ".."
  // and then empty.
  for (std::size_t p; (p = safe.find("..")) != std::string::npos;) safe.erase(p, 2);
  for (char& c : safe)
    if (c == '/' || c == '\\') c = '_';
  // Reached by names such as "x/" or "..", of which the steps above leave nothing.
  if (safe.empty()) safe = "unknown";
  const std::string ext = (tool == "bash" || tool == "bash_tool" || tool == "web_fetch") ? "log" : "txt";
  std::string id = linvo::base::uuid_v4();
  // Without its dashes the id is 32 hex digits; the first 12 go into the name, as in
  // "bash-1a2b3c4d5e6f.log".
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  const std::string file = safe + "-" + id.substr(0, 12) + "." + ext;
  const fs::path full = fs::absolute(dir / file, ec);
  const fs::path adir = fs::absolute(dir, ec);
  if (ec || full.string().rfind(adir.string(), 0) != 0) return std::nullopt;
  // A fresh random name, so the write never replaces anything; a reader sees the whole file or none.
  linvo::base::DurableWrite how;
  // The temporary name is the target plus a suffix, so it lies in the same directory, and the
  // attempt number gives each retry a different one.
  how.temp_path = [full](int attempt) { return fs::path(full.string() + ".tmp" + std::to_string(attempt)); };
  how.attempts = 3;
  how.install = linvo::base::DurableWrite::Install::keep_existing;
  how.flush_parent = false;
  if (!linvo::base::durable_write(full, text, how).ok()) return std::nullopt;
  // This is the virtual path under a fixed prefix, not the host path that was written to.
  return "/mnt/user-data/outputs/" + sub + "/" + file;
}

// Returns the message with its content replaced, or unchanged. Saving to a file is tried first and
// truncation second. With a threshold of 12000 and a fallback of 30000, a text of 20000 is saved
// but left whole if saving fails, while one of 40000 is then truncated.
Json ToolOutputBudgetMiddleware::budget_message(const Json& m, const std::optional<std::string>& outputs) const {
  const std::string tool = m.value("name", Json()).is_string() && !m["name"].get<std::string>().empty()
                               ? m["name"].get<std::string>()
                               : "unknown";
  if (s_.exempt_tools.count(tool)) return m;
  auto text = result_text(m.value("content", Json()));
  if (!text) return m;
  const long long th = threshold_for(tool);
  if (th <= 0 && s_.fallback_max_chars <= 0) return m;
  const long long n = static_cast<long long>(utf8_count(*text));
  // With only one limit switched on, a short text can pass this test because n exceeds the zero
  // limit; neither branch below fires then and the message is returned as it was.
  if (n <= th && n <= s_.fallback_max_chars) return m;
  std::optional<std::string> replacement;
  // Without an outputs path there is nowhere to save, so only the fallback limit can apply.
  if (th > 0 && n > th && outputs) {
    if (auto path = save_on_host(*text, tool, *outputs)) {
      mw_log(LogLevel::info, "Externalized " + tool + " output (" + std::to_string(n) + " chars) to " + *path);
      replacement = render_tool_output_preview(*text, tool, *path, s_.preview_head_chars, s_.preview_tail_chars);
    }
  }
  if (!replacement && s_.fallback_max_chars > 0 && n > s_.fallback_max_chars) {
    mw_log(LogLevel::warning, "Fallback-truncating " + tool + " output: " + std::to_string(n) + " chars → " +
                                  std::to_string(s_.fallback_max_chars) + " max");
    replacement = truncate_head_tail(*text, tool, s_.fallback_max_chars, s_.fallback_head_chars, s_.fallback_tail_chars);
  }
  if (!replacement) return m;
  Json out = m;
  // Content becomes a plain string even if it was a list of blocks; the other fields, such as the
  // call id, are kept.
  out["content"] = *replacement;
  return out;
}

graph::Task<graph::ToolOutput> ToolOutputBudgetMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  // Taken before q is moved away; the outputs path is looked up through it after the tool has run.
  const Json* state = q.state;
  auto r = co_await next(std::move(q));
  if (!r.ok() || !s_.enabled) co_return r;
  bool over = false;
  if (r->command) {
    // A command carries its messages inside its state update, so those are checked one by one in
    // place of the single message.
    const Json& u = r->command->update;
    if (u.is_object() && u.contains("messages") && u["messages"].is_array())
      for (const auto& m : u["messages"]) over = over || over_budget(m);
  } else {
    over = over_budget(r->message);
  }
  if (!over) co_return r;
  std::optional<std::string> outputs;
  if (state && state->is_object() && state->contains("thread_data") && (*state)["thread_data"].is_object()) {
    // A missing or non-string outputs_path leaves outputs empty, which rules out saving but not
    // truncation.
    const Json p = (*state)["thread_data"].value("outputs_path", Json());
    if (p.is_string()) outputs = p.get<std::string>();
  }
  if (r->command) {
    for (auto& m : r->command->update["messages"])
      if (is_type(m, "tool")) m = budget_message(m, outputs);
  } else {
    r->message = budget_message(r->message, outputs);
  }
  co_return r;
}

// Covers overlong tool messages already in the conversation. No outputs path is passed, so a model
// call never writes files and can only truncate.
graph::Task<graph::ModelResponse> ToolOutputBudgetMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                             graph::ModelHandler next) {
  if (s_.enabled && request.messages.is_array()) {
    bool any = false;
    for (const auto& m : request.messages) any = any || over_budget(m);
    // The rewrite builds a copy of each tool message, so it runs only when the first pass found
    // one over budget.
    if (any)
      for (auto& m : request.messages)
        if (is_type(m, "tool")) m = budget_message(m, std::nullopt);
  }
  co_return co_await next(std::move(request));
}

// ---------------------------------------------------------------- tool progress

std::set<std::string> word_set(const std::string& text) {
  static const auto& re = linvo::base::Regex::fixed("\\b\\w{3,}\\b");
  // Only the first 8192 characters are used, which bounds the cost on large outputs; texts that
  // differ only after that point give the same set.
  const std::string lower = linvo::base::unicode_to_lower(first_chars(text, 8192));
  std::set<std::string> out;
  for (const auto& m : re.find_all(lower)) out.insert(std::string(m.str(lower)));
  return out;
}

// Compares word sets by shared words divided by all distinct words, against the last three
// entries. Two sets of 10 words sharing 8 give 8 / 12, about 0.67. Sets below min_words are not
// judged, since short texts overlap too easily.
bool is_near_duplicate(const std::set<std::string>& cur, const std::vector<std::set<std::string>>& recent, double threshold,
                       long long min_words) {
  if (static_cast<long long>(cur.size()) < min_words) return false;
  const std::size_t from = recent.size() > 3 ? recent.size() - 3 : 0;
  for (std::size_t i = from; i < recent.size(); ++i) {
    const auto& r = recent[i];
    if (static_cast<long long>(r.size()) < min_words) continue;
    std::size_t inter = 0;
    for (const auto& w : cur) inter += r.count(w);
    const std::size_t uni = cur.size() + r.size() - inter;
    // Two empty sets can get here when min_words is zero or less; this avoids dividing zero by
    // zero.
    if (uni == 0) continue;
    if (static_cast<double>(inter) / static_cast<double>(uni) >= threshold) return true;
  }
  return false;
}

namespace {

std::string hint_for(const ToolResultMeta& m) {
  static const std::map<std::string, std::string> base = {
      {"no_results", "[PROGRESS HINT] Your search returned no results."},
      {"not_found", "[PROGRESS HINT] The resource was not found repeatedly."},
      {"rate_limited", "[PROGRESS HINT] The tool is being rate-limited."},
      {"transient", "[PROGRESS HINT] The tool encountered repeated transient failures."},
      {"partial_success", "[PROGRESS HINT] The tool has returned incomplete results multiple times."},
      {"success", "[PROGRESS HINT] The tool is returning duplicate results."}};
  static const std::map<std::string, std::string> action = {
      {"rewrite_query", "Try rephrasing your search query with different keywords or approach."},
      {"try_alternative", "Consider using a different tool or strategy."},
      {"summarize", "Consider summarizing your current findings and moving forward."},
      {"stop", "Do not retry this operation — it is not recoverable."},
      {"continue", "Try rephrasing your query or using a different search term."}};
  // The error type is more specific than the status, so it picks the first sentence when set; an
  // unlisted key gets the general one.
  const std::string key = m.error_type ? *m.error_type : m.status;
  auto b = base.find(key);
  auto a = action.find(m.recommended_next_action);
  return trim((b != base.end() ? b->second : "[PROGRESS HINT] The tool is not producing new information.") + " " +
              (a != action.end() ? a->second : ""));
}

std::string block_reason_for(const std::optional<std::string>& type) {
  static const std::map<std::string, std::string> r = {
      {"no_results", "Repeated no-results — rewrite your query or try a different tool."},
      {"not_found", "Repeated not-found — rewrite your query or try a different resource."},
      {"rate_limited", "Repeated rate-limiting — summarize current findings and proceed."},
      {"transient", "Repeated transient failures — try a different approach."},
      {"auth", "Authentication failure — this tool cannot be used."},
      {"config", "Tool is not configured — this tool cannot be used."},
      {"internal", "Repeated internal errors — this tool is unavailable."}};
  auto it = type ? r.find(*type) : r.end();
  return it != r.end() ? it->second : "Tool has not produced new information after multiple attempts — summarize and move on.";
}

// Calls without a usable id all fall under "default" and therefore share one progress state.
std::string id_or_default(const graph::RunScope* scope, const char* key) {
  if (scope && scope->context.is_object() && scope->context.contains(key) && scope->context[key].is_string() &&
      !scope->context[key].get<std::string>().empty())
    return scope->context[key].get<std::string>();
  return "default";
}

}  // namespace

std::shared_ptr<ToolProgressMiddleware> ToolProgressMiddleware::from_config(const config::ToolProgressConfig& c) {
  ProgressSettings s;
  s.stagnation_threshold = c.stagnation_threshold;
  s.warn_escalation_count = c.warn_escalation_count;
  s.inject_assessment = c.inject_assessment;
  s.jaccard_similarity_threshold = c.jaccard_similarity_threshold;
  s.min_word_count_for_similarity = c.min_word_count_for_similarity;
  s.exempt_tools = c.exempt_tools;
  s.max_tracked_threads = c.max_tracked_threads;
  return std::make_shared<ToolProgressMiddleware>(s);
}

// Finds or creates the state of a tool and marks its thread as the most recently used. It takes no
// lock itself, so the caller must hold mu_ for the call and for as long as it uses the reference.
ToolProgressMiddleware::PhaseState& ToolProgressMiddleware::fetch(const std::string& thread, const std::string& tool) {
  if (!threads_.count(thread)) {
    threads_[thread];
    lru_.push_back(thread);
    while (static_cast<long long>(lru_.size()) > s_.max_tracked_threads) {
      const std::string victim = lru_.front();
      lru_.pop_front();
      threads_.erase(victim);
      // Hints are keyed by thread and run, so all runs of the evicted thread have to be dropped
      // with it.
      for (auto it = hints_.begin(); it != hints_.end();) it = it->first.first == victim ? hints_.erase(it) : std::next(it);
    }
  } else {
    lru_.remove(thread);
    lru_.push_back(thread);
  }
  return threads_[thread][tool];
}

std::string ToolProgressMiddleware::phase_of(const std::string& thread, const std::string& tool) {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = threads_.find(thread);
  // The lookup avoids operator[] on unknown keys, so asking for a phase neither creates an entry
  // nor changes the eviction order.
  if (t == threads_.end() || !t->second.count(tool)) return "active";
  return t->second[tool].phase;
}

// Moves one tool's phase between active, warned and blocked according to a result's metadata.
// Results without readable metadata are logged and leave the state untouched.
void ToolProgressMiddleware::update(const std::string& thread, const std::string& run, const std::string& tool,
                                    const Json& message) {
  const Json kw = message.value("additional_kwargs", Json());
  if (!kw.is_object() || !kw.contains(TOOL_META_KEY)) {
    mw_log(LogLevel::warning, "tool_progress: kestrum_tool_meta missing for non-exempt tool " + tool +
                                  " — verify ToolProgressMiddleware is outer of ToolErrorHandlingMiddleware");
    return;
  }
  auto meta = ToolResultMeta::from_json(kw[TOOL_META_KEY]);
  if (!meta) {
    mw_log(LogLevel::warning, "Unexpected tool meta schema, skipping progress tracking: " + kw[TOOL_META_KEY].dump());
    return;
  }
  const std::string text = text_content(message);
  std::lock_guard<std::mutex> lock(mu_);
  PhaseState& st = fetch(thread, tool);
  // Blocked is final within a run; before_agent resets it when the next one starts.
  if (st.phase == "blocked") return;
  // The count this result would bring the streak to; it is stored only in the branches that judge
  // the result a problem.
  const long long n = st.problems + 1;
  std::optional<std::string> hint;
  const std::string before = st.phase;
  // A failure the model cannot recover from, with the advice to stop, blocks at once without a
  // warning stage.
  if (!meta->recoverable_by_model && meta->recommended_next_action == "stop") {
    st.phase = "blocked";
    st.problems = n;
    st.block_reason = block_reason_for(meta->error_type);
  } else {
    const auto words = meta->status == "success" ? word_set(text) : std::set<std::string>();
    // A success counts as a problem only when it nearly repeats a recent one.
    const bool problem = meta->status == "error" || meta->status == "partial_success" ||
                         (meta->status == "success" &&
                          is_near_duplicate(words, st.recent, s_.jaccard_similarity_threshold, s_.min_word_count_for_similarity));
    if (!problem) {
      // One good result ends the streak and lifts a warning. Only good results enter recent, so a
      // run of duplicates cannot push out the text it is compared with.
      st.problems = 0;
      st.phase = "active";
      st.recent.push_back(words);
      if (st.recent.size() > 3) st.recent.erase(st.recent.begin());
    } else if (n >= s_.stagnation_threshold + s_.warn_escalation_count) {
      // With a stagnation threshold of 3 and an escalation count of 2, problems 1 and 2 pass
      // silently, 3 and 4 warn, and from 5 on the tool is blocked, unless the model can recover,
      // in which case warnings continue.
      st.problems = n;
      if (meta->recoverable_by_model) {
        st.phase = "warned";
        hint = hint_for(*meta);
      } else {
        st.phase = "blocked";
        st.block_reason = block_reason_for(meta->error_type);
      }
    } else if (n >= s_.stagnation_threshold) {
      st.problems = n;
      st.phase = "warned";
      hint = hint_for(*meta);
    } else {
      st.problems = n;
    }
  }
  // Only changes of phase are logged; repeated problems in the warned phase can still queue hints.
  if (st.phase != before) {
    if (st.phase == "blocked")
      mw_log(LogLevel::warning, "tool_progress: " + thread + "/" + tool + " -> BLOCKED: " + st.block_reason.value_or(""));
    else if (st.phase == "warned")
      mw_log(LogLevel::info, "tool_progress: " + thread + "/" + tool + " -> WARNED (consecutive_problems=" + std::to_string(n) + ")");
    else
      mw_log(LogLevel::info, "tool_progress: " + thread + "/" + tool + " -> ACTIVE (reset after good result)");
  }
  if (hint && s_.inject_assessment && threads_.count(thread)) {
    auto& q = hints_[{thread, run}];
    // At most three hints wait per thread and run; further ones are dropped until a model call
    // uses some up.
    if (q.size() < 3) q.push_back(*hint);
  }
}

// Starts a run afresh: hints left by other runs of this thread are removed and its tools become
// active again, so neither blocks nor duplicate history carry over.
linvo::base::Result<Json> ToolProgressMiddleware::before_agent(const Json&, graph::RunScope& scope) {
  const std::string thread = id_or_default(&scope, "thread_id"), run = id_or_default(&scope, "run_id");
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = hints_.begin(); it != hints_.end();)
    it = it->first.first == thread && it->first.second != run ? hints_.erase(it) : std::next(it);
  if (auto t = threads_.find(thread); t != threads_.end())
    for (auto& [tool, st] : t->second) st = PhaseState{};
  return Json();
}

graph::Task<graph::ToolOutput> ToolProgressMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  const std::string tool = q.call.name;
  if (s_.exempt_tools.count(tool)) co_return co_await next(std::move(q));
  const std::string thread = id_or_default(q.runtime, "thread_id"), run = id_or_default(q.runtime, "run_id");
  std::optional<std::string> reason;
  {
    // The lock ends with this block, before any co_await. Held across a suspension, it could stall
    // other calls or be released on a different thread.
    std::lock_guard<std::mutex> lock(mu_);
    auto t = threads_.find(thread);
    if (t != threads_.end() && t->second.count(tool) && t->second[tool].phase == "blocked")
      reason = t->second[tool].block_reason.value_or("");
  }
  if (reason) {
    mw_log(LogLevel::info, "tool_progress: intercepted a call of blocked tool " + tool);
    // The refusal carries the original call id, so the call still gets its answer although the
    // tool never runs.
    Json m = graph::tool_message("[TOOL_BLOCKED] " + *reason, q.call.id, tool, "error");
    m["additional_kwargs"][TOOL_META_KEY] =
        ToolResultMeta{"error", "blocked_by_progress_guard", true, "summarize", "progress_middleware"}.dump();
    co_return graph::ToolOutput{m, std::nullopt};
  }
  auto r = co_await next(std::move(q));
  // Failed Results and commands are not counted, as they hold no single tool message to judge.
  if (r.ok() && !r->command && is_type(r->message, "tool")) update(thread, run, tool, r->message);
  co_return r;
}

// Adds waiting hints to the request as one note and removes them only after the model call
// succeeded.
graph::Task<graph::ModelResponse> ToolProgressMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                         graph::ModelHandler next) {
  const Key key{id_or_default(request.runtime, "thread_id"), id_or_default(request.runtime, "run_id")};
  std::vector<std::string> hints;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The queue is copied and not emptied, so a failed model call leaves the hints in place for
    // the next attempt.
    if (auto it = hints_.find(key); it != hints_.end()) hints = it->second;
  }
  if (hints.empty()) co_return co_await next(std::move(request));
  std::vector<std::string> distinct;
  // Repeated problems often queue the same sentence; each is shown once, in order of first
  // appearance.
  for (const auto& h : hints)
    if (std::find(distinct.begin(), distinct.end(), h) == distinct.end()) distinct.push_back(h);
  std::string joined;
  for (std::size_t i = 0; i < distinct.size(); ++i) joined += (i ? "\n\n" : "") + distinct[i];
  request.messages.push_back(request_note("progress_hint", joined));
  auto r = co_await next(std::move(request));
  if (r.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = hints_.find(key); it != hints_.end()) {
      auto& q = it->second;
      // Erases as many hints as were read, from the front. New ones are added at the back, so if
      // two were read and a third arrived during the call, the third stays for the next request.
      q.erase(q.begin(), q.begin() + static_cast<long>(std::min(hints.size(), q.size())));
      if (q.empty()) hints_.erase(it);
    }
  }
  co_return r;
}

}  // namespace kestrum::agents::middlewares
