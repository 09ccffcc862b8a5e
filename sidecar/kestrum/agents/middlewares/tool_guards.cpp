/*
 * Wraps tool calls with two independent guards. One grades `bash` commands against two pattern
 * tables, refuses the high-risk ones, writes an audit line and adds a warning to the output of
 * medium-risk ones. The other lets a write to an existing file through only if the newest read
 * mark for its path holds the hash of the present content. `read_file` results carry these marks
 * in the message history, so a mark is lost with its message. A lock table shared by the process,
 * keyed by scope and path, keeps each check together with the tool run that follows.
 */
#include "sidecar/kestrum/agents/middlewares/tool_guards.hpp"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Regex;

namespace {

// Built once, on first use; C++ makes the initialisation of a local static safe across threads.
// The `rm` pattern ends in `$`, so it needs the path at the end of the text, which is why
// `grade_command` tests the separate sub-commands as well as the whole.
const std::vector<Regex>& high_risk() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const char* p : {R"(rm\s+-[^\s]*r[^\s]*\s+(/\*?|~/?\*?|/home\b|/root\b)\s*$)", R"(dd\s+if=)", R"(mkfs)",
                          R"(cat\s+/etc/shadow)", R"(>+\s*/etc/)", R"(\|\s*(ba)?sh\b)",
                          R"([`$]\(?\s*(curl|wget|bash|sh|python|ruby|perl|base64))", R"(base64\s+.*-d.*\|)",
                          R"(>+\s*(/usr/bin/|/bin/|/sbin/))", R"(>+\s*~/?\.(bashrc|profile|zshrc|bash_profile))",
                          R"(/proc/[^/]+/environ)", R"(\b(LD_PRELOAD|LD_LIBRARY_PATH)\s*=)", R"(/dev/tcp/)",
                          R"(\S+\(\)\s*\{[^}]*\|\s*\S+\s*&)", R"(while\s+true.*&\s*done)"})
      v.push_back(Regex::fixed(p));
    return v;
  }();
  return r;
}

// A match here lets the command run, with a warning. The word boundaries matter: `\b(sudo|su)\b`
// does not match inside "sum", nor `\bPATH` inside "MY_PATH".
const std::vector<Regex>& medium_risk() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const char* p : {R"(chmod\s+777)", R"(pip3?\s+install)", R"(apt(-get)?\s+install)", R"(\b(sudo|su)\b)", R"(\bPATH\s*=)"})
      v.push_back(Regex::fixed(p));
    return v;
  }();
  return r;
}

bool any_match(const std::vector<Regex>& pats, const std::string& text) {
  for (const auto& p : pats)
    if (p.is_match(text)) return true;
  return false;
}

