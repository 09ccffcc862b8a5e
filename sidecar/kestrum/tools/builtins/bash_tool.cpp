/*
 * Runs one shell command in the sandbox and returns its output, or the reason it was refused or
 * failed, as text. For the local sandbox the command first passes a check of its words and
 * absolute paths, and then its /mnt/user-data paths are rewritten to the thread's host folders;
 * other sandboxes get it as written after a change to the workspace. The check must come before
 * the rewrite, because host paths would not pass it. Output goes back through masking, with
 * truncation last. The checks work on text and tokens and expand no variables.
 */
#include "sidecar/kestrum/tools/builtins/bash_tool.hpp"

#include <cctype>
#include <algorithm>
#include <set>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/tools/builtins/file_tools.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"

namespace kestrum::tools {

using linvo::base::Regex;
using namespace support;

namespace {

// Starts with a full stop because it is appended to messages that end in the offending text.
constexpr const char* kAdvice = ". Use paths under /mnt/user-data";

const std::set<std::string> kSeparators = {"&&", "|&", "||", "&", "(", ")", ";", "|"};
const std::set<std::string> kRedirections = {"&>", "<&", "<<", "<>", ">&", ">>", ">|", "&>>", "<<<", "<", ">"};
// Words that do not count as the command's name. token_check passes over them and keeps looking,
// so the `cd` in `if cd /x` is still found.
const std::set<std::string> kSkippedWords = {"!",  "{",    "do",   "if",   "for",   "case", "elif", "else", "then",
                                             "time", "until", "while", "select", "}", "fi", "done", "esac"};
// These run the word after them, so that word is checked as the command.
const std::set<std::string> kWrappers = {"command", "builtin"};
const std::set<std::string> kDirChange = {"cd", "pushd"};
// Commands for which a lone "/" argument is refused. The path scan needs at least one character
// after the slash and so does not see it.
const std::set<std::string> kNoRootArgument = {"cp",  "du",  "ln",  "ls",   "mv",   "rm",   "awk", "cat",
                                               "sed", "tar", "find", "grep", "head", "less", "more", "tail"};
const std::vector<std::string> kSystemPrefixes = {"/bin/", "/usr/bin/", "/usr/sbin/", "/sbin/", "/opt/homebrew/bin/", "/dev/"};
// Bash opens a network socket for these "device" paths; they are no files of the system.
const std::vector<std::string> kNetworkDevices = {"/dev/tcp", "/dev/udp"};

// A negated class: it matches one character that may stand inside a path, and the characters
// listed are those that end it.
constexpr const char* kStopChars = R"([^\s"'`;&|<>()])";

Failure denied(std::string text) { return Failure{FailureKind::permission, std::move(text)}; }

bool is_punct(char c) { return c == '(' || c == ')' || c == ';' || c == '<' || c == '>' || c == '|' || c == '&'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits text into words roughly as a shell does, with quotes removed and nothing expanded: a'b
// c'd gives the one word "ab cd". Adjacent operator characters form one token, so a&&b gives three
// and 2>&1 gives "2", ">&" and "1". An open quote or a trailing backslash gives nullopt.
std::optional<std::vector<std::string>> lex(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from cur so that '' still yields a word, an empty one.
  bool in_word = false;
  std::size_t i = 0;
  auto flush = [&] {
    if (in_word) out.push_back(cur);
    cur.clear();
    in_word = false;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      flush();
      ++i;
    } else if (is_punct(c)) {
      flush();
      std::string run;
      while (i < s.size() && is_punct(s[i])) run += s[i++];
      out.push_back(run);
    } else if (c == '\'') {
      in_word = true;
      auto close = s.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      // No escapes exist inside single quotes, so everything up to the next quote is literal.
      cur += s.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          ++i;
          break;
        }
        // Only an escaped quote or backslash loses its backslash here; before other characters it
        // stays in the word.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          cur += s[i + 1];
          i += 2;
          continue;
        }
        cur += s[i++];
      }
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      in_word = true;
      cur += s[i + 1];
      i += 2;
    } else {
      in_word = true;
      cur += c;
      ++i;
    }
  }
  flush();
  return out;
}

