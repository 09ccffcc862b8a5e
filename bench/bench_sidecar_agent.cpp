// The companion agent as the translator feels it: the real kestrum-sidecar, started the way its
// supervisor starts it, driven over its HTTP routes against a fake OpenAI-compatible model
// connector on 127.0.0.1 that answers every call at once with one streamed sentence, and a fake
// MCP endpoint there that lists the desktop program's domain tools. The figures
// are the sidecar's own: wall time of a turn as its client sees it, and the sidecar process's
// CPU time and resident memory read from /proc.
//
//   BM_AgentTurn/1   one conversation's turn alone (one turn per iteration)
//   BM_AgentTurn/16  16 conversations each taking a turn at the same time (wall per iteration is
//                    the time until the last of the 16 has ended)
//   BM_AgentThousandMessages  one conversation grown to 1000 messages (500 turns), resident
//                    memory before, after and after 65 seconds idle
//   BM_AgentStartToReady  process start to the ready line on standard output
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "platform/child_process.hpp"
#include "sidecar/kestrum/channels/tests/supervised_launch.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using linvo::platform::ChildProcess;
using linvo::platform::deadline_after;
using linvo::platform::IoStatus;
using linvo::platform::StdStream;
using nlohmann::json;

// The model connector: one streamed sentence per call, under an id of its own so that the
// thread keeps every reply.
kestrum::net::testing::ScriptedReply model_reply(const kestrum::net::testing::CapturedRequest&) {
  static std::atomic<long> calls{0};
  const std::string id = "c" + std::to_string(++calls);
  auto chunk = [&](const json& delta, const json& finish) {
    return "data: " + json{{"id", id}, {"model", "m"}, {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}.dump() +
           "\n\n";
  };
  return kestrum::net::testing::streamed_reply(
      200, "text/event-stream",
      {chunk({{"role", "assistant"}, {"content", "好的，这是权利要求 1 所述装置的译文。"}}, nullptr), chunk(json::object(), "stop"),
       "data: [DONE]\n\n"});
}

kestrum::net::testing::FakeHttpServer& connector() {
  static kestrum::net::testing::FakeHttpServer server(model_reply);
  return server;
}

// The desktop program's MCP endpoint as a translator's setup has it: it lists the domain tools, so
// the sidecar discovers them once and every later build takes them from its cache.
kestrum::net::testing::ScriptedReply mcp_reply(const kestrum::net::testing::CapturedRequest& r) {
  using kestrum::net::testing::http_reply;
  if (r.method == "DELETE") return http_reply(204, "text/plain", "");
  const json msg = json::parse(r.body, nullptr, false);
  if (!msg.is_object() || !msg.contains("id")) return http_reply(202, "text/plain", "");
  const std::string method = msg.value("method", "");
  json result = json::object();
  if (method == "initialize") {
    result = {{"protocolVersion", "2025-06-18"},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "linvo-cat"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    json tools = json::array();
    for (const char* name : {"dataset_ingest", "dataset_profile", "dataset_sample", "candidates_mine", "draft_create",
                             "draft_snapshot", "draft_validate", "draft_propose_patch"})
      tools.push_back({{"name", name},
                       {"description", name},
                       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    result = {{"tools", tools}};
  }
  return http_reply(200, "application/json", json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump(),
                    {{"mcp-session-id", "bench-session"}});
}

kestrum::net::testing::FakeHttpServer& mcp_server() {
  static kestrum::net::testing::FakeHttpServer server(mcp_reply);
  return server;
}

long clock_ticks() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

// User + system CPU time in seconds from a process's or a thread's stat file.
double stat_cpu_seconds(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(clock_ticks());
}

// The most CPU any one thread spent between the two readings: a thread busy near the whole wall
// is a serial point that more cores do not help.
double busiest_thread_seconds(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double most = 0;
  for (const auto& [tid, seconds] : after) {
    const auto was = before.find(tid);
    most = std::max(most, seconds - (was == before.end() ? 0.0 : was->second));
  }
  return most;
}

// The sidecar under this benchmark as its supervisor: secrets on a hand-off pipe, the listening
// socket and the lifeline at the descriptor numbers it expects; its diagnostics go nowhere.
class Sidecar {
 public:
  Sidecar() : root_(fs::temp_directory_path() / ("bench-agent-" + linvo::base::random_hex(8))) {
    kestrum::testing::SupervisedLaunch launch;
    // LINVO_BENCH_SIDECAR names another program to start in its place (a profiler's wrapper
    // script that runs the sidecar, for instance).
    const char* wrapper = std::getenv("LINVO_BENCH_SIDECAR");
    launch.program = wrapper && *wrapper ? wrapper : LINVO_KESTRUM_SIDECAR_PROGRAM;
    launch.secrets =
        R"({"KESTRUM_INTERNAL_AUTH_TOKEN": "tok-bench", "LINVO_MCP_TOKEN": "mcp-secret", "LINVO_MODEL_CONNECTOR_TOKEN": "conn-secret"})";
    launch.environment = kestrum::testing::supervised_environment("nonce-bench", root_ / "state", connector().url("/v1"));
    launch.environment["LINVO_MCP_URL"] = mcp_server().url("/mcp");
    // KESTRUM_RUN_TRACE names a file for the sidecar's timeline of runs (where each run waits).
    if (const char* trace = std::getenv("KESTRUM_RUN_TRACE"); trace && *trace) launch.environment["KESTRUM_RUN_TRACE"] = trace;
    launch.err = StdStream::null;
    launch.backlog = 64;
    auto started = kestrum::testing::start_supervised(launch);
    started_ = started.spawned_at;
    listen_fd_ = started.listen_fd;
    lifeline_w_ = started.lifeline_w;
    port_ = started.port;
    if (!started.child) throw std::runtime_error(started.error);
    child_ = std::move(started.child);
    const std::string ready = out_line();
    ready_ = std::chrono::steady_clock::now();
    if (ready.find("linvo_sidecar_ready") == std::string::npos) throw std::runtime_error("no ready line: " + ready);
  }
  ~Sidecar() {
    ::close(lifeline_w_);
    while (!out_line().empty()) {
    }
    (void)child_->wait(deadline_after(30));
    ::close(listen_fd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  double seconds_to_ready() const { return std::chrono::duration<double>(ready_ - started_).count(); }

  // One request with the internal token; the whole raw answer (the server closes after it).
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    const std::string raw = method + " " + path + " HTTP/1.1\r\nX-Kestrum-Internal-Token: tok-bench\r\nHost: 127.0.0.1\r\n" +
                            "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < raw.size();) {
      const ssize_t n = ::write(fd, raw.data() + off, raw.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  void new_thread(const std::string& id) const { call("POST", "/api/threads", json{{"thread_id", id}}.dump()); }

  // One turn of the conversation `thread`, as the desktop program starts it; false unless the
  // stream ended with the end frame and no error frame.
  bool turn(const std::string& thread, const std::string& text) const {
    const json body = {{"input", {{"messages", {{{"role", "user"}, {"content", text}}}}}},
                       {"stream_mode", {"values", "messages"}},
                       {"on_disconnect", "continue"},
                       {"config",
                        {{"context",
                          {{"agent_name", "linvo"},
                           {"linvo_execution_id", "exec-" + thread},
                           {"linvo_run_attempt_id", "attempt-1"},
                           {"linvo_intake_token", "0123456789abcdef0123456789abcdef"},
                           {"linvo_execution_objective", text},
                           {"linvo_execution_progress", json::object()}}}}}};
    const std::string answer = call("POST", "/api/threads/" + thread + "/runs/stream", body.dump());
    return answer.find("event: end\n") != std::string::npos && answer.find("event: error\n") == std::string::npos;
  }

  // The process's user + system CPU time in seconds.
  double cpu_seconds() const { return stat_cpu_seconds("/proc/" + std::to_string(child_->pid()) + "/stat"); }

  // Each thread's user + system CPU time in seconds, by thread id.
  std::map<std::string, double> thread_cpu_seconds() const {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(child_->pid()) + "/task", ec))
      out[task.path().filename().string()] = stat_cpu_seconds(task.path() / "stat");
    return out;
  }

  // The process's resident memory in MiB.
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  std::string out_line() {
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string l = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return l;
      }
      char b[4096];
      auto r = child_->read_stdout(b, sizeof b, deadline_after(60));
      if (r.status != IoStatus::ok) return {};
      out_.append(b, r.bytes);
    }
  }

  fs::path root_;
  std::unique_ptr<ChildProcess> child_;
  int listen_fd_ = -1, lifeline_w_ = -1, port_ = 0;
  std::string out_;
  std::chrono::steady_clock::time_point started_, ready_;
};

// range(0) conversations each take one turn per iteration, all at the same time.
void BM_AgentTurn(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  Sidecar sidecar;
  std::vector<std::string> threads;
  for (int i = 0; i < conversations; ++i) {
    threads.push_back("conv-" + std::to_string(i));
    sidecar.new_thread(threads.back());
    sidecar.turn(threads.back(), "预热");  // the first turn of a conversation builds what later ones reuse
  }
  std::atomic<int> failed{0};
  long turns = 0;
  const double cpu_before = sidecar.cpu_seconds();
  const double bench_cpu_before = stat_cpu_seconds("/proc/self/stat");
  const auto threads_before = sidecar.thread_cpu_seconds();
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < conversations; ++i)
      clients.emplace_back([&, i] {
        if (!sidecar.turn(threads[static_cast<std::size_t>(i)], "请把这段话译成英文")) ++failed;
      });
    for (auto& t : clients) t.join();
    turns += conversations;
  }
  state.counters["cpu_ms_per_turn"] = 1000.0 * (sidecar.cpu_seconds() - cpu_before) / static_cast<double>(turns);
  // The bench's own side of a turn: its client threads and the fake model's and MCP endpoint's.
  state.counters["bench_cpu_ms_per_turn"] =
      1000.0 * (stat_cpu_seconds("/proc/self/stat") - bench_cpu_before) / static_cast<double>(turns);
  state.counters["busiest_thread_ms_per_iter"] =
      1000.0 * busiest_thread_seconds(threads_before, sidecar.thread_cpu_seconds()) / static_cast<double>(state.iterations());
  state.counters["failed"] = failed.load();
}
BENCHMARK(BM_AgentTurn)->Arg(1)->Arg(16)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentThousandMessages(benchmark::State& state) {
  for (auto _ : state) {
    Sidecar sidecar;
    sidecar.new_thread("long");
    const double rss_start = sidecar.rss_mib();
    const double cpu_before = sidecar.cpu_seconds();
    int failed = 0;
    // Each turn adds the user's message and the reply.
    for (int i = 0; i < 500; ++i)
      if (!sidecar.turn("long", "第 " + std::to_string(i) + " 段：请把这段话译成英文")) ++failed;
    state.counters["cpu_ms_per_turn"] = 1000.0 * (sidecar.cpu_seconds() - cpu_before) / 500.0;
    state.counters["rss_start_mib"] = rss_start;
    state.counters["rss_after_mib"] = sidecar.rss_mib();
    // Idle past the bridge's retention of ended runs' streams (60 s by default).
    std::this_thread::sleep_for(std::chrono::seconds(65));
    state.counters["rss_idle_mib"] = sidecar.rss_mib();
    state.counters["failed"] = failed;
  }
}
BENCHMARK(BM_AgentThousandMessages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The figure is the spawn to the ready line; the stop and the state folder's removal are not
// part of it.
void BM_AgentStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    Sidecar sidecar;
    state.SetIterationTime(sidecar.seconds_to_ready());
  }
}
BENCHMARK(BM_AgentStartToReady)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
