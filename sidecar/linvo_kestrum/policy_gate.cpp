/*
 * Holds back a run start while the folders that feed the model its skills and persona contain
 * something that does not belong there. The middleware passes other requests straight on; for a
 * run start, policy_refusal first lets the reconcile call repair the surface and then has the
 * occupations call list what is left. Any finding, or a failure of either step, becomes a 409
 * whose JSON body is also written to standard error. The steps are reached through
 * PolicyGateCalls, so they can be replaced one by one. A finding is one string: a path, relative
 * to state_dir where it lies beneath it, then the reason in brackets.
 */
#include "sidecar/linvo_kestrum/policy_gate.hpp"

#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "sidecar/linvo_kestrum/line_json.hpp"
#include "sidecar/linvo_kestrum/policy_surface.hpp"
#include "sidecar/linvo_kestrum/supervisor_protocol.hpp"

namespace linvo_kestrum {
namespace {

// These two limits shape only the summary; the payload's surviving_occupations carries the
// findings in full.
constexpr std::size_t kSummaryRows = 3;
constexpr std::size_t kSummaryRowChars = 60;

// The text refers to the payload key surviving_occupations by name, so the two have to change
// together.
constexpr std::string_view kRefusalDetail =
    "模型策略面(技能 / 人设目录)上有灵沃清不掉的东西,本回合拒绝开跑:继续跑等于拿别人写的技能/人设当灵沃自己的指令面。"
    "surviving_occupations 里逐条列出了这些路径(相对 state_dir),四类分别是:被软链顶替、被普通文件之类的非目录条目顶替、"
    "闭集外多出来且删不掉的私货、以及**目录列不动**(灵沃看不见里面有什么,而 demo 的技能加载器照样读得到)。"
    "自救:到 state_dir 下找到这些路径,先解除不可变标记再删除,然后重试 —— macOS/BSD 用 chflags -h nouchg <路径>"
    "(目录要连同里面的条目一起解),Linux 用 chattr -i <路径>(需 root);写着「列不动」的那种是**少了读权限**,"
    "用 chmod u+rx <路径> 补回来;若是整卷只读或权限被外部改动,恢复可写即可。清干净后下一次开跑自动恢复,"
    "灵沃无需重启、无需改配置。";

constexpr std::string_view kRemedy =
    "自救:先 chflags -h nouchg <路径>(Linux 用 chattr -i,需 root)解除不可变标记,再 chmod u+rwx <目录>"
    "(文件用 u+rw)补回权限,删掉多余条目后重试。";

// The test for the slash keeps siblings apart: with state_dir "/a/st", "/a/st/skills" becomes
// "skills" while "/a/state/x" is returned whole. The comparison is on text alone; no link is
// resolved.
std::string relative_to(const std::string& path, const std::string& state_dir) {
  if (path.size() > state_dir.size() && path.compare(0, state_dir.size(), state_dir) == 0 &&
      path[state_dir.size()] == '/')
    return path.substr(state_dir.size() + 1);
  if (path == state_dir) return ".";
  return path;
}

// `undetermined` is kept apart from `missing` because an entry that cannot be examined is
// reported, while an absent one is not.
enum class Seen { missing, undetermined, directory, symlink, other };

// Uses lstat, so a link is seen as a link and not as its target. ENOTDIR counts as missing since
// nothing can exist beneath a non-directory. `err` is written only when the examination fails.
Seen examine(const std::string& path, int& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
    return (err == ENOENT || err == ENOTDIR) ? Seen::missing : Seen::undetermined;
  }
  if (S_ISLNK(st.st_mode)) return Seen::symlink;
  return S_ISDIR(st.st_mode) ? Seen::directory : Seen::other;
}

// An entry found by a walk, with what its one examination saw.
struct WalkedEntry {
  // Starts with the base given to the walk; relative_to shortens it for display.
  std::string path;
  Seen kind = Seen::missing;
  int err = 0;  // the errno of the examination when it failed
};

// Every entry beneath `base` (links listed, never descended), each directory before its content;
// listing errors other than a vanished directory are handed to `on_error` with the directory
// they concern. Every directory the walk tried to list, `base` included, goes into `listed`.
void list_tree(const std::string& base, std::vector<WalkedEntry>& out, std::set<std::string>& listed,
               const std::function<void(const std::string& dir, int err)>& on_error) {
  // Entered before the attempt to open, so a directory that cannot be listed is not tried again
  // from a later root.
  listed.insert(base);
  DIR* d = ::opendir(base.c_str());
  if (!d) {
    if (errno != ENOENT && errno != ENOTDIR) on_error(base, errno);
    return;
  }
  // The names are gathered and the directory closed before going deeper, so a deep tree does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    WalkedEntry entry{base + "/" + n};
    entry.kind = examine(entry.path, entry.err);
    const bool descend = entry.kind == Seen::directory;
    // Copied first because `entry` is moved into `out` on the next line, and `out` may reallocate
    // during the recursion.
    std::string dir = descend ? entry.path : std::string();
    out.push_back(std::move(entry));
    if (descend) list_tree(dir, out, listed, on_error);
  }
}