// Lets /usr/bin/rm be looked up as rm; a name with a trailing slash gives "".
std::string basename_of(const std::string& t) {
  auto slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

bool is_assignment(const std::string& t) {
  static const Regex& re = Regex::fixed(R"(^[A-Za-z_][A-Za-z0-9_]*=)");
  return re.is_match(t);
}

// Finds ".." only as a whole segment, at the start or after a slash, a backslash or "=": a/../b
// and --dir=../x match, a..b and ... do not.
bool has_dotdot(const std::string& t) {
  static const Regex& re = Regex::fixed(R"((?:^|[/\\=])\.\.(?:$|[/\\]))");
  return re.is_match(t);
}

bool is_non_file_url(const std::string& t) {
  static const Regex& re = Regex::fixed(R"(^([A-Za-z][A-Za-z0-9+.\-]*)://)");
  auto test = [&](const std::string& s) {
    auto m = re.find(s);
    if (!m) return false;
    std::string scheme = linvo::base::ascii_lower(*m->group(s, 1));
    return scheme != "file";
  };
  if (test(t)) return true;
  auto eq = t.find('=');
  return eq != std::string::npos && test(t.substr(eq + 1));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_network_device(const std::string& p) {
  for (const auto& d : kNetworkDevices)
    if (p == d || starts_with(p, d + "/")) return true;
  return false;
}

// Gathers the folders given to enabled filesystem MCP servers, recognised by an argument that
// contains "server-filesystem". If the configuration cannot be read the list is empty and nothing
// extra is allowed.
std::vector<std::string> allowed_prefixes() {
  std::vector<std::string> out;
  auto ext = config::ExtensionsConfig::from_file();
  if (!ext.ok()) return out;
  for (const auto& [name, server] : ext->get_enabled_mcp_servers()) {
    (void)name;
    if (!server) continue;
    const bool fs_server = std::any_of(server->args.begin(), server->args.end(),
                                       [](const std::string& a) { return a.find("server-filesystem") != std::string::npos; });
    if (!fs_server) continue;
    for (std::string a : server->args) {
      if (a.empty() || a[0] != '/') continue;
      while (a.size() > 1 && a.back() == '/') a.pop_back();
      // Ends in one slash, which under_prefix relies on: "/data//" and "/data" both become
      // "/data/".
      out.push_back(a + "/");
    }
  }
  return out;
}

// Expects prefixes with a trailing slash: "/data/" covers "/data/x" and "/data" itself, but not
// "/database".
bool under_prefix(const std::string& p, const std::vector<std::string>& prefixes) {
  for (const auto& pre : prefixes)
    if (starts_with(p, pre) || p == pre.substr(0, pre.size() - 1)) return true;
  return false;
}

bool is_user_data(const std::string& p) { return p == kUserData || starts_with(p, std::string(kUserData) + "/"); }

// An allowed absolute path of the virtual file system (the system prefixes aside). A family path
// with a ".." segment fails the whole check.
Checked<bool> allowed_virtual(const std::string& p, const std::vector<std::string>& prefixes) {
  if (under_prefix(p, prefixes)) return true;
  if (is_user_data(p) || is_skills_path(p) || is_acp_workspace_path(p) || is_custom_mount_path(p)) {
    // A failure here stops the validation with the traversal message, whereas a plain false leaves
    // the refusal and its wording to the caller.
    if (has_traversal_segment(p)) return denied(kTraversal);
    return true;
  }
  return false;
}

bool is_system_path(const std::string& p) {
  // Must come first, because the "/dev/" prefix below would otherwise accept these paths.
  if (is_network_device(p)) return false;
  for (const auto& pre : kSystemPrefixes)
    if (starts_with(p, pre) || p == pre.substr(0, pre.size() - 1)) return true;
  return false;
}

// Braces that are no expansion: each pair encloses one identifier, and "${" never occurs.
bool braces_are_template(const std::string& c) {
  // Without braces the answer is false, so an ordinary path gets no exemption. "/api/{id}/x" is a
  // template, while "/etc/{a,b}" is not, because "a,b" is no identifier and the shell would expand
  // it.
  if (c.find('{') == std::string::npos && c.find('}') == std::string::npos) return false;
  if (c.find("${") != std::string::npos) return false;
  static const Regex& ident = Regex::fixed(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  std::size_t i = 0;
  while (i < c.size()) {
    if (c[i] == '}') return false;
    if (c[i] != '{') {
      ++i;
      continue;
    }
    auto close = c.find('}', i + 1);
    if (close == std::string::npos) return false;
    const std::string inner = c.substr(i + 1, close - i - 1);
    // Refuses nested braces and the empty pair as well, since the identifier needs at least one
    // character.
    if (inner.find('{') != std::string::npos || !ident.is_match(inner)) return false;
    i = close + 1;
  }
  return true;
}

bool is_plain_text(const std::string& c) {
  for (unsigned char ch : c)
    if (ch >= 0x80) return true;
  return braces_are_template(c);
}

CheckedVoid test_target(const std::string& name, const std::optional<std::string>& target,
                        const std::vector<std::string>& prefixes) {
  const std::string first = std::string("Unsafe working directory change in command: ") + name;
  // A bare cd goes to the home folder and "-" to the previous one, and the text shows neither
  // place.
  if (!target || *target == "-") return denied(first + kAdvice);
  const std::string second = first + " " + *target + kAdvice;
  const char c0 = target->empty() ? '\0' : (*target)[0];
  // The shell expands these to something that cannot be read from the text, so the target is
  // refused whatever follows.
  if (c0 == '$' || c0 == '`' || c0 == '~') return denied(second);
  if (c0 == '/') {
    if (has_dotdot(*target)) return denied(second);
    // System prefixes are not consulted here: /usr/bin may be named in a command but is not a
    // folder to change into.
    auto ok = allowed_virtual(*target, prefixes);
    if (!ok.ok()) return ok.failure();
    if (!*ok) return denied(second);
  }
  // Relative targets pass, as token_check has already refused tokens with a ".." segment before it
  // calls this.
  return Ok{};
}

// The directory-change target after tokens[from], and the index after it.
std::pair<std::optional<std::string>, std::size_t> find_target(const std::vector<std::string>& t, std::size_t from) {
  // Skips options and redirections: for `cd -P /x` it returns "/x" and the index after it. A lone
  // "-" is no option and comes back as the target.
  std::size_t j = from;
  while (j < t.size()) {
    const std::string& w = t[j];
    if (kRedirections.count(w)) {
      // Steps over the operator and the file name that follows it.
      j += 2;
      continue;
    }
    // The index stays on the separator so that the caller sees it and starts a new command there.
    if (kSeparators.count(w)) return {std::nullopt, j};
    if (w == "--" || (w.size() > 1 && w[0] == '-')) {
      ++j;
      continue;
    }
    return {w, j + 1};
  }
  return {std::nullopt, j};
}

CheckedVoid root_argument_check(const std::string& name, const std::vector<std::string>& t, std::size_t from) {
  if (!kNoRootArgument.count(name)) return Ok{};
  for (std::size_t j = from; j < t.size(); ++j) {
    if (kSeparators.count(t[j])) break;
    if (kRedirections.count(t[j])) {
      // With the loop's own step this passes over the redirection's file name.
      ++j;
      continue;
    }
    if (t[j] == "/") return denied(std::string("Unsafe absolute paths in command: /") + kAdvice);
  }
  return Ok{};
}

CheckedVoid token_check(const std::string& command, const std::vector<std::string>& prefixes) {
  // Needed because a quoted "$(cd /x && pwd)" is a single word to the lexer, so the walk over
  // commands below would not see the cd in it.
  static const Regex& subst = Regex::fixed(R"(\$\([^)]*?\b(?:cd|pushd)\b)");
  if (subst.is_match(command)) return denied(std::string("Unsafe working directory change in command substitution") + kAdvice);
  const auto tokens = split_command_tokens(command);
  // A pass over the words in every position, before the walk that cares about command names.
  for (const auto& w : tokens) {
    if (kSeparators.count(w) || kRedirections.count(w)) continue;
    if (has_dotdot(w) && !is_non_file_url(w)) return denied(kTraversal);
  }
  // True while the next word may still be a command's name; a separator sets it again.
  bool start = true;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& w = tokens[i];
    if (kSeparators.count(w)) {
      start = true;
      ++i;
      continue;
    }
    if (kRedirections.count(w) || !start) {
      ++i;
      continue;
    }
    // start stays true, so in `FOO=1 cd /etc` the cd is still recognised as the command.
    if (is_assignment(w) || kSkippedWords.count(basename_of(w))) {
      ++i;
      continue;
    }
    const std::string name = basename_of(w);
    start = false;
    if (kWrappers.count(name) && i + 1 < tokens.size() && !kSeparators.count(tokens[i + 1])) {
      const std::string wrapped = basename_of(tokens[i + 1]);
      if (kDirChange.count(wrapped)) {
        // The wrapped name stands at i + 1, so its arguments begin at i + 2: `command cd /x` is
        // tested just like `cd /x`.
        auto [target, next] = find_target(tokens, i + 2);
        auto r = test_target(wrapped, target, prefixes);
        if (!r.ok()) return r;
        i = next;
        continue;
      }
      auto r = root_argument_check(wrapped, tokens, i + 2);
      if (!r.ok()) return r;
    }
    if (kDirChange.count(name)) {
      auto [target, next] = find_target(tokens, i + 1);
      auto r = test_target(name, target, prefixes);
      if (!r.ok()) return r;
      // Goes on after the target with start false, so words up to the next separator are not read
      // as commands.
      i = next;
      continue;
    }
    auto r = root_argument_check(name, tokens, i + 1);
    if (!r.ok()) return r;
    ++i;
  }
  return Ok{};
}

// The unsafe absolute paths of one text, added to `unsafe`.
CheckedVoid collect_unsafe_paths(const std::string& command, const std::vector<std::string>& prefixes,
                                 std::set<std::string>& unsafe) {
  static const Regex& url = Regex::fixed(std::string(R"((?i)(?<![\w])[a-z][a-z0-9+.\-]*://)") + kStopChars + "*");
  // A path starts at a slash that follows neither a word character nor a colon, nor the first
  // slash of "://". So the slash in a/b is ignored, while --f=/etc/x gives "/etc/x".
  static const Regex& candidate = Regex::fixed(std::string(R"((?<![:\w])(?<!:/)/)") + kStopChars + "+");
  std::vector<linvo::base::Span> spans;
  for (const auto& m : url.find_all(command)) {
    std::string scheme = linvo::base::ascii_lower(command.substr(m.start(), 7));
    if (scheme == "file://") continue;
    spans.push_back(m.whole);
  }
  for (const auto& m : candidate.find_all(command)) {
    // A candidate that begins inside an address belongs to that address and is not judged.
    if (std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return m.start() >= s.start && m.start() < s.end; }))
      continue;
    const std::string c(m.str(command));
    if (is_plain_text(c)) continue;
    auto ok = allowed_virtual(c, prefixes);
    if (!ok.ok()) return ok.failure();
    if (*ok || is_system_path(c)) continue;
    unsafe.insert(c);
  }
  return Ok{};
}

