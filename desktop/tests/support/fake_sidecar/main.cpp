// A stand-in for the sidecar program in the desktop tests: it speaks the fd supervisor channel
// (secrets on an inherited pipe, the listening socket and the lifeline inherited) and serves the
// fake runs API (desktop/tests/fake_sidecar) on the inherited socket, with switches for the ways
// a real sidecar could misbehave. FAKE_SIDECAR_MODE is a
// comma list of: wrong_pid, wrong_nonce, wrong_digest, no_ready, fail_line, health_500,
// no_identity_headers, secrets_on_stderr, grandchild, session_grandchild (one that left the
// sidecar's session and lost its parent, as `setsid cmd &` in a command does), ignore_lifeline,
// exit_after_ready, exit_after_health.
// FAKE_SIDECAR_REPORT names a file that gets the environment and the hand-off's names, and
// the grandchild's pid. FAKE_SIDECAR_MCP_FILE names a file that gets {"url", "token"} of the
// program's MCP endpoint.
// FAKE_SIDECAR_SCRIPT names a JSON file of the runs to answer, in the order they are created:
//   {"runs": [{"run_id": "r1", "status": "success", "frames": [{"event", "id", "data"}...],
//              "history": [checkpoint rows...]}...]}
// A frame {"event": "hold", "fifo": path} sends nothing: the run's body waits there until a byte
// is written to that FIFO (the run is under way meanwhile, as the program has its head).
// A run's history rows join its thread's checkpoint history, newest first, when the run is
// created, so that a resume sees only what came before it. FAKE_SIDECAR_LOG names a file that
// gets one JSON line per request (method, target, body).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void line_out(FILE* f, const nlohmann::json& j) {
  std::string s = j.dump();
  std::fprintf(f, "%s\n", s.c_str());
  std::fflush(f);
}

void fail(const std::string& why) {
  line_out(stderr, {{"error", "ValueError: " + why}, {"event", "linvo_sidecar_failed"}});
  std::exit(1);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> path_parts(std::string_view target) {
  std::vector<std::string> out;
  std::string_view path = target.substr(0, target.find('?'));
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The scripted runs and the per-thread histories they grow.
struct Script {
  std::mutex mu;
  std::vector<nlohmann::json> histories;  // per run, in creation order
  std::map<std::string, nlohmann::json> thread_rows;
  std::size_t created = 0;
  std::ofstream log;
  std::condition_variable health_seen_cv;
  bool health_seen = false;
};

void load_script(linvo::app::testing::FakeSidecar& sidecar, Script& script, const std::string& path) {
  using linvo::app::testing::FakeRun;
  using linvo::app::testing::FakeStream;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc["runs"].is_array()) fail("FAKE_SIDECAR_SCRIPT is not a script");
  for (const auto& r : doc["runs"]) {
    std::vector<FakeStream::Frame> frames;
    std::map<std::size_t, std::string> holds;
    for (const auto& f : r.value("frames", nlohmann::json::array())) {
      if (f.value("event", "") == "hold") {
        holds[frames.size()] = f.value("fifo", "");
        continue;
      }
      frames.push_back({f.value("event", ""), f.value("id", ""), f.value("data", nlohmann::json())});
    }
    FakeRun run;
    run.run_id = r.value("run_id", "");
    run.status = r.value("status", "success");
    run.stream = FakeStream::frames(frames);
    run.stream.holds = std::move(holds);
    sidecar.script_run(std::move(run));
    script.histories.push_back(r.value("history", nlohmann::json::array()));
  }
}

}  // namespace