// "default" is in the result even when the users folder is absent or cannot be opened.
std::vector<std::string> owners_of(const std::string& state_dir) {
  std::set<std::string> owners{"default"};
  if (DIR* d = ::opendir((state_dir + "/users").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      int err = 0;
      Seen k = examine(state_dir + "/users/" + n, err);
      // Linked owners are included so that the segment check examines users/<name> and reports the
      // link; plain files are passed over.
      if (k == Seen::directory || k == Seen::symlink) owners.insert(n);
    }
    ::closedir(d);
  }
  return {owners.begin(), owners.end()};
}

// The entries that may exist beneath the walk roots, from the shipped sources.
std::set<std::string> closure_of(const std::vector<std::string>& owners) {
  std::set<std::string> c{"skills/public", "users/default/agents/linvo/SOUL.md", "users/default/agents/linvo/config.yaml"};
  // Only the folder itself is allowed. Nothing beneath an owner's skills/custom enters the
  // closure, so whatever lies in it becomes a finding.
  for (const auto& o : owners) c.insert("users/" + o + "/skills/custom");
  namespace fs = std::filesystem;
  const fs::path root = data_root();
  for (const char* skill : {"linvo-cat", "linvo-pet"}) {
    const fs::path src = root / "skills" / skill;
    std::error_code ec;
    c.insert(std::string("skills/public/") + skill);
    // A source that cannot be opened, or an error while stepping, ends the loop with a smaller
    // closure. The walk then reports more entries, not fewer.
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Folders enter the closure only as parents of a regular file, so an empty source folder is
      // not allowed for.
      if (!it->is_regular_file(ec)) continue;
      // The walk enters no linked directory, so an entry that is no link itself resolves to the
      // resolved source plus its path below it: only a link needs the full resolution.
      std::error_code link_ec;
      const fs::path below = it->is_symlink(link_ec) || link_ec ? fs::relative(it->path(), src, ec)
                                                                : it->path().lexically_relative(src);
      fs::path rel = fs::path("skills/public") / skill / below;
      // Adds the file and its parents up to the skill: skills/public/linvo-cat/a/b.md also adds
      // skills/public/linvo-cat/a and skills/public/linvo-cat, then stops at skills/public.
      for (fs::path p = rel; !p.empty() && p != "skills/public" && p != "skills"; p = p.parent_path())
        c.insert(p.generic_string());
    }
  }
  return c;
}

}  // namespace