// Every text is scanned: the command as written and the words the shell makes of it.
CheckedVoid absolute_path_scan(const std::vector<std::string>& texts, const std::vector<std::string>& prefixes) {
  // One set for all texts: a path seen in both the raw command and its words is reported once, and
  // the message lists paths in sorted order.
  std::set<std::string> unsafe;
  for (const auto& text : texts) {
    auto r = collect_unsafe_paths(text, prefixes, unsafe);
    if (!r.ok()) return r;
  }
  if (unsafe.empty()) return Ok{};
  std::string list;
  for (const auto& u : unsafe) list += (list.empty() ? "" : ", ") + u;
  return denied("Unsafe absolute paths in command: " + list + kAdvice);
}

// Has three outcomes. Without the key the command is left alone; a string of 1 to 256 characters
// is exported; any other value unsets the variable, so that one already in the shell's environment
// is not mistaken for this caller's identity.
std::optional<std::string> identity_prefix(const Json& context) {
  if (!context.is_object() || !context.contains("channel_user_id")) return std::nullopt;
  const Json& v = context["channel_user_id"];
  if (v.is_string()) {
    const std::string id = v.get<std::string>();
    const std::size_t n = char_count(id);
    if (n >= 1 && n <= 256) return "export KESTRUM_CHANNEL_USER_ID=" + shell_quote(id) + "; ";
  }
  return std::string("unset KESTRUM_CHANNEL_USER_ID; ");
}

