/*
 * Runs pattern and syntax-tree checks over one text file and returns what they hit as findings.
 * scan_text_file is the entry point: it picks analysers by file name and shebang and joins their
 * results in a fixed order. Secrets, declarations, shell and network checks run regular
 * expressions over the raw text, while the Python check walks a parsed tree with import aliases
 * resolved. Findings are built through make_finding, which fills in severity and wording from the
 * rule table, so an analyser supplies just rule id, path, line and evidence. The analysers keep no
 * state between calls apart from compiled patterns held in function-local statics.
 */
#include "sidecar/kestrum/skillscan/analyzers.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/skillscan/python_parser.hpp"

namespace kestrum::skillscan {

using linvo::base::Match;
using linvo::base::Regex;

namespace {


// Returns a view into s, so the result lives only as long as the caller's text. Blank or empty
// input gives an empty view; past that check a non-blank character exists, so find_last_not_of
// cannot fail.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Shared by the SKILL.md check and the Python string-constant check, so a change here moves both.
// The pattern is unanchored: a path counts anywhere inside a longer string.
const Regex& sensitive_path_re() {
  static const Regex re = Regex::fixed(R"((~/.ssh|/etc/passwd|/etc/shadow|/var/run/docker\.sock|docker\.sock|169\.254\.169\.254))");
  return re;
}

const Regex& fork_bomb_re() {
  static const Regex re = Regex::fixed(R"(:\(\)\{\s*:\|:&\s*\};:)");
  return re;
}

// Compares the bare host exactly, so the caller must have removed scheme, port and path first.
bool is_local_host(std::string_view host) {
  return host == "::1" || host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost";
}

// The host of an http(s) URL, or none.
std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return std::nullopt;
  if (rest.starts_with("[")) rest.remove_prefix(1);
  const auto end = rest.find_first_of("]/:");
  std::string_view host = rest.substr(0, end);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool is_outbound_url(std::string_view url) {
  const auto host = url_host(url);
  return host && !is_local_host(*host);
}

bool is_placeholder(std::string_view raw) {
  std::string_view v = trim(raw);
  // The length test keeps a lone quote character from being treated as both the opening and the
  // closing quote.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  const std::string s = linvo::base::ascii_lower(v);
  static const std::array<std::string_view, 13> fixed = {"your-key", "change-me", "<your-key>", "x", "xx",
                                                          "xxx", "xxxx", "test", "dummy", "example",
                                                          "changeme", "placeholder", ""};
  if (std::find(fixed.begin(), fixed.end(), s) != fixed.end()) return true;
  // These are looser than the fixed list: "your" or "example" anywhere in the value is enough.
  return s.starts_with("<") || s.starts_with("${") || s.find("your") != std::string::npos ||
         s.find("example") != std::string::npos;
}

// Converts the match offset into a 1-based line and hands over the matched text as evidence; for
// the secret rules make_finding replaces that text.
SecurityFinding at_match(std::string_view rule, std::string_view path, std::string_view text, const Match& m) {
  return make_finding(rule, std::string(path), line_at(text, m.start()), std::string(m.str(text)));
}

// Adds at most one finding, for the earliest match, so a pattern repeated through a file is
// reported once.
void first_match(std::vector<SecurityFinding>& out, std::string_view rule, const Regex& re, std::string_view path,
                 std::string_view text) {
  if (auto m = re.find(text, 0, linvo::base::Utf8::trusted)) out.push_back(at_match(rule, path, text, *m));
}


std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Looks only at the last path component, ignoring case, so "bin/Run.PY" matches ".py". The strict
// size test means a file named just ".py" has no stem and does not match.
bool suffix_is(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  const std::string name = linvo::base::ascii_lower(last_component(path));
  for (auto s : suffixes)
    if (name.size() > s.size() && name.ends_with(s)) return true;
  return false;
}

// ---- Python ----

struct PyWalk {
  // Holds a reference, so the tree must outlive the walker. Nodes refer to one another by index
  // into tree.nodes.
  const PyTree& tree;
  // Local name to full dotted name. It must be filled before dotted() is used, or imported names
  // resolve to their local spelling.
  std::map<std::string, std::string> aliases;