// Only looks and changes nothing. The first pass checks that the folders leading to the expected
// positions are real directories; the second lists what lies inside the roots and compares it with
// the closure. `held` links the two: what the first pass found occupied, the second does not
// enter. The set makes the result sorted and free of duplicates.
std::vector<std::string> surviving_policy_surface_occupations(const std::string& state_dir) {
  std::set<std::string> findings;
  const auto owners = owners_of(state_dir);

  // 1. Segment check of every expected position's chain.
  std::vector<std::string> expected{"skills", "skills/public", "skills/public/linvo-cat", "skills/public/linvo-pet"};
  for (const auto& o : owners) expected.push_back("users/" + o + "/skills/custom");
  expected.push_back("users/default/agents");
  expected.push_back("users/default/agents/linvo");
  // `visited` holds segments already examined, `held` those among them that are occupied or could
  // not be judged.
  std::set<std::string> visited, held;
  auto chain_of = [](const std::string& rel) {
    std::vector<std::string> segs;
    // "users/default/agents" yields "users", "users/default" and the whole path. Parents come
    // first, which lets the loop below stop at the topmost obstacle.
    for (std::size_t i = rel.find('/'); ; i = rel.find('/', i + 1)) {
      segs.push_back(rel.substr(0, i));
      if (i == std::string::npos) break;
    }
    return segs;
  };
  for (const auto& pos : expected) {
    for (const auto& seg : chain_of(pos)) {
      // The obstacle was reported when it was first met, and nothing beneath it can be reached as
      // a real position.
      if (held.count(seg)) break;
      if (visited.count(seg)) continue;
      visited.insert(seg);
      int err = 0;
      Seen k = examine(state_dir + "/" + seg, err);
      // An absent position is no finding, since nothing occupies it; what would lie beneath is
      // absent too.
      if (k == Seen::missing) break;
      if (k == Seen::directory) continue;
      held.insert(seg);
      if (k == Seen::undetermined) {
        findings.insert(seg + "(无法判定期望位是否被顶替:" + std::strerror(err) + ")");
      } else if (k == Seen::symlink) {
        findings.insert(seg + "(期望位仍被软链顶替,还原不掉)");
      } else {
        findings.insert(seg + "(期望位仍被非目录条目顶替,还原不掉)");
      }
      // Going on beneath a link would examine the link target's content as if it belonged to the
      // state folder.
      break;
    }
  }

  // 2. Walk of every root that is reachable and a real directory.
  std::vector<std::string> roots{"skills", "users/default/agents/linvo", "skills/public", "skills/custom", "skills/legacy"};
  for (const auto& o : owners) {
    roots.push_back("users/" + o + "/skills");
    roots.push_back("users/" + o + "/skills/custom");
  }
  const auto closure = closure_of(owners);
  // A root that an earlier root's walk already listed (skills/public beneath skills, an owner's
  // skills/custom beneath its skills) would only repeat the same listings and findings.
  std::set<std::string> listed;
  for (const auto& root : roots) {
    bool blocked = false;
    // Any occupied segment on the way rules the root out, so the walk never starts through a link
    // already reported.
    for (const auto& seg : chain_of(root)) blocked |= held.count(seg) > 0;
    const std::string base = state_dir + "/" + root;
    if (listed.count(base)) continue;
    int err = 0;
    // Absent roots are skipped silently. A link or file in place of skills/custom or skills/legacy
    // is caught as an entry of the walk over skills.
    if (blocked || examine(base, err) != Seen::directory) continue;
    std::vector<WalkedEntry> entries;
    list_tree(base, entries, listed, [&](const std::string& dir, int e) {
      // A folder that cannot be listed is itself a finding, because its content cannot be ruled
      // out.
      findings.insert(relative_to(dir, state_dir) + "(策略面目录列不动,里面有什么灵沃看不见:" + std::strerror(e) + ")");
    });
    for (const auto& entry : entries) {
      const std::string rel = relative_to(entry.path, state_dir);
      // The entry vanished between being listed and being examined.
      if (entry.kind == Seen::missing) continue;
      if (entry.kind == Seen::undetermined) {
        findings.insert(rel + "(无法判定子树内条目类型:" + std::strerror(entry.err) + ")");
      } else if (entry.kind == Seen::symlink) {
        // Comes before the closure test, so a link is reported even where its path is an allowed
        // one.
        findings.insert(rel + "(策略面子树内仍有软链,还原不掉)");
      } else if (!closure.count(rel)) {
        findings.insert(rel + "(策略面子树内仍有闭集外条目,清不掉)");
      }
    }
  }
  return {findings.begin(), findings.end()};
}