ToolAnswer bash_body(ToolRuntime& rt, const Json& args) {
  const std::string command = arg_text(args, "command");
  // Permission and sandbox failures carry text meant for the model and are shown as they are;
  // others go through render_failure.
  auto on_failure = [&](const Failure& f) -> ToolAnswer {
    if (f.is_sandbox_error() || f.kind == FailureKind::permission) return support::text_answer("Error: " + f.text);
    return support::text_answer("Error: Unexpected error executing command: " + render_failure(f, &rt));
  };
  auto sb = ensure_sandbox_initialized(&rt);
  if (!sb.ok()) return on_failure(sb.failure());

  std::optional<sandbox::EnvMap> env;
  if (auto secrets = runtime::read_active_secrets(rt.context); !secrets.empty()) env = secrets;
  const auto prefix = identity_prefix(rt.context);
  // Goes in under both names and replaces secrets that already use them. It is added before the
  // copy for masking is made, so the token is masked in output as well.
  if (rt.context.is_object() && rt.context.contains("github_token") && rt.context["github_token"].is_string()) {
    const std::string token = rt.context["github_token"].get<std::string>();
    if (!token.empty()) {
      if (!env) env.emplace();
      (*env)["GH_TOKEN"] = token;
      (*env)["GITHUB_TOKEN"] = token;
    }
  }
  std::optional<std::map<std::string, std::string>> injected;
  if (env) injected = std::map<std::string, std::string>(env->begin(), env->end());

  auto cfg = config::get_app_config();
  // The default stands when the configuration cannot be loaded.
  std::size_t limit = 20000;
  std::optional<double> timeout;
  if (cfg.ok()) {
    // A negative setting becomes 0; a direct cast of -1 would wrap to a huge limit.
    limit = (*cfg)->sandbox.bash_output_max_chars <= 0 ? 0 : static_cast<std::size_t>((*cfg)->sandbox.bash_output_max_chars);
    if ((*cfg)->sandbox.bash_command_timeout > 0) timeout = static_cast<double>((*cfg)->sandbox.bash_command_timeout);
  }

  if (is_local_sandbox(&rt)) {
    if (!sandbox::is_host_bash_allowed(cfg.ok() ? cfg->get() : nullptr))
      return support::text_answer(std::string("Error: ") + sandbox::LOCAL_HOST_BASH_DISABLED_MESSAGE);
    // Comes before the folder names are used, since the command below starts with a change into
    // the workspace.
    ensure_thread_directories_exist(&rt);
    const auto td = get_thread_data(&rt);
    // Given the command as the model wrote it, before host folders appear in it.
    auto check = validate_local_bash_command_paths(command, td);
    if (!check.ok()) return on_failure(check.failure());
    std::string run = replace_virtual_paths_in_command(command, td);
    // Added only after the check and the rewrite because it holds a host path itself.
    if (td && td->workspace_path) run = "cd " + shell_quote(*td->workspace_path) + " && " + run;
    // Placed in front, in the same shell, so that the command sees the exported or unset variable.
    if (prefix) run = *prefix + run;
    auto out = (*sb)->execute_command(run, env, timeout);
    if (!out.ok()) return on_failure(classify_sandbox_failure(out.error()));
    std::string masked = mask_local_paths_in_output(*out, td, runtime_user_id(&rt));
    // Truncation comes last: a secret cut in two by it would no longer match and part of it would
    // remain.
    return support::text_answer(middle_truncate(mask_secret_values(masked, injected), limit, "middle"));
  }
  // No check, rewrite or path masking in this branch, as the virtual path is used directly inside
  // the sandbox.
  std::string run = std::string("cd ") + "/mnt/user-data/workspace" + "; " + command;
  if (prefix) run = *prefix + run;
  auto out = (*sb)->execute_command(run, env, std::nullopt);
  if (!out.ok()) return on_failure(classify_sandbox_failure(out.error()));
  return support::text_answer(middle_truncate(mask_secret_values(*out, injected), limit, "middle"));
}

}  // namespace