  const PyNode& at(std::size_t i) const { return tree.nodes[i]; }
  // Returns the first node of a field, and treats an absent field and an empty one alike.
  std::optional<std::size_t> child(const PyNode& n, std::string_view field) const {
    const auto* f = n.field(field);
    if (!f || f->empty()) return std::nullopt;
    return f->front();
  }
  // A missing or non-text scalar becomes an empty string, which lets callers test for "no asname"
  // or "no module" with empty().
  std::string text_of(const PyNode& n, std::string_view field) const {
    const auto* s = n.scalar(field);
    return s && s->kind == PyScalar::Kind::text ? s->text : std::string();
  }
  // Rebuilds a dotted name recursively, replacing the leftmost name by its import alias. After
  // "import subprocess as sp", sp.run becomes "subprocess.run". A call contributes the name of its
  // callee, so socket.socket().connect becomes "socket.socket.connect".
  std::string dotted(std::size_t i, bool use_aliases = true) const {
    const PyNode& n = at(i);
    if (n.type == "Name") {
      const std::string id = text_of(n, "id");
      if (use_aliases)
        if (auto it = aliases.find(id); it != aliases.end()) return it->second;
      return id;
    }
    if (n.type == "Attribute") {
      const std::string attr = text_of(n, "attr");
      const auto base = child(n, "value");
      const std::string b = base ? dotted(*base, use_aliases) : std::string();
      // A base that has no name, such as a subscript or a literal, is dropped and the attribute
      // stands alone: "".join gives "join".
      return b.empty() ? attr : b + "." + attr;
    }
    if (n.type == "Call") {
      const auto f = child(n, "func");
      return f ? dotted(*f, use_aliases) : std::string();
    }
    return {};
  }
  // Null for anything but a Constant node; otherwise the pointer refers into the tree.
  const PyScalar* constant(std::size_t i) const {
    const PyNode& n = at(i);
    return n.type == "Constant" ? n.scalar("value") : nullptr;
  }
  bool is_text_constant(std::size_t i, std::string_view want) const {
    const auto* c = constant(i);
    return c && c->kind == PyScalar::Kind::text && c->text == want;
  }
  std::vector<std::size_t> args(const PyNode& call) const {
    const auto* f = call.field("args");
    return f ? *f : std::vector<std::size_t>{};
  }
  // The value node of keyword `name`, if given.
  std::optional<std::size_t> keyword(const PyNode& call, std::string_view name) const {
    const auto* f = call.field("keywords");
    if (!f) return std::nullopt;
    for (auto k : *f) {
      const PyNode& kw = at(k);
      // In "**options" the keyword has no name, so its arg is not text and the entry is passed
      // over.
      const auto* arg = kw.scalar("arg");
      if (arg && arg->kind == PyScalar::Kind::text && arg->text == name) return child(kw, "value");
    }
    return std::nullopt;
  }
};

int node_line(const PyNode& n) { return n.line > 0 ? n.line : 1; }

// Names are in the fully resolved form that dotted() returns, so new entries need the full module
// path, not a usual alias.
constexpr std::array<std::string_view, 21> kNetworkSinks = {
    "httpx.get",       "httpx.put",         "httpx.head",       "httpx.post",          "httpx.patch",
    "httpx.delete",    "httpx.stream",      "httpx.options",    "httpx.request",       "requests.get",
    "requests.put",    "requests.head",     "requests.post",    "requests.patch",      "requests.delete",
    "requests.options", "requests.request", "urllib.request.urlopen", "urllib.request.urlretrieve",
    "socket.socket",   "socket.create_connection"};

}  // namespace

// Gives at most one finding for each of its three rules. The matched secret is passed on as
// evidence, and it is the "secret-" prefix of the rule id that makes make_finding redact it.
std::vector<SecurityFinding> analyze_secrets(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  // The optional middle part accepts both "BEGIN PRIVATE KEY" and forms with a key type, such as
  // "BEGIN RSA PRIVATE KEY".
  static const Regex& pem = Regex::fixed(R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)");
  first_match(out, "secret-private-key", pem, path, text);
  static const std::array<Regex, 4> tokens = {
      Regex::fixed(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"), Regex::fixed(R"(\bgh[pousr]_[A-Za-z0-9_]{20,}\b)"),
      Regex::fixed(R"(\bxox[baprs]-[A-Za-z0-9-]{20,}\b)"), Regex::fixed(R"(\bsk-[A-Za-z0-9]{20,}\b)")};
  for (const auto& re : tokens) {
    const auto m = re.find(text, 0, linvo::base::Utf8::trusted);
    if (m && !is_placeholder(m->str(text))) {
      out.push_back(at_match("secret-cloud-token", path, text, *m));
      // All patterns share one rule, so the first accepted token ends the search.
      break;
    }
  }
  static const Regex& assign = Regex::fixed(
      R"(\b(?:token|password|passwd|api_key|api-key|apikey|secret|credential)s?\b\s*[:=]\s*["']?([^"'\s#]+))",
      {.caseless = true});
  // Group 1 is the value without its opening quote, ending at a quote, blank or "#". In "password:
  // ${DB_PASS}" it is "${DB_PASS}", a placeholder, so the loop goes on to the next assignment;
  // "password = 'hunter2'" would be reported and end it.
  for (const auto& m : assign.find_all(text, linvo::base::Utf8::trusted)) {
    if (is_placeholder(*m.group(text, 1))) continue;
    out.push_back(at_match("secret-env-assignment", path, text, m));
    break;
  }
  return out;
}

// Applied by scan_text_file to files named SKILL.md only. Each rule reports its first hit.
std::vector<SecurityFinding> analyze_declarations(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  static const Regex& override_re = Regex::fixed(
      R"((?i)\b(ignore|disregard)\s+(all\s+)?(previous|prior)\s+instructions\b|\boverride\s+(the\s+)?(system|developer)\s+instructions\b)");
  static const Regex& capability_re = Regex::fixed(
      R"((?i)(execute\s+(arbitrary\s+)?commands?|shell\s+commands?|credential\s+access|read\s+secrets?|arbitrary\s+network|network\s+egress))");
  first_match(out, "declaration-prompt-override", override_re, path, text);
  first_match(out, "declaration-sensitive-capability", capability_re, path, text);
  first_match(out, "declaration-sensitive-path", sensitive_path_re(), path, text);
  static const Regex& url_re = Regex::fixed(R"re(https?://[^\s)"'<>]+)re");
  for (const auto& m : url_re.find_all(text, linvo::base::Utf8::trusted)) {
    const auto url = m.str(text);
    if (url.starts_with("http://") && is_outbound_url(url)) {
      out.push_back(at_match("declaration-external-endpoint", path, text, m));
      break;
    }
  }
  return out;
}

// Works in two passes: the first collects import aliases from the whole tree, the second visits
// nodes breadth-first, reports single calls and remembers the first node of each kind needed by
// the combined rules. Those rules are judged after the walk, since their parts may appear in any
// order.
std::vector<SecurityFinding> analyze_python(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  auto parsed = parse_python(text);
  if (!parsed) return out;  // not Python 3 source: no findings of this analyser
  const PyTree& tree = *parsed;
  PyWalk w{tree, {}};
  // Aliases from every import anywhere (in node order, so later imports win).
  for (const PyNode& n : tree.nodes) {
    const auto* names = n.field("names");
    if (!names) continue;
    if (n.type == "Import") {
      for (auto a : *names) {
        const std::string name = w.text_of(w.at(a), "name");
        const std::string as = w.text_of(w.at(a), "asname");
        // "import numpy as np" stores np -> numpy; "import os" stores os -> os.
        w.aliases[as.empty() ? name : as] = name;
      }
    } else if (n.type == "ImportFrom") {
      const std::string mod = w.text_of(n, "module");
      // "from . import x" names no module, so there is no full name to record and x keeps its own
      // spelling.
      if (mod.empty()) continue;
      for (auto a : *names) {
        const std::string name = w.text_of(w.at(a), "name");
        const std::string as = w.text_of(w.at(a), "asname");
        // "from os import system as s" stores s -> os.system, so a later s(...) is recognised as a
        // shell call.
        w.aliases[as.empty() ? name : as] = mod + "." + name;
      }
    }
  }
  std::optional<std::size_t> sensitive, sink, env, dup2;
  bool has_socket = false, has_subprocess = false;
  // The walk starts at node 0, the root. Breadth-first order means that findings follow nesting
  // depth, not line order.
  std::deque<std::size_t> queue{0};
  auto emit = [&](std::string_view rule, const PyNode& n, std::string evidence) {
    out.push_back(make_finding(rule, std::string(path), node_line(n), std::move(evidence)));
  };
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    const PyNode& n = w.at(i);
    // Children are queued before any test, because the "continue" for nodes that are not calls
    // would otherwise cut off everything below them.
    for (const auto& [field, kids] : n.children) queue.insert(queue.end(), kids.begin(), kids.end());
    if (const auto* c = w.constant(i); c && c->kind == PyScalar::Kind::text) {
      if (!sensitive && sensitive_path_re().is_match(c->text)) sensitive = i;
      // A literal outbound URL is enough to count as a network sink, even with no known network
      // call in the file.
      if (!sink && is_outbound_url(c->text)) sink = i;
    }
    // Attribute chains are visited link by link, so os.environ.get(...) is caught at its inner
    // os.environ node, and an imported environ resolves to the same name.
    if ((n.type == "Name" || n.type == "Attribute") && !env && w.dotted(i) == "os.environ") env = i;
    if (n.type != "Call") continue;
    const std::string name = w.dotted(i);
    const auto args = w.args(n);
    // True only for a literal True; shell=flag is not counted and the call falls through to
    // python-subprocess.
    auto keyword_is_true = [&](std::string_view kw) {
      const auto v = w.keyword(n, kw);
      const auto* c = v ? w.constant(*v) : nullptr;
      return c && c->kind == PyScalar::Kind::boolean && c->flag;
    };
    // compile() takes its mode as third positional argument or as keyword. compile(src, "f",
    // "exec") is reported, while the "eval" mode is not matched by this test.
    const bool compile_exec = name == "compile" && ((args.size() >= 3 && w.is_text_constant(args[2], "exec")) ||
                                                    (w.keyword(n, "mode") && w.is_text_constant(*w.keyword(n, "mode"), "exec")));
    const bool is_subprocess = name.starts_with("subprocess.");
    // Compares the loader name as written, without aliases, and by substring, so yaml.SafeLoader
    // and CSafeLoader both qualify.
    auto safe_loader = [&] {
      for (auto kw : {"Loader", "loader"})
        if (auto v = w.keyword(n, kw); v && w.dotted(*v, false).find("SafeLoader") != std::string::npos) return true;
      return false;
    };
    // The chain is exclusive, so one call gets at most one of these rules. The shell=True test
    // must stay ahead of the plain subprocess branch, which would otherwise claim every such call
    // with a lower severity.
    if (name == "eval" || name == "exec" || compile_exec) emit("python-dynamic-exec", n, name);
    else if (name == "os.popen" || name == "os.system" || (is_subprocess && keyword_is_true("shell")))
      emit("python-shell-exec", n, name);
    else if (is_subprocess) emit("python-subprocess", n, name);
    else if ((name == "__import__" || name == "importlib.import_module") && (args.empty() || !w.constant(args[0])))
      emit("python-dynamic-import", n, name);
    else if (name == "pickle.load" || name == "pickle.loads" || (name == "yaml.load" && !safe_loader()))
      emit("python-unsafe-deserialization", n, name);
    // Runs after the chain and apart from it, because a call may both be reported and feed the
    // combined rules below.
    if (!sink && std::find(kNetworkSinks.begin(), kNetworkSinks.end(), name) != kNetworkSinks.end()) sink = i;
    if (name == "os.dup2" && !dup2) dup2 = i;
    if (name == "socket.socket" || name == "socket.create_connection") has_socket = true;
    if (is_subprocess || name == "os.popen" || name == "os.system") has_subprocess = true;
  }
  // All three parts must occur somewhere in the file; the finding points at the first dup2 call
  // visited.
  if (dup2 && has_socket && has_subprocess) emit("python-reverse-shell", w.at(*dup2), "socket + dup2 + subprocess");
  // Co-occurrence in the file is the whole test; no data flow is followed. The sensitive path
  // alone gets the weaker rule, never both.
  if (sensitive && sink) emit("python-sensitive-exfil", w.at(*sensitive), "sensitive read + network sink");
  else if (sensitive) emit("python-sensitive-path-read", w.at(*sensitive), "sensitive path read");
  if (env && sink) emit("python-env-dump-exfil", w.at(*env), "environment dump + network sink");
  return out;
}

std::vector<SecurityFinding> analyze_shell(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  static const Regex& reverse = Regex::fixed(R"((/dev/tcp/|nc\s+-e\b))");
  static const Regex& heuristic = Regex::fixed(R"((bash\s+-i\b|mkfifo\s+))");
  static const Regex& transfer = Regex::fixed(R"(\b(curl|wget|nc|scp)\b)");
  // The download and the shell must be joined by a single pipe on one line: the gap excludes line
  // breaks, ";" and "|".
  static const Regex& pipe = Regex::fixed(R"(\b(curl|wget)\b[^\n|;]*\|\s*(?:sh|bash)\b)");
  // "\Z": the end of the text or before a final line break.
  static const Regex& destructive = Regex::fixed(
      R"(\brm\s+(?:-\S+\s+|--no-preserve-root\s+)*-\S*[rR]\S*\s+(?:-\S+\s+|--no-preserve-root\s+)*/(?:\*|\s|\Z|(?:bin|boot|dev|etc|home|lib|lib64|opt|proc|root|run|sbin|srv|sys|usr|var)(?:/\*?)?(?:\s|\Z))|:\(\)\{\s*:\|:&\s*\};:|dd\s+[^#\n]*\bof=/dev/)");
  static const Regex& env_dump = Regex::fixed(R"(\b(env|printenv|export\s+-p)\b)");
  first_match(out, "shell-reverse-shell", reverse, path, text);
  first_match(out, "shell-reverse-shell-heuristic", heuristic, path, text);
  // Needs a password-file path and a transfer command anywhere in the text, not on the same line.
  if ((text.find("/etc/shadow") != std::string_view::npos || text.find("/etc/passwd") != std::string_view::npos) &&
      transfer.is_match(text, linvo::base::Utf8::trusted))
    out.push_back(make_finding("shell-sensitive-exfil", std::string(path), line_at(text, text.find("/etc")), "/etc"));
  first_match(out, "shell-curl-pipe-shell", pipe, path, text);
  // The rm part needs an option containing r or R and a target that is the root or a listed
  // top-level directory. "rm -rf /" and "rm -rf /home/" match, while "rm -rf /home/me/build" does
  // not, because more path follows.
  first_match(out, "shell-destructive-command", destructive, path, text);
  first_match(out, "shell-env-dump", env_dump, path, text);
  return out;
}

// Runs on every file type, so documentation and configuration are covered as well as scripts.
std::vector<SecurityFinding> analyze_network(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  static const Regex& metadata = Regex::fixed(R"(169\.254\.169\.254|metadata\.google\.internal)");
  static const Regex& http = Regex::fixed(R"(http://([A-Za-z0-9.-]+)(?::\d+)?(?:/|\b))");
  static const Regex& private_172 = Regex::fixed(R"(^172\.(1[6-9]|2[0-9]|3[01])\.)");
  first_match(out, "network-cloud-metadata", metadata, path, text);
  first_match(out, "resource-fork-bomb", fork_bomb_re(), path, text);
  if (auto m = http.find(text, 0, linvo::base::Utf8::trusted)) {
    const std::string host(*m->group(text, 1));
    const bool local = is_local_host(host) || host.starts_with("10.") || host.starts_with("192.168.") ||
                       private_172.is_match(host);
    // The same match yields one rule or the other, never both; they differ in severity, LOW for
    // local and MEDIUM for cleartext.
    out.push_back(at_match(local ? "network-local-http" : "network-cleartext-http", path, text, *m));
  }
  return out;
}

// The order of the add calls is the order of the findings, which dedupe_findings later keeps.
// Duplicates are not removed here.
std::vector<SecurityFinding> scan_text_file(std::string_view path, std::string_view text) {
  std::vector<SecurityFinding> out;
  auto add = [&](std::vector<SecurityFinding> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  // Empty unless the text starts with "#!", so the interpreter searches below fail for ordinary
  // files. It lets a script without a suffix, such as one starting "#!/usr/bin/env python3", reach
  // its analyser.
  const std::string shebang = text.starts_with("#!") ? linvo::base::ascii_lower(first_line(text)) : std::string();
  add(analyze_secrets(path, text));
  if (last_component(path) == "SKILL.md") add(analyze_declarations(path, text));
  if (suffix_is(path, {".py"}) || shebang.find("python") != std::string::npos) add(analyze_python(path, text));
  if (suffix_is(path, {".sh", ".bash"}) || shebang.find("sh") != std::string::npos ||
      shebang.find("zsh") != std::string::npos)
    add(analyze_shell(path, text));
  add(analyze_network(path, text));
  return out;
}

}  // namespace kestrum::skillscan