// Errors of another kind carry no paths here, only their text; self_heal_failure_occupation then
// shows a placeholder where the path would stand.
SurfaceFailure surface_failure_of(const linvo::base::Error& error) {
  SurfaceFailure f;
  if (!error.is(kFileSystemError)) {
    f.description = error.text();
    return f;
  }
  f.filename = error.field(kFailedPath);
  f.filename2 = error.field(kFailedDestination);
  f.description = error.field(kFailureReason);
  return f;
}

PolicyGateCalls default_policy_gate_calls() {
  PolicyGateCalls c;
  c.reconcile = [](const std::string& dir) { return reconcile_model_policy_surface(dir); };
  // The scan itself returns a plain list; the Result lets a replacement report failure, which
  // policy_refusal handles like a failed reconcile.
  c.occupations = [](const std::string& dir) -> linvo::base::Result<std::vector<std::string>> {
    return surviving_policy_surface_occupations(dir);
  };
  c.failure_of = surface_failure_of;
  c.write_stderr = [](std::string_view l) { write_stderr_line(l); };
  return c;
}

// Turns a failed step into a finding of the same form as the scan's. When the failure names two
// paths, the destination is shown.
std::string self_heal_failure_occupation(const SurfaceFailure& f, const std::string& state_dir) {
  std::string path = !f.filename2.empty() ? f.filename2 : f.filename;
  std::string note;
  if (!path.empty()) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // The restoration's temporary file: "." + name + ".tmp-" + digits.
    auto mark = last.rfind(".tmp-");
    // At least one digit must follow the five characters of ".tmp-", and nothing but digits.
    bool digits = mark != std::string::npos && mark + 5 < last.size() &&
                  last.find_first_not_of("0123456789", mark + 5) == std::string::npos;
    // Names the real target instead of its temporary file: in ".SOUL.md.tmp-123" the mark is at 8,
    // so the 7 characters from 1 give "SOUL.md". mark > 1 makes sure a name remains.
    if (digits && last.size() > 1 && last[0] == '.' && mark > 1) {
      path = dir + last.substr(1, mark - 1);
      note = ";另有写回失败留下的临时文件同目录待清";
    }
  }
  std::string shown = path.empty() ? "(未点名路径)" : relative_to(path, state_dir);
  return shown + "(灵沃改不动这一位,自愈失败:" + f.description + note + ")";
}

std::string policy_surface_refusal_summary(const std::vector<std::string>& findings, const std::string& state_dir) {
  std::string s = "模型策略面被占,本回合拒绝开跑。共 " + std::to_string(findings.size()) + " 处:";
  for (std::size_t i = 0; i < findings.size() && i < kSummaryRows; ++i) {
    if (i) s += "、";
    const std::string& f = findings[i];
    // Counts characters, not bytes, because the reasons are Chinese text and a cut by bytes could
    // split one. A longer row keeps 59 characters and the ellipsis makes 60.
    if (linvo::base::utf8_count(f) > kSummaryRowChars) {
      s += std::string(linvo::base::utf8_first_chars(f, kSummaryRowChars - 1)) + "…";
    } else {
      s += f;
    }
  }
  // Five findings show three rows and then a remainder of 2; the total at the start still says 5.
  if (findings.size() > kSummaryRows) s += ",另有 " + std::to_string(findings.size() - kSummaryRows) + " 处";
  s += "。这些路径相对 state_dir=" + state_dir + "。";
  s += kRemedy;
  return s;
}

std::string policy_refusal_payload(const std::vector<std::string>& findings, const std::vector<std::string>& restored,
                                   const std::string& state_dir, long long pid) {
  // The ordered type keeps the keys as inserted, so the summary stays at the front of the line.
  nlohmann::ordered_json p;
  p["summary"] = policy_surface_refusal_summary(findings, state_dir);
  p["event"] = "linvo_model_policy_run_refused";
  p["state_dir"] = state_dir;
  p["surviving_occupations"] = findings;
  p["restored"] = restored;
  p["detail"] = std::string(kRefusalDetail);
  p["pid"] = pid;
  return line_json(p, false);
}