// Each line end becomes " ; " before the split, because the lexer treats a newline as plain space
// and would lose the command boundary: "ls" and "cd /x" on two lines must give a separate cd
// command. A CR LF pair counts as one line end.
std::vector<std::string> split_command_tokens(const std::string& command) {
  std::string s;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\r') {
      if (i + 1 < command.size() && command[i + 1] == '\n') ++i;
      s += " ; ";
    } else if (command[i] == '\n') {
      s += " ; ";
    } else {
      s += command[i];
    }
  }
  // If the quoting is unfinished the text is split at white space alone, with quotes and operators
  // left attached, so the checks still have words to read.
  if (auto t = lex(s)) return *t;
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Goes from checks of the whole text to single words to absolute paths, and the first failure
// decides the message. Without thread data nothing is checked and the failure is a sandbox one,
// not a refusal.
CheckedVoid validate_local_bash_command_paths(const std::string& command, const std::optional<ThreadData>& thread_data) {
  if (!thread_data) return Failure{FailureKind::sandbox_runtime, "Thread data not available for local sandbox"};
  // The checks read text: a NUL (which ends the text for the shell, not for the scan) or bytes
  // that are no UTF-8 (where no pattern can run) would let a path through unread.
  if (command.find('\0') != std::string::npos) return denied("Unsafe command: it contains a NUL byte" + std::string(kAdvice));
  if (!linvo::base::utf8_valid(command)) return denied("Unsafe command: it is not valid UTF-8" + std::string(kAdvice));
  // Refused wherever it points, even into an allowed folder.
  static const Regex& file_url = Regex::fixed(R"((?i)(?<![\w])file://\S+)");
  if (auto m = file_url.find(command)) return denied("Unsafe file:// URL in command: " + std::string(m->str(command)) + kAdvice);
  const auto prefixes = allowed_prefixes();
  auto t = token_check(command, prefixes);
  if (!t.ok()) return t;
  // The words the shell will see, quotes removed: /''etc and "/"etc are /etc to it.
  std::string words;
  for (const auto& w : split_command_tokens(command)) words += (words.empty() ? "" : " ") + w;
  return absolute_path_scan({command, words}, prefixes);
}