// Each run of whitespace, line breaks included, becomes one space and the ends are trimmed: "pip
// install\n x" gives "pip install x".
std::string normalize_ws(const std::string& s) {
  std::istringstream in(s);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Shell-style words (quotes and escapes removed); nothing for an unbalanced quote.
std::optional<std::string> shell_words(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  // Marks a word as begun even when it has no characters, so that `""` still counts as a word.
  bool have = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      // Within single quotes a backslash is an ordinary character and only the closing quote has a
      // meaning.
      if (c == '\'') quote = 0;
      else cur += c;
    } else if (quote == '"') {
      // Within double quotes a backslash escapes only a double quote, a backslash, `$` or a
      // backtick; before anything else it stays in the word.
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`'))
        cur += s[++i];
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      have = true;
    } else if (c == '\\') {
      // A final backslash has nothing to escape, so the text is treated like one with an open
      // quote.
      if (i + 1 >= s.size()) return std::nullopt;
      cur += s[++i];
      have = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (have || !cur.empty()) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quote) return std::nullopt;
  if (have || !cur.empty()) words.push_back(cur);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// High risk is tested on the text as written and again with quotes removed: `"rm" -rf /` escapes
// the first test because a quote follows `rm`, but the second sees `rm -rf /`. If the quotes do
// not balance, the second test is skipped. Medium risk is tested on the written form alone.
CommandVerdict grade_one(const std::string& sub) {
  if (any_match(high_risk(), normalize_ws(sub))) return CommandVerdict::block;
  if (auto w = shell_words(sub); w && any_match(high_risk(), *w)) return CommandVerdict::block;
  if (any_match(medium_risk(), normalize_ws(sub))) return CommandVerdict::warn;
  return CommandVerdict::pass;
}

// The fraction appears only when it is not zero: 1500000 microseconds give
// `1970-01-01T00:00:01.500000+00:00`, and 2000000 give `1970-01-01T00:00:02+00:00`.
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (const long frac = static_cast<long>(us % 1000000); frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    out += f;
  }
  return out + "+00:00";
}

const char* verdict_text(CommandVerdict v) {
  return v == CommandVerdict::block ? "block" : v == CommandVerdict::warn ? "warn" : "pass";
}

void audit(const std::string& thread, const std::string& command, CommandVerdict v) {
  Json line = Json::object();
  line["timestamp"] = utc_timestamp();
  line["thread_id"] = thread;
  // `dump()` throws on invalid UTF-8, so the bytes are repaired before the line is built.
  line["command"] = linvo::base::utf8_valid(command) ? command : linvo::base::utf8_replace_invalid(command);
  line["verdict"] = verdict_text(v);
  // Keys in their written order: the sorted dump would put "command" first.
  std::string text = "{\"timestamp\": " + line["timestamp"].dump() + ", \"thread_id\": " + line["thread_id"].dump() +
                     ", \"command\": " + line["command"].dump() + ", \"verdict\": " + line["verdict"].dump() + "}";
  mw_log(LogLevel::info, "[SandboxAudit] " + text);
}

// The refusal is an ordinary tool message with error status, so the model can read the reason and
// the run goes on.
graph::ToolOutput blocked(const graph::ToolCall& call, const std::string& reason) {
  return {graph::tool_message("Command blocked: " + reason + ". Please use a safer alternative approach.",
                              call.id.empty() ? "missing_id" : call.id, "bash", "error"),
          std::nullopt};
}

// Missing or non-string arguments give an empty text, which `refusal_of` then rejects as an empty
// command.
std::string command_of(const graph::ToolCall& call) {
  const Json c = call.args.is_object() ? call.args.value("command", Json()) : Json();
  return c.is_string() ? c.get<std::string>() : "";
}

// The refusals that need no run: ill-formed input, then a command the risk table blocks. Each is
// audited and logged as it is decided; a command that passes is graded again where it runs.
std::optional<graph::ToolOutput> refusal_of(const graph::ToolCall& call, const std::string& cmd,
                                            const std::string& thread, CommandVerdict* grade) {
  // The first failing test names the reason. Length is counted in characters, not bytes, and 10000
  // itself is still accepted.
  std::optional<std::string> invalid;
  if (cmd.find_first_not_of(" \t\r\n\f\v") == std::string::npos) invalid = "empty command";
  else if (linvo::base::utf8_count(cmd) > 10000) invalid = "command too long";
  else if (cmd.find('\0') != std::string::npos) invalid = "null byte detected";
  if (invalid) {
    // Caps the audit entry of ill-formed input: 12000 characters are logged as the first 200
    // followed by `... (12000 chars)`.
    const std::size_t n = linvo::base::utf8_count(cmd);
    audit(thread, n > 200 ? std::string(linvo::base::utf8_first_chars(cmd, 200)) + "... (" + std::to_string(n) + " chars)" : cmd,
          CommandVerdict::block);
    mw_log(LogLevel::warning, "[SandboxAudit] INVALID INPUT thread=" + thread + " reason=" + *invalid);
    return blocked(call, *invalid);
  }
  const CommandVerdict v = grade_command(cmd);
  // Written only for well-formed input, and before the early return, so a caller that gets no
  // refusal can tell pass from warn.
  if (grade) *grade = v;
  if (v != CommandVerdict::block) return std::nullopt;
  audit(thread, cmd, v);
  mw_log(LogLevel::warning, "[SandboxAudit] BLOCKED thread=" + thread + " cmd=" + quoted_repr(cmd));
  return blocked(call, "security violation detected");
}

}  // namespace

// Cuts at `;`, `&&` and `||` outside quotes, so `cd x && echo "a;b"` gives two parts. A single `|`
// stays inside its part because several patterns need to see the pipe with what follows it.
std::vector<std::string> split_sub_commands(const std::string& cmd) {
  std::vector<std::string> out;
  std::string cur;
  bool sq = false, dq = false;
  auto flush = [&] {
    const auto b = cur.find_first_not_of(" \t\r\n");
    // Trims each part and drops blank ones, so `a;;b` gives two parts.
    if (b != std::string::npos) out.push_back(cur.substr(b, cur.find_last_not_of(" \t\r\n") - b + 1));
    cur.clear();
  };
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (c == '\\' && !sq) {
      // With a final backslash, as with an open quote at the end, the cuts cannot be relied on, so
      // the whole command is returned as one part.
      if (i + 1 >= cmd.size()) return {cmd};
      // The backslash is kept with its character, because `shell_words` later has to interpret the
      // same escape.
      cur += c;
      cur += cmd[++i];
      continue;
    }
    if (c == '\'' && !dq) sq = !sq;
    else if (c == '"' && !sq) dq = !dq;
    if (!sq && !dq) {
      if ((c == '&' || c == '|') && i + 1 < cmd.size() && cmd[i + 1] == c) {
        flush();
        ++i;
        continue;
      }
      if (c == ';') {
        flush();
        continue;
      }
    }
    cur += c;
  }
  if (sq || dq) return {cmd};
  flush();
  // The result is never empty: a lone `;` comes back as its own single part.
  if (out.empty()) out.push_back(cmd);
  return out;
}

// The whole text goes first because some patterns span a separator: `while true; do x & done`
// would be cut at the `;` and match in neither part. The parts come next for anchored patterns:
// `rm -rf / ; ls` matches only once `rm -rf /` stands alone. A block ends the loop at once, while
// a warning is kept in case a later part blocks.
CommandVerdict grade_command(const std::string& cmd) {
  if (any_match(high_risk(), normalize_ws(cmd))) return CommandVerdict::block;
  CommandVerdict v = CommandVerdict::pass;
  for (const auto& sub : split_sub_commands(cmd)) {
    const CommandVerdict g = grade_one(sub);
    if (g == CommandVerdict::block) return g;
    if (g == CommandVerdict::warn) v = g;
  }
  return v;
}

// Uses the same `refusal_of` as the run itself, so one call gets the same decision in both places.
// A medium-risk command returns nothing here and gets its warning when it runs.
std::optional<Json> SandboxAuditMiddleware::refusal_before_approval(const graph::ToolCall& call,
                                                                    const graph::RunScope& scope) {
  if (call.name != "bash") return std::nullopt;
  auto refused = refusal_of(call, command_of(call), thread_id_of(&scope, "unknown"), nullptr);
  if (!refused) return std::nullopt;
  return std::move(refused->message);
}

graph::Task<graph::ToolOutput> SandboxAuditMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  if (q.call.name != "bash") co_return co_await next(std::move(q));
  const std::string cmd = command_of(q.call);
  const std::string thread = thread_id_of(q.runtime, "unknown");
  CommandVerdict v = CommandVerdict::pass;
  // `refusal_of` has already audited a refused command, so returning here avoids a second line.
  if (auto refused = refusal_of(q.call, cmd, thread, &v)) co_return std::move(*refused);
  // Written before the command runs, so the record exists even when the run fails.
  audit(thread, cmd, v);
  if (v == CommandVerdict::pass) co_return co_await next(std::move(q));
  mw_log(LogLevel::warning, "[SandboxAudit] WARN (medium-risk) thread=" + thread + " cmd=" + quoted_repr(cmd));
  auto r = co_await next(std::move(q));
  // A failed result, a state command or a non-object message has no text to extend, so it is
  // passed on unchanged.
  if (!r.ok() || r->command || !r->message.is_object()) co_return r;
  const std::string note =
      "\n\n⚠️ Warning: `" + cmd + "` is a medium-risk command that may modify the runtime environment.";
  const Json& old = r->message;
  Json content = old.value("content", Json(""));
  // Block-list content gets the note as one more text block, while a string is extended; any other
  // value is turned into text first.
  if (content.is_array()) content.push_back(Json{{"type", "text"}, {"text", note}});
  else content = (content.is_string() ? content.get<std::string>() : content.dump()) + note;
  co_return graph::ToolOutput{graph::tool_message(content, old.value("tool_call_id", std::string()),
                                                  old.value("name", std::string()),
                                                  old.value("status", std::string("success"))),
                              std::nullopt};
}

// ---------------------------------------------------------------- read before write

std::string normalize_posix_path(const std::string& path) {
  // Works on the text alone and asks no file system, so symbolic links are not resolved.
  // `/a/./b/../c` becomes `/a/c`, giving different spellings of a path one lock and one mark.
  const bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::string seg;
  std::istringstream in(path);
  while (std::getline(in, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A `..` removes the segment before it. With none left it is dropped at the root but kept in
      // a relative path: `/../a` gives `/a`, and `a/../../b` gives `../b`.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

namespace {

// `holders` counts the owner and those still waiting, and the slot may leave the table only at
// zero. If it left earlier, a newcomer would create a second mutex for the same file and both
// could proceed.
struct LockSlot {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  int holders = 0;
};
// Guards the table and the `holders` counts. It is not held while a gate mutex is awaited.
std::mutex table_mu;
std::map<std::pair<std::string, std::string>, LockSlot>& lock_table() {
  static std::map<std::pair<std::string, std::string>, LockSlot> t;
  return t;
}

}  // namespace

namespace tool_guards_parts {
// A held gate lock, given back when it goes. Not in the anonymous namespace: the gate's coroutine
// frame holds it, which g++ warns of where this file is not the main one (-Wsubobject-linkage).
struct GateLock {
  std::pair<std::string, std::string> key;
  std::shared_ptr<runtime::AsyncMutex> mutex;
  // Unlocks first, then gives up its share of the slot. The waiters have already counted
  // themselves, so the slot stays for them, and the shared pointer keeps the mutex alive if the
  // slot is erased.
  ~GateLock() {
    if (!mutex) return;
    mutex->unlock();
    std::lock_guard<std::mutex> lock(table_mu);
    auto it = lock_table().find(key);
    if (it != lock_table().end() && --it->second.holders == 0) lock_table().erase(it);
  }
};
}  // namespace tool_guards_parts

namespace {

using tool_guards_parts::GateLock;

boost::asio::awaitable<std::unique_ptr<GateLock>> take_gate_lock(std::pair<std::string, std::string> key) {
  std::shared_ptr<runtime::AsyncMutex> m;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    auto& slot = lock_table()[key];
    if (!slot.mutex) slot.mutex = std::make_shared<runtime::AsyncMutex>(co_await boost::asio::this_coro::executor);
    // Counted before the wait starts, so the present owner cannot erase the slot in between.
    ++slot.holders;
    m = slot.mutex;
  }
  try {
    co_await m->lock();
  } catch (...) {
    // A wait that ends in an exception has no `GateLock` to clean up after it, so the count is
    // given back here; otherwise the slot would stay in the table for good.
    std::lock_guard<std::mutex> lock(table_mu);
    auto it = lock_table().find(key);
    if (it != lock_table().end() && --it->second.holders == 0) lock_table().erase(it);
    throw;
  }
  auto g = std::make_unique<GateLock>();
  g->key = std::move(key);
  g->mutex = std::move(m);
  co_return g;
}

// Prefers the thread id, then the sandbox id. The same path in two threads therefore has two
// locks, while calls with neither id share "global".
std::string scope_of(const graph::ToolRequest& q) {
  if (q.runtime && q.runtime->context.is_object()) {
    const Json t = q.runtime->context.value("thread_id", Json());
    if (t.is_string() && !t.get<std::string>().empty()) return t.get<std::string>();
  }
  if (q.state && q.state->is_object() && q.state->contains("sandbox") && (*q.state)["sandbox"].is_object()) {
    const Json s = (*q.state)["sandbox"].value("sandbox_id", Json());
    if (s.is_string() && !s.get<std::string>().empty()) return s.get<std::string>();
  }
  return "global";
}

// Walks from the newest message back, and the first mark for the path decides. If that mark has no
// hash the answer is nothing, and an older mark is not used in its place.
std::optional<std::string> newest_mark_hash(const Json* state, const std::string& norm) {
  if (!state || !state->is_object() || !state->contains("messages") || !(*state)["messages"].is_array()) return std::nullopt;
  const Json& msgs = (*state)["messages"];
  for (std::size_t i = msgs.size(); i-- > 0;) {
    const Json& m = msgs[i];
    if (!is_type(m, "tool")) continue;
    const Json kw = m.value("additional_kwargs", Json());
    if (!kw.is_object() || !kw.contains(READ_MARK_KEY) || !kw[READ_MARK_KEY].is_object()) continue;
    const Json& mark = kw[READ_MARK_KEY];
    if (mark.value("path", Json()) != norm) continue;
    if (mark.contains("hash") && mark["hash"].is_string()) return mark["hash"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Without a reader each lookup fails with NO_READER, so writes are allowed with a logged warning
// and reads leave no mark.
ReadBeforeWriteMiddleware::ReadBeforeWriteMiddleware(ContentReader reader)
    : reader_(reader ? std::move(reader) : ContentReader([](const graph::ToolRequest&, const std::string& path) {
        return linvo::base::Result<std::string>(linvo::base::Error("NO_READER", path));
      })) {}

graph::Task<graph::ToolOutput> ReadBeforeWriteMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  // A reference into `q`, so it must not be used once `q` has been moved into `next`; `path` and
  // `norm` are copies and stay valid.
  const std::string& tool = q.call.name;
  const bool write = tool == "write_file" || tool == "str_replace";
  const bool read = tool == "read_file";
  const Json p = q.call.args.is_object() ? q.call.args.value("path", Json()) : Json();
  if ((!write && !read) || !p.is_string() || p.get<std::string>().empty()) co_return co_await next(std::move(q));
  const std::string path = p.get<std::string>();
  const std::string norm = normalize_posix_path(path);
  // Lives until the coroutine returns, so it covers both the check and the tool run. Released
  // sooner, another gated call could change the file after its hash was compared.
  auto guard = co_await take_gate_lock({scope_of(q), norm});
  if (write) {
    bool allow = false;
    auto current = reader_(q, path);
    if (!current.ok()) {
      // A path the tools refuse was inspected: the write tool refuses it with its own words, so
      // letting the call through to that refusal fails nothing open.
      if (current.is("REFUSED"))
        mw_log(LogLevel::debug, "read-before-write gate: the tools refuse " + quoted_repr(path) + "; the write tool answers");
      else if (!current.is("NOT_FOUND"))
        mw_log(LogLevel::warning, "read-before-write gate could not inspect " + quoted_repr(path) + "; allowing the write (fail-open)");
      allow = true;
    } else if (current->rfind("Error:", 0) == 0) {
      mw_log(LogLevel::debug, "read-before-write gate: the sandbox reported a read error; allowing the write");
      allow = true;
    } else {
      // A read of version 1 leaves its hash in the history. A write that makes version 2 leaves
      // that mark as it was, so the next write finds two different hashes and is blocked until a
      // new read. No mark at all blocks as well.
      const auto mark = newest_mark_hash(q.state, norm);
      allow = mark && *mark == linvo::base::sha256_hex(*current);
    }
    if (!allow) {
      Json m = graph::tool_message("Error: " + (tool.empty() ? std::string("write") : tool) + " blocked — " + path +
                                       " already exists and you have not read its current version. Any write "
                                       "invalidates earlier reads, so re-read before every modification. Call "
                                       "read_file on it (a ranged read of the relevant section is enough, e.g. the last "
                                       "~30 lines before an append), check what is already there, then retry.",
                                   q.call.id, tool.empty() ? "write" : tool, "error");
      co_return normalize_tool_result(graph::ToolOutput{m, std::nullopt});
    }
    co_return co_await next(std::move(q));
  }
  // `next` consumes `q`, but the reader still needs a request afterwards to fetch the content.
  graph::ToolRequest copy = q;
  auto r = co_await next(std::move(q));
  if (!r.ok()) co_return r;
  // Finds the tool message that will carry the mark; if a command holds several, the last one is
  // taken.
  Json* target = nullptr;
  if (r->command) {
    Json& u = r->command->update;
    if (u.is_object() && u.contains("messages") && u["messages"].is_array())
      for (auto& m : u["messages"])
        if (is_type(m, "tool")) target = &m;
  } else if (is_type(r->message, "tool")) {
    target = &r->message;
  }
  // A failed read showed the model no content, so it must not earn a mark.
  if (!target || target->value("status", std::string()) == "error") co_return r;
  // The hash comes from the reader, not from the tool's output: a ranged read returns only some
  // lines, while the write check hashes the reader's full text. The lock is still held, so no
  // other gated write in this scope can come between.
  auto current = reader_(copy, path);
  if (!current.ok() || current->rfind("Error:", 0) == 0) {
    mw_log(LogLevel::debug, "read-before-write: no read mark for " + path);
    co_return r;
  }
  if (!(*target)["additional_kwargs"].is_object()) (*target)["additional_kwargs"] = Json::object();
  (*target)["additional_kwargs"][READ_MARK_KEY] = Json{{"path", norm}, {"hash", linvo::base::sha256_hex(*current)}};
  co_return r;
}

}  // namespace kestrum::agents::middlewares