// The method is compared without regard to case and trailing slashes are dropped.
// "/api/runs/stream/" matches by its ending, "/runs/stream/x" does not.
bool is_run_start_request(std::string_view method, std::string_view path) {
  std::string m = linvo::base::ascii_upper(method);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  constexpr std::string_view tail = "/runs/stream";
  return m == "POST" && path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
}

namespace {

// The 409 answer for surviving occupations (reported on standard error), else none; restored
// drift is reported too.
std::optional<kestrum::gateway::http::Response> settle_policy_check(const std::vector<std::string>& findings,
                                                           const std::vector<std::string>& restored,
                                                           const std::string& state_dir, const PolicyGateCalls& calls) {
  const long long pid = ::getpid();
  if (!findings.empty()) {
    std::string payload = policy_refusal_payload(findings, restored, state_dir, pid);
    // The newline belongs to the log line only; the response body is the bare payload.
    calls.write_stderr(payload + "\n");
    kestrum::gateway::http::Response res;
    res.status = 409;
    res.headers.set("content-type", "application/json; charset=utf-8");
    // Has to be taken before the payload is moved into the body; size() counts bytes, as the
    // header requires.
    res.headers.set("content-length", std::to_string(payload.size()));
    res.body = std::move(payload);
    return res;
  }
  // Reached only without findings; in a refusal the restored paths travel inside the payload
  // instead.
  if (!restored.empty()) {
    nlohmann::json line = {{"event", "linvo_model_policy_drift_restored"}, {"paths", restored}, {"pid", pid}};
    calls.write_stderr(line_json(line, true) + "\n");
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The refusal of a run start while the policy surface is occupied, or none; its file-system work
// runs on the blocking pool, never on the loop the chain runs on.
boost::asio::awaitable<std::optional<kestrum::gateway::http::Response>> policy_refusal(const kestrum::gateway::http::Request& r,
                                                                              const std::string& state_dir,
                                                                              const PolicyGateCalls& calls) {
  auto reconcile = [&] { return calls.reconcile(state_dir); };
  auto reconciled = co_await kestrum::gateway::http::run_blocking(r, std::move(reconcile));
  std::vector<std::string> findings;
  std::vector<std::string> restored;
  if (!reconciled) {
    // A failed reconcile skips the scan, and the failure is then the only finding.
    findings.push_back(self_heal_failure_occupation(calls.failure_of(std::move(reconciled).take_error()), state_dir));
  } else {
    restored = *reconciled;
    // Runs after the repair, so it judges only what the repair left behind.
    auto occupations = [&] { return calls.occupations(state_dir); };
    auto occupied = co_await kestrum::gateway::http::run_blocking(r, std::move(occupations));
    if (!occupied) {
      // If the scan fails, the refusal reports that failure alone, without the paths restored
      // before it.
      restored.clear();
      findings.push_back(self_heal_failure_occupation(calls.failure_of(std::move(occupied).take_error()), state_dir));
    } else {
      findings = *occupied;
    }
  }
  co_return settle_policy_check(findings, restored, state_dir, calls);
}

// The check runs anew for each run start and no verdict is kept, so a cleaned-up folder is
// accepted on the next request without a restart.
boost::asio::awaitable<kestrum::gateway::http::Response> policy_gated(kestrum::gateway::http::Request& r,
                                                             const kestrum::gateway::http::Handler& next,
                                                             const std::string& state_dir,
                                                             const PolicyGateCalls& calls) {
  if (is_run_start_request(r.method, r.path)) {
    auto check = policy_refusal(r, state_dir, calls);
    auto refused = co_await std::move(check);
    if (refused) co_return std::move(*refused);
  }
  co_return co_await next(r);
}

}  // namespace

// state_dir and calls live in the returned function object, and policy_gated holds references to
// them across its suspensions. The middleware must therefore outlive the coroutines it hands out.
kestrum::gateway::http::Middleware model_policy_integrity_middleware(std::string state_dir, PolicyGateCalls calls) {
  return [state_dir = std::move(state_dir), calls = std::move(calls)](kestrum::gateway::http::Request& r,
                                                                       const kestrum::gateway::http::Handler& next) {
    return policy_gated(r, next, state_dir, calls);
  };
}

}  // namespace linvo_kestrum