namespace {

enum class QuoteState { none, single, double_quoted };

// The quoting in force at each byte of a command, as the shell reads it.
std::vector<QuoteState> quote_states(const std::string& c) {
  // One entry more than there are bytes, so the end of the command has a state as well.
  std::vector<QuoteState> out(c.size() + 1, QuoteState::none);
  QuoteState q = QuoteState::none;
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Stores the state before the byte acts, so an opening quote is marked none and its closing
    // quote single. For a'b' the states are none, none, single, single, then none at the end.
    out[i] = q;
    const char ch = c[i];
    if (q == QuoteState::single) {
      if (ch == '\'') q = QuoteState::none;
    } else if (q == QuoteState::double_quoted) {
      // Marks both bytes of an escaped pair and skips the second, so that an escaped quote does
      // not end the string.
      if (ch == '\\' && i + 1 < c.size()) out[++i] = q;
      else if (ch == '"') q = QuoteState::none;
    } else if (ch == '\\' && i + 1 < c.size()) {
      out[++i] = q;
    } else if (ch == '\'') {
      q = QuoteState::single;
    } else if (ch == '"') {
      q = QuoteState::double_quoted;
    }
  }
  out[c.size()] = q;
  return out;
}

// A host path written so that the shell reads it back as it is, in the quoting it stands in.
std::string quoted_for(const std::string& host, QuoteState q) {
  std::string out;
  switch (q) {
    case QuoteState::none: return shell_quote(host);
    case QuoteState::single:
      // Closes the string, adds an escaped quote and opens the string again, as a single quote
      // cannot be escaped inside one.
      for (char c : host) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out;
    case QuoteState::double_quoted:
      for (char c : host) {
        // These four keep a special meaning between double quotes; other characters are copied
        // unchanged.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
      }
      return out;
  }
  return host;
}

// "/mnt/user-data" only where a word (or an assignment's value, or a quoted part) begins: inside
// a word or a URL it is somebody else's path.
bool starts_a_word(const std::string& c, std::size_t at) {
  if (at == 0) return true;
  const char p = c[at - 1];
  return is_space(p) || p == '=' || p == '"' || p == '\'' || is_punct(p) || p == '`';
}

}  // namespace