int main() {
  std::set<std::string> modes;
  {
    std::stringstream ss(env("FAKE_SIDECAR_MODE"));
    std::string m;
    while (std::getline(ss, m, ',')) modes.insert(m);
  }
  if (env("LINVO_SUPERVISOR_CHANNEL") != "fd") fail("LINVO_SUPERVISOR_CHANNEL must be exactly fd on posix");
  linvo::app::testing::FakeSidecarIdentity id{env("LINVO_BOOT_NONCE"), env("LINVO_DRIVER_VERSION"),
                                              env("LINVO_KESTRUM_DIGEST"), ""};
  nlohmann::json secrets = nlohmann::json::object();
  if (!env("LINVO_SECRET_HANDOFF_FD").empty()) {
    int fd = std::atoi(env("LINVO_SECRET_HANDOFF_FD").c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) fail("secret handoff must arrive on an anonymous pipe");
    secrets = nlohmann::json::parse(read_all(fd), nullptr, false);
    ::close(fd);
    if (!secrets.is_object()) fail("secret handoff payload must be a JSON object");
  }
  id.internal_token = secrets.value("KESTRUM_INTERNAL_AUTH_TOKEN", "");
  if (id.internal_token.empty()) fail("KESTRUM_INTERNAL_AUTH_TOKEN must be injected by the supervisor");
  if (env("LINVO_LISTEN_FD").empty() || env("LINVO_SUPERVISOR_LIFELINE_FD").empty()) fail("fd supervisor channel is incomplete");
  const int listen_fd = std::atoi(env("LINVO_LISTEN_FD").c_str());
  const int lifeline_fd = std::atoi(env("LINVO_SUPERVISOR_LIFELINE_FD").c_str());

  // The documents a real sidecar writes, so that their removal can be seen.
  const std::string state = env("LINVO_KESTRUM_STATE_DIR");
  if (!state.empty()) {
    std::ofstream(state + "/config.yaml") << "models: []\n";
    std::ofstream(state + "/extensions_config.json") << "{}\n";
  }

  const std::string report = env("FAKE_SIDECAR_REPORT");
  std::ofstream rep;
  if (!report.empty()) {
    rep.open(report);
    for (char** p = environ; p && *p; ++p) rep << "env " << *p << "\n";
    for (auto it = secrets.begin(); it != secrets.end(); ++it) rep << "secret " << it.key() << " " << it.value().get<std::string>().size() << "\n";
    rep.flush();
  }
  // A test that acts as the agent needs the MCP endpoint as the sidecar got it: its URL from the
  // environment, its token from the secret hand-off (the report above gives only its length).
  if (const std::string mcp = env("FAKE_SIDECAR_MCP_FILE"); !mcp.empty()) {
    std::ofstream(mcp) << nlohmann::json{{"token", secrets.value("LINVO_MCP_TOKEN", "")}, {"url", env("LINVO_MCP_URL")}}.dump();
  }
  if (modes.count("fail_line")) fail("switched to fail");
  if (modes.count("secrets_on_stderr")) {
    std::fprintf(stderr, "auth header Authorization: Bearer %s\n", secrets.value("LINVO_MCP_TOKEN", "abcd1234").c_str());
    std::fprintf(stderr, "config token=%s\n", id.internal_token.c_str());
    std::fprintf(stderr, "connector %s\n", secrets.value("LINVO_MODEL_CONNECTOR_TOKEN", "").c_str());
    std::fflush(stderr);
  }
  if (modes.count("grandchild")) {
    pid_t g = ::fork();
    if (g == 0) {
      for (;;) ::pause();
    }
    if (rep.is_open()) {
      rep << "grandchild " << g << "\n";
      rep.flush();
    }
  }

  if (modes.count("session_grandchild")) {
    int ends[2];
    if (::pipe(ends) == 0) {
      pid_t mid = ::fork();
      if (mid == 0) {
        ::setsid();
        pid_t g = ::fork();
        if (g == 0) {
          for (;;) ::pause();
        }
        (void)!::write(ends[1], &g, sizeof g);
        ::_exit(0);
      }
      pid_t g = -1;
      (void)!::read(ends[0], &g, sizeof g);
      ::waitpid(mid, nullptr, 0);
      if (rep.is_open()) {
        rep << "session_grandchild " << g << "\n";
        rep.flush();
      }
    }
  }

  using linvo::app::testing::FakeSidecar;
  using linvo::app::testing::FakeSidecarReply;
  FakeSidecar sidecar(id, listen_fd);
  const FakeSidecarReply json_head{200, {{"Content-Type", "application/json"}}, "", true};
  FakeSidecarReply health = json_head;
  health.body = R"({"status":"healthy"})";
  if (modes.count("no_identity_headers")) health.identity = false;
  if (modes.count("health_500")) health = {500, json_head.headers, R"({"detail":"boom"})", false};
  sidecar.force_reply("health", health);
  // Kept to the process's end: the server thread may still call the hook while main returns.
  Script& script = *new Script;
  if (!env("FAKE_SIDECAR_LOG").empty()) script.log.open(env("FAKE_SIDECAR_LOG"), std::ios::app);
  if (!env("FAKE_SIDECAR_SCRIPT").empty()) load_script(sidecar, script, env("FAKE_SIDECAR_SCRIPT"));
  sidecar.set_override([&sidecar, &script](const linvo::app::testing::FakeSidecarRequest& r)
                           -> std::optional<FakeSidecarReply> {
    std::lock_guard lk(script.mu);
    if (script.log.is_open()) {
      script.log << nlohmann::json{{"method", r.method}, {"target", r.target}, {"body", r.body}}.dump() << "\n";
      script.log.flush();
    }
    if (FakeSidecar::route_of(r) == "health") {
      script.health_seen = true;
      script.health_seen_cv.notify_all();
    }
    if (FakeSidecar::route_of(r) != "create") return std::nullopt;
    const auto parts = path_parts(r.target);
    const std::size_t n = script.created++;
    if (parts.size() < 3 || n >= script.histories.size()) return std::nullopt;
    auto& rows = script.thread_rows[parts[2]];
    if (!rows.is_array()) rows = nlohmann::json::array();
    nlohmann::json grown = script.histories[n];
    for (auto& row : rows) grown.push_back(row);
    rows = std::move(grown);
    sidecar.set_history(parts[2], rows);
    return std::nullopt;
  });
  const long pid = static_cast<long>(::getpid());
  nlohmann::json ready = {{"boot_nonce", modes.count("wrong_nonce") ? "another-nonce" : id.boot_nonce},
                          {"driver_version", id.driver_version},
                          {"event", "linvo_sidecar_ready"},
                          {"kestrum_digest", modes.count("wrong_digest") ? "sha256:" + std::string(64, '0') : id.harness_digest},
                          {"pid", modes.count("wrong_pid") ? pid + 1 : pid}};
  std::printf("server log line, not a protocol event\n");
  if (!modes.count("no_ready")) line_out(stdout, ready);
  if (modes.count("exit_after_ready")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(3);
  }
  if (modes.count("exit_after_health")) {
    // The program's start checks the health of a ready sidecar: the exit comes after that check
    // (its reply given time to leave), however long a loaded machine takes to send it.
    {
      std::unique_lock lk(script.mu);
      script.health_seen_cv.wait_for(lk, std::chrono::seconds(60), [&] { return script.health_seen; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(3);
  }

  (void)read_all(lifeline_fd);
  if (modes.count("ignore_lifeline"))
    for (;;) ::pause();
  ready["event"] = "linvo_sidecar_shutdown_ack";
  line_out(stdout, ready);
  return 0;
}