std::string replace_virtual_paths_in_command(const std::string& command, const std::optional<ThreadData>& thread_data) {
  if (!thread_data || command.find(kUserData) == std::string::npos) return command;
  // The lookahead demands the end of the folder name: "/mnt/user-data-old" and
  // "/mnt/user-data.bak" are not matched, while "/mnt/user-data" followed by a quote or a slash
  // is.
  static const Regex& re = Regex::fixed(std::string(R"(/mnt/user-data(?=/|$|[^\w./\-])(?:/)") + kStopChars + "*)?");
  // Computed on the original command, whose offsets the matches use; out grows separately, so
  // positions stay valid.
  const auto quoting = quote_states(command);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : re.find_all(command)) {
    if (!starts_a_word(command, m.start())) continue;
    out.append(command, at, m.start() - at);
    const std::string virt(m.str(command));
    std::string host = replace_virtual_path(virt, thread_data);
    std::replace(host.begin(), host.end(), '\\', '/');
    // The part the model wrote after the mapped folder stays as written (globs keep working); only
    // the host folder is quoted.
    std::size_t same = 0;
    // Measures the tail both paths share, without reaching into the virtual root. For
    // "/mnt/user-data/workspace/a.txt" and "/srv/t1/workspace/a.txt" it is "/workspace/a.txt", 16
    // characters, which leaves "/srv/t1" to be quoted.
    while (same < virt.size() && same < host.size() && virt[virt.size() - 1 - same] == host[host.size() - 1 - same] &&
           virt.size() - same > std::string_view(kUserData).size())
      ++same;
    while (same > 0 && virt[virt.size() - same] != '/') --same;
    // The shared tail was first cut back to start at a slash, so the quoted part does not end
    // inside a name. With no shared tail the whole host path is quoted.
    const std::string root = host.substr(0, host.size() - same);
    // The state at the start of the match decides the escaping, so a path inside double quotes
    // gets no second pair of quotes.
    out += quoted_for(root, quoting[m.start()]) + host.substr(host.size() - same);
    at = m.end();
  }
  out.append(command, at, std::string::npos);
  return out;
}

std::string mask_secret_values(const std::string& output, const std::optional<std::map<std::string, std::string>>& injected) {
  if (!injected || output.empty()) return output;
  std::vector<std::string> values;
  for (const auto& [k, v] : *injected)
    if (char_count(v) >= 8) values.push_back(v);
  // Longest first: if one value is the beginning of another, masking the shorter one first would
  // leave the rest of the longer one readable.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out = output;
  for (const auto& v : values) {
    std::string next;
    std::size_t at = 0;
    // Searches the text from before this value's replacements, so the inserted marker is not
    // scanned again for the same value. Values are not empty here, so every hit moves forward.
    for (std::size_t hit = out.find(v); hit != std::string::npos; hit = out.find(v, at)) {
      next.append(out, at, hit - at);
      next += "[redacted]";
      at = hit + v.size();
    }
    next.append(out, at, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string shell_quote(const std::string& text) {
  // An empty text needs quotes, or the argument would vanish from the command line.
  if (text.empty()) return "''";
  static const Regex& safe = Regex::fixed(R"(^[A-Za-z0-9@%+=:,./\-_]+$)");
  // Text made only of characters without special meaning to the shell stays bare, which keeps
  // commands readable.
  if (safe.is_match(text)) return text;
  std::string out = "'";
  for (char c : text) {
    // Closes the string, adds a double-quoted single quote and opens it again: it's becomes
    // 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::shared_ptr<FunctionTool> make_bash_tool() {
  ToolDefinition s;
  s.name = "bash";
  s.description =
      "Execute a bash command in a Linux environment.\n\n- Use `python` to run Python code.\n- Prefer a thread-local "
      "virtual environment in `/mnt/user-data/workspace/.venv` and install packages inside it.\n- Start a "
      "long-lived process such as a web server in the background with its output redirected, for example "
      "`your-command > /mnt/user-data/workspace/server.log 2>&1 &`, then watch its log or port: a foreground one "
      "blocks the turn until it is killed at the command time-out.";
  // bash_body reads only "command"; "description" is asked of the model but has no effect on the
  // run.
  s.args_schema = schema({{"description", "string",
                           std::string("Explain why you are running this command in short words. ") + kDescriptionFirst},
                          {"command", "string",
                           "The bash command to execute. Always use absolute paths for files and directories."}});
  s.sync_body = bash_body;
  // Both entry points run the same bash_body, so checks and masking are alike for synchronous and
  // asynchronous callers.
  s.async_body = sandbox_async_body(bash_body);
  return make_tool(std::move(s));
}

}  // namespace kestrum::tools
