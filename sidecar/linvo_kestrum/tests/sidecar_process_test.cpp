// The real kestrum-sidecar under a test that acts as its POSIX supervisor: hand-off pipe,
// listening socket on 127.0.0.1:0 and lifeline pipe at set descriptor numbers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/linvo_kestrum/instance_lock.hpp"
#include "platform/child_process.hpp"
#include "sidecar/kestrum/channels/tests/supervised_launch.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;
using linvo::platform::ChildProcess;
using linvo::platform::deadline_after;
using linvo::platform::IoStatus;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = LINVO_KESTRUM_SIDECAR_PROGRAM;
// Expected back in the ready line and in the health header. It is not handed to the launch below,
// so it has to agree with the digest that supervised_environment() sets.
const std::string kDigest = "sha256:" + std::string(64, 'c');

// Cuts a byte stream into lines and keeps what is left over between calls. If one read brings
// "a\nb", next() returns "a" and holds "b" until its newline arrives; a last piece without a
// newline is not returned.
struct Lines {
  std::string buffer;
  // The next complete line (without its "\n"), waiting at most 20 s; none at end of stream.
  template <class Read>
  std::optional<std::string> next(Read read) {
    // The buffer is searched before each read, so several lines that came in one read are handed
    // out without waiting on the pipe again.
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      auto r = read(buf, sizeof buf);
      // End of stream, an expired deadline and a read error all look the same to the caller: no
      // line.
      if (r.status != IoStatus::ok) return std::nullopt;
      buffer.append(buf, r.bytes);
    }
  }
};

// Owns one running sidecar together with the supervisor's ends of its connections. The constructor
// starts it, http() and call() talk to its port, and closing the lifeline asks it to stop. The
// rest_of_ methods read until the stream ends, so a test first closes the lifeline, sends a signal
// or expects the program to fail by itself.
class Supervised {
 public:
  explicit Supervised(fs::path state_dir, std::map<std::string, std::string> env_changes = {})
      : state_dir_(std::move(state_dir)) {
    kestrum::testing::SupervisedLaunch launch;
    launch.program = kProgram;
    // These travel apart from the environment. call() sends the first one, tok-123, as its token,
    // and the first test looks for all three in the written documents.
    launch.secrets =
        R"({"KESTRUM_INTERNAL_AUTH_TOKEN": "tok-123", "LINVO_MCP_TOKEN": "mcp-secret", "LINVO_MODEL_CONNECTOR_TOKEN": "conn-secret"})";
    launch.environment = kestrum::testing::supervised_environment("nonce-e2e", state_dir_, "http://127.0.0.1:9/v1");
    // Turns off the leak check of AddressSanitizer in the child. Its report at exit would add
    // lines to standard error and change the exit status, both of which the tests compare.
    launch.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    // Applied last, so that a test can replace any default, as the one with GATEWAY_HOST does.
    for (auto& [k, v] : env_changes) launch.environment[k] = v;
    auto started = kestrum::testing::start_supervised(launch);
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(started.child) << started.error;
    child_ = std::move(started.child);
    listen_fd_ = started.listen_fd;
    lifeline_w_ = started.lifeline_w;
    port_ = started.port;
  }
  // The lifeline goes first, so the sidecar has its stop request before the members, and with them
  // the ChildProcess, are destroyed.
  ~Supervised() {
    close_lifeline();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  std::optional<std::string> out_line() {
    // The deadline is made anew for each read. It bounds the wait for the next bytes, not for the
    // whole line, when a line arrives in pieces.
    return out_.next([&](char* b, std::size_t n) { return child_->read_stdout(b, n, deadline_after(20)); });
  }
  std::optional<std::string> err_line() {
    return err_.next([&](char* b, std::size_t n) { return child_->read_stderr(b, n, deadline_after(20)); });
  }
  // Returns once out_line() has nothing more to give. While the sidecar is up and silent that
  // takes a full read deadline, so call it after the stop has been asked for.
  std::vector<std::string> rest_of_stdout() {
    std::vector<std::string> v;
    while (auto l = out_line()) v.push_back(*l);
    return v;
  }
  std::vector<std::string> rest_of_stderr() {
    std::vector<std::string> v;
    while (auto l = err_line()) v.push_back(*l);
    return v;
  }
  // May be called more than once: the tests, ErrorDrain and the destructor all do so. Setting -1
  // keeps a later call from closing a descriptor that has since been given the same number.
  void close_lifeline() {
    if (lifeline_w_ >= 0) ::close(lifeline_w_);
    lifeline_w_ = -1;
  }
  // Waits for the end of the process before asking for its status. Without a status the result is
  // -1, which a test for "not 0" would accept, so the wait has its own check.
  int exit_status() {
    EXPECT_TRUE(child_->wait(deadline_after(20)));
    return child_->wait_status().value_or(-1);
  }

  // `on_head` runs once the head of the answer has arrived, before the rest is read.
  std::string http(const std::string& request_head, const std::string& body = "",
                   const std::function<void()>& on_head = {}) {
    // Each request has its own connection. "Connection: close" below makes the server end it after
    // the answer, and that end is what finishes the read loop.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The head must stop after its last header line, "\r\n" included, and without the blank line:
    // the Host and Connection headers and the blank line are added here.
    std::string raw = request_head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    std::string out;
    char buf[4096];
    bool head_seen = false;
    // Reads until the server closes, so a streamed run is returned only when its last event has
    // been sent.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
      // The search covers all that has arrived so far rather than the last read, since the blank
      // line after the head can be split between two reads.
      if (!head_seen && out.find("\r\n\r\n") != std::string::npos) {
        head_seen = true;
        // Runs on the test's own thread, with the body still unread and a streamed run possibly
        // still going.
        if (on_head) on_head();
      }
    }
    ::close(fd);
    return out;
  }

  // One request with the internal token and a JSON body; the raw answer.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& extra = "", const std::function<void()>& on_head = {}) {
    // Header lines in extra must each end in "\r\n", as "Last-Event-ID: 0-0\r\n" does. The length
    // is counted in bytes, as HTTP wants it, so the two characters of "你好" in a body count as six.
    return http(method + " " + path + " HTTP/1.1\r\nX-Kestrum-Internal-Token: tok-123\r\n" + extra +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                body, on_head);
  }

  ChildProcess& child() { return *child_; }

 private:
  fs::path state_dir_;
  std::unique_ptr<ChildProcess> child_;
  int listen_fd_ = -1;
  int lifeline_w_ = -1;
  int port_ = 0;
  // One buffer for each stream, so that an unfinished line of one cannot mix with the other.
  // Neither has a lock: under ErrorDrain its thread is the reader of err_ while the test reads
  // out_.
  Lines out_, err_;
};

// Only a path, nothing is created here. The random name is that of the parent directory, which is
// why the tests clean up with state.parent_path().
fs::path fresh_state() { return fs::temp_directory_path() / ("sidecar-e2e-" + linvo::base::random_hex(8)) / "state"; }

// With exceptions off, text that is not JSON gives a discarded value, for which is_object() and
// is_array() are false.
nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

// Tries to take the sidecar's own lock file. Ask after exit_status(), as a running sidecar still
// holds the lock, and before the state directory is removed.
bool lock_is_free(const fs::path& state) {
  InstanceLock probe(state / "linvo-sidecar.lock");
  return probe.acquire().ok();
}

// One sidecar is followed from its ready line to its exit: the announcement, the health answers,
// the token gate, the written documents, the lock against a second instance and the stop. The
// steps build on each other, as the second sidecar needs the first one still running on the same
// state directory.
TEST(SidecarProcess, ServesUnderSupervisionAndStopsOnTheLifeline) {
  fs::path state = fresh_state();
  Supervised s(state);
  // The ready line has to be the very first on standard output. Having been read here, it no
  // longer counts among the lines that rest_of_stdout() returns at the end.
  auto ready = s.out_line();
  ASSERT_TRUE(ready);
  nlohmann::json r = parse(*ready);
  EXPECT_EQ(r["event"], "linvo_sidecar_ready");
  EXPECT_EQ(r["boot_nonce"], "nonce-e2e");
  EXPECT_EQ(r["driver_version"], "driver 7");
  EXPECT_EQ(r["kestrum_digest"], kDigest);
  // The announcing process is the one that was started, not a child of it.
  EXPECT_EQ(r["pid"], s.child().pid());

  // The route line must likewise come first on standard error; any diagnostic written ahead of it
  // would be parsed in its place.
  auto routes = s.err_line();
  ASSERT_TRUE(routes);
  nlohmann::json rl = parse(*routes);
  EXPECT_EQ(rl["event"], "linvo_gateway_routes_pruned");
  EXPECT_THAT(rl["mounted"].get<std::vector<std::string>>(),
              ::testing::Contains("GET /health"));
  EXPECT_EQ(rl["removed_count"], rl["removed"].size());
  // Neither the channel service nor the scheduled-task service is started: none of their
  // routes is served and no channel store is made.
  for (const auto& route : rl["mounted"].get<std::vector<std::string>>()) {
    EXPECT_THAT(route, Not(HasSubstr("/api/scheduled-tasks")));
    EXPECT_THAT(route, Not(HasSubstr("/api/channel")));
  }
  EXPECT_FALSE(fs::exists(state / "channels"));
  EXPECT_EQ(rl["pid"], s.child().pid());

  const std::string body = R"({"service":"kestrum-linvo-embedded","status":"healthy"})";
  // Health answers everyone with the same body, and the token only decides on the identity
  // headers: none without it, all three with the right one.
  std::string bare = s.http("GET /health HTTP/1.1\r\n");
  EXPECT_THAT(bare, HasSubstr("200 OK"));
  EXPECT_THAT(bare, HasSubstr(body));
  EXPECT_THAT(bare, Not(HasSubstr("X-Linvo-Boot-Nonce")));
  std::string with = s.http("GET /health HTTP/1.1\r\nX-Kestrum-Internal-Token: tok-123\r\n");
  EXPECT_THAT(with, HasSubstr(body));
  EXPECT_THAT(with, HasSubstr("X-Linvo-Boot-Nonce: nonce-e2e"));
  EXPECT_THAT(with, HasSubstr("X-Linvo-Kestrum-Digest: " + kDigest));
  EXPECT_THAT(with, HasSubstr("X-Linvo-Driver-Version: driver 7"));
  // Differs from the right token only in its capitals, so the comparison has to respect case. A
  // wrong token does not turn health into a refusal, it just brings no headers.
  std::string wrong = s.http("GET /health HTTP/1.1\r\nX-Kestrum-Internal-Token: TOK-123\r\n");
  EXPECT_THAT(wrong, HasSubstr(body));
  EXPECT_THAT(wrong, Not(HasSubstr("X-Linvo-Boot-Nonce")));
  // This path belongs to a mounted route, so the 401 comes from the missing right to call it and
  // not from a missing route. The refusal carries no identity header either.
  std::string refused = s.http("GET /api/threads/x/runs/y HTTP/1.1\r\nX-Kestrum-Internal-Token: nope\r\n");
  EXPECT_THAT(refused, HasSubstr("401 Unauthorized"));
  EXPECT_THAT(refused, HasSubstr(R"({"detail":"Linvo internal authentication required"})"));
  EXPECT_THAT(refused, Not(HasSubstr("X-Linvo-")));
  EXPECT_THAT(s.http("GET /docs HTTP/1.1\r\n"), HasSubstr("404 Not Found"));
  // A run start passes the gate on the freshly written surface (the route then refuses the empty body).
  std::string start = s.http("POST /api/threads/x/runs/stream HTTP/1.1\r\nX-Kestrum-Internal-Token: tok-123\r\nContent-Length: 0\r\n");
  EXPECT_THAT(start, Not(HasSubstr("409")));

  // The documents are there, naming their secrets only as variables.
  for (const char* doc : {"config.yaml", "extensions_config.json"}) {
    SCOPED_TRACE(doc);
    // Two of the launch secrets, mcp-secret and conn-secret, contain the word "secret", so one
    // search covers both; tok-123 needs its own.
    auto text = linvo::base::read_file(state / doc);
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, Not(HasSubstr("secret")));
    EXPECT_THAT(*text, Not(HasSubstr("tok-123")));
  }
  EXPECT_TRUE(fs::is_directory(state / "skills" / "public" / "linvo-cat"));

  // A second sidecar on the same state directory fails on the lock before touching anything.
  auto snapshot = [&] {
    // Pairs each path with its time of last change, so a file that is added, removed or rewritten
    // makes the two lists differ. Send nothing to the first sidecar between the snapshots, since
    // its own writes would show up as well.
    std::vector<std::pair<std::string, std::string>> v;
    for (auto& e : fs::recursive_directory_iterator(state)) {
      // Taking an error code keeps a file that vanishes during the walk from throwing.
      std::error_code ec;
      auto t = fs::last_write_time(e.path(), ec);
      v.emplace_back(e.path().string(), std::to_string(t.time_since_epoch().count()));
    }
    return v;
  };
  auto before = snapshot();
  // Only the state directory is shared with the first one, so the lock is what the two can collide
  // on.
  Supervised second(state);
  // Waiting for the exit before reading works because the output is a single line, which fits into
  // the pipe.
  EXPECT_NE(second.exit_status(), 0);
  auto failure = second.rest_of_stderr();
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_EQ(parse(failure[0])["error"], "StateError: linvo-embedded sidecar is already running for " + state.string());
  EXPECT_TRUE(second.rest_of_stdout().empty());
  EXPECT_EQ(before, snapshot());

  // Closing our end is the whole stop request. Standard output then ends after one more line, the
  // acknowledgement, which repeats the nonce of this start.
  s.close_lifeline();
  auto ack = s.rest_of_stdout();
  ASSERT_EQ(ack.size(), 1u);
  nlohmann::json a = parse(ack[0]);
  EXPECT_EQ(a["event"], "linvo_sidecar_shutdown_ack");
  EXPECT_EQ(a["boot_nonce"], "nonce-e2e");
  EXPECT_EQ(s.exit_status(), 0);
  // Completes the check of the run start above: the answer was no 409, and the sidecar logged no
  // refusal by the model policy either.
  for (const auto& line : s.rest_of_stderr()) EXPECT_THAT(line, Not(HasSubstr("linvo_model_policy_run_refused")));
  EXPECT_TRUE(lock_is_free(state));
  fs::remove_all(state.parent_path());
}

// The answer's body after its head (chunk-size lines of a streamed body included).
std::string body_of(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// The seven router modules are loaded whole: the route line names every route of theirs that
// the allowlist removes, and none of them is served. A removed route answers 404, or 405 where
// an allowlisted route of another method has the same shape.
TEST(SidecarProcess, TheModulesAreLoadedWholeAndPrunedToTheAllowlist) {
  fs::path state = fresh_state();
  Supervised s(state);
  ASSERT_TRUE(s.out_line());  // ready
  auto routes = s.err_line();
  ASSERT_TRUE(routes);
  nlohmann::json rl = parse(*routes);
  // ElementsAre checks the order too. The line lists routes sorted by method and then path, so a
  // newly allowed route has to be entered at its sorted place.
  EXPECT_THAT(rl["mounted"].get<std::vector<std::string>>(),
              ::testing::ElementsAre("GET /api/threads/{thread_id}/runs/{run_id}",
                                     "GET /api/threads/{thread_id}/runs/{run_id}/events",
                                     "GET /api/threads/{thread_id}/runs/{run_id}/stream", "GET /health",
                                     "GET /linvo/driver/threads/{thread_id}/checkpoint-history", "POST /api/threads",
                                     "POST /api/threads/{thread_id}/runs/stream",
                                     "POST /api/threads/{thread_id}/runs/{run_id}/cancel"));
  const std::vector<std::string> removed = {
      "DELETE /api/threads/{thread_id}",
      "DELETE /api/threads/{thread_id}/goal",
      "DELETE /api/threads/{thread_id}/runs/{run_id}/feedback",
      "DELETE /api/threads/{thread_id}/runs/{run_id}/feedback/{feedback_id}",
      "GET /api/features",
      "GET /api/models",
      "GET /api/models/{model_name}",
      "GET /api/runs/{run_id}/feedback",
      "GET /api/runs/{run_id}/messages",
      "GET /api/threads/{thread_id}",
      "GET /api/threads/{thread_id}/artifacts/{path:path}",
      "GET /api/threads/{thread_id}/goal",
      "GET /api/threads/{thread_id}/messages",
      "GET /api/threads/{thread_id}/messages/page",
      "GET /api/threads/{thread_id}/runs",
      "GET /api/threads/{thread_id}/runs/{run_id}/feedback",
      "GET /api/threads/{thread_id}/runs/{run_id}/feedback/stats",
      "GET /api/threads/{thread_id}/runs/{run_id}/join",
      "GET /api/threads/{thread_id}/runs/{run_id}/messages",
      "GET /api/threads/{thread_id}/runs/{run_id}/workspace-changes",
      "GET /api/threads/{thread_id}/state",
      "GET /api/threads/{thread_id}/token-usage",
      "PATCH /api/threads/{thread_id}",
      "POST /api/runs/stream",
      "POST /api/runs/wait",
      "POST /api/threads/search",
      "POST /api/threads/{thread_id}/branches",
      "POST /api/threads/{thread_id}/compact",
      "POST /api/threads/{thread_id}/history",
      "POST /api/threads/{thread_id}/runs",
      "POST /api/threads/{thread_id}/runs/regenerate/prepare",
      "POST /api/threads/{thread_id}/runs/wait",
      "POST /api/threads/{thread_id}/runs/{run_id}/feedback",
      "POST /api/threads/{thread_id}/runs/{run_id}/stream",
      "POST /api/threads/{thread_id}/state",
      "PUT /api/threads/{thread_id}/goal",
      "PUT /api/threads/{thread_id}/runs/{run_id}/feedback",
  };
  // Compared as a whole and in order, so a route added to one of the modules without being allowed
  // shows up here as well.
  EXPECT_EQ(rl["removed"].get<std::vector<std::string>>(), removed);
  EXPECT_EQ(rl["removed_count"], removed.size());

  // A real thread, so that an owner check could not be what refuses a removed route.
  ASSERT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "t-pruned"})"), HasSubstr("200 OK"));
  // Both paths match a mounted GET route: the first has the same template as the run's stream, and
  // in the second "wait" fits the place of {run_id} in "GET
  // /api/threads/{thread_id}/runs/{run_id}". The path is therefore known, only the method is not.
  const std::set<std::string> same_shape_as_mounted = {"POST /api/threads/{thread_id}/runs/{run_id}/stream",
                                                       "POST /api/threads/{thread_id}/runs/wait"};
  for (const auto& entry : removed) {
    SCOPED_TRACE(entry);
    // An entry is "METHOD path", cut at its first blank.
    const auto blank = entry.find(' ');
    const std::string method = entry.substr(0, blank);
    std::string path = entry.substr(blank + 1);
    // Fills the placeholders with real segments: "DELETE /api/threads/{thread_id}/goal" is sent to
    // "/api/threads/t-pruned/goal". The value for {path:path} has slashes, as that parameter spans
    // several segments. No value contains a placeholder, so the replacing ends.
    for (auto [param, value] : {std::pair{"{thread_id}", "t-pruned"}, {"{run_id}", "r-1"}, {"{model_name}", "m"},
                                {"{feedback_id}", "f-1"}, {"{path:path}", "mnt/user-data/outputs/a.txt"}}) {
      for (auto at = path.find(param); at != std::string::npos; at = path.find(param))
        path.replace(at, std::string(param).size(), value);
    }
    // Sent with the right token, so that a 401 from the gate cannot stand in for the 404 or 405.
    const std::string answer = s.call(method, path, "{}");
    EXPECT_THAT(answer, HasSubstr(same_shape_as_mounted.count(entry) ? "405 Method Not Allowed" : "404 Not Found"));
  }
}

// One thread is taken through creation, a refused run, a failed run and the reading back of that
// run. Everything after the run uses the id taken from its reply, and relies on the run having
// ended, which http() ensures by reading the stream to its close.
TEST(SidecarProcess, ThreadsAndRunsOverHttp) {
  fs::path state = fresh_state();
  Supervised s(state);
  ASSERT_TRUE(s.out_line());  // ready

  auto created = s.call("POST", "/api/threads", R"({"thread_id": "thread-e2e", "metadata": {"user_id": "x"}})");
  EXPECT_THAT(created, HasSubstr("200 OK"));
  EXPECT_THAT(created, HasSubstr("X-Linvo-Boot-Nonce: nonce-e2e"));
  nlohmann::json thread = parse(body_of(created));
  EXPECT_EQ(thread["thread_id"], "thread-e2e");
  // The user_id sent by the client is not kept: the metadata comes back empty.
  EXPECT_EQ(thread["metadata"], nlohmann::json::object());
  // Creating the same thread again is answered with 200 and not as a conflict.
  EXPECT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "thread-e2e"})"), HasSubstr("200 OK"));

  // Refused before any record exists: the thread takes the next run.
  auto refused = s.call("POST", "/api/threads/thread-e2e/runs/stream", R"({"multitask_strategy": "enqueue"})");
  EXPECT_THAT(refused, HasSubstr("501 Not Implemented"));
  EXPECT_THAT(s.call("POST", "/api/threads/other/runs/stream", "{}"), HasSubstr(R"({"detail":"Thread other not found"})"));

  // Without the desktop's run identity the agent refuses inside the run: an error event, then the end.
  auto run = s.call("POST", "/api/threads/thread-e2e/runs/stream", R"({"input": {"messages": [{"role": "user", "content": "你好"}]}})");
  EXPECT_THAT(run, HasSubstr("200 OK"));
  EXPECT_THAT(run, HasSubstr("Content-Type: text/event-stream; charset=utf-8"));
  // The id is made by the sidecar and is first seen in this header: it starts after the prefix and
  // runs to the end of the header line.
  const auto loc_at = run.find("Content-Location: /api/threads/thread-e2e/runs/");
  ASSERT_NE(loc_at, std::string::npos);
  const auto id_at = loc_at + std::string("Content-Location: /api/threads/thread-e2e/runs/").size();
  const std::string run_id = run.substr(id_at, run.find("\r\n", id_at) - id_at);
  EXPECT_THAT(run, HasSubstr("event: metadata\ndata: {\"run_id\": \"" + run_id + "\", \"thread_id\": \"thread-e2e\"}\nid: "));
  EXPECT_THAT(run, HasSubstr("event: error\n"));
  EXPECT_THAT(run, HasSubstr("event: end\ndata: null\n\n"));

  // The error seen in the stream is also the stored status, which the cancel below quotes.
  nlohmann::json status = parse(body_of(s.call("GET", "/api/threads/thread-e2e/runs/" + run_id)));
  EXPECT_EQ(status["status"], "error");
  // 2000 is the largest limit accepted; one more gives a 422 instead of being cut down.
  auto events = parse(body_of(s.call("GET", "/api/threads/thread-e2e/runs/" + run_id + "/events?limit=2000")));
  ASSERT_TRUE(events.is_array());
  EXPECT_THAT(s.call("GET", "/api/threads/thread-e2e/runs/" + run_id + "/events?limit=2001"), HasSubstr("422"));
  // A finished run cannot be interrupted any more, and the answer names the status it ended with.
  auto cancel = s.call("POST", "/api/threads/thread-e2e/runs/" + run_id + "/cancel?wait=false&action=interrupt");
  EXPECT_THAT(cancel, HasSubstr("409 Conflict"));
  EXPECT_THAT(cancel, HasSubstr("is not cancellable (status: error)"));
  // Joining after the end still works: the stream is answered up to its end event and then closed,
  // or this read would not return.
  auto rejoin = s.call("GET", "/api/threads/thread-e2e/runs/" + run_id + "/stream", "", "Last-Event-ID: 0-0\r\n");
  EXPECT_THAT(rejoin, HasSubstr("200 OK"));
  EXPECT_THAT(rejoin, HasSubstr("event: end\ndata: null\n\n"));
  // Even the failed run has left at least one checkpoint behind.
  auto history = parse(body_of(s.call("GET", "/linvo/driver/threads/thread-e2e/checkpoint-history")));
  ASSERT_TRUE(history.is_array());
  EXPECT_FALSE(history.empty());

  s.close_lifeline();
  auto ack = s.rest_of_stdout();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(parse(ack[0])["event"], "linvo_sidecar_shutdown_ack");
  EXPECT_EQ(s.exit_status(), 0);
  fs::remove_all(state.parent_path());
}

// ---- a turn as the desktop program starts it -----------------------------------------------------

const std::vector<std::string> kDomainTools = {"dataset_ingest", "dataset_profile", "dataset_sample", "candidates_mine",
                                               "draft_create",   "draft_snapshot",  "draft_validate", "draft_propose_patch"};

// The desktop program's MCP endpoint as a run's start meets it: it lists the eight domain tools,
// and it refuses a run's token until the run is bound, which the desktop program does once it has
// read the head of the run's reply.
class DesktopMcp {
 public:
  // The handler refers back to this object, and it reads bound_ while the test sets it, hence the
  // atomics.
  DesktopMcp() : server_([this](const kestrum::net::testing::CapturedRequest& r) { return answer(r); }) {}
  std::string url() const { return server_.url("/mcp"); }
  // Meant to be passed on as the on_head callback of a run's start. From then on, requests that
  // carry the execution token are answered like the others.
  void bind_run() { bound_ = true; }
  int refusals() const { return refusals_; }

 private:
  // Takes the cases in a fixed order: the end of a session, messages without an id, the token of
  // an unbound run, then the methods. Requests without the execution token pass the third step
  // even before the binding, so tools can be listed before any run exists.
  kestrum::net::testing::ScriptedReply answer(const kestrum::net::testing::CapturedRequest& r) {
    using kestrum::net::testing::http_reply;
    // Handled before the parsing, as an MCP client ends its session with a DELETE that has no
    // message in it.
    if (r.method == "DELETE") return http_reply(204, "text/plain", "");
    const auto msg = nlohmann::json::parse(r.body, nullptr, false);
    const std::string method = msg.is_object() ? msg.value("method", "") : "";
    // JSON-RPC notifications have no id and get no result, only a 202. This has to come before the
    // replies below, which all read msg["id"].
    if (!msg.contains("id")) return http_reply(202, "text/plain", "");
    // Repeats the request's id, by which a JSON-RPC client matches an answer to its call.
    auto reply = [&](nlohmann::json result, std::vector<std::pair<std::string, std::string>> extra = {}) {
      return http_reply(200, "application/json",
                        nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", std::move(result)}}.dump(), extra);
    };
    // The refusal is a JSON-RPC error inside a 200, not an HTTP error. Each one is counted, so the
    // test can tell that no call of the run came before its binding.
    if (!r.header("x-linvo-execution-token").empty() && !bound_) {
      ++refusals_;
      return http_reply(200, "application/json",
                        nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]},
                                       {"error", {{"code", -32602},
                                                  {"message", "CALLER_SCOPE_DENIED: INTAKE_TOKEN_INACTIVE: execution state=QUEUED"}}}}
                            .dump());
    }
    // The session id goes out as a header beside the result, which is where MCP over HTTP puts it.
    if (method == "initialize")
      return reply({{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", nlohmann::json::object()}}},
                    {"serverInfo", {{"name", "linvo-cat"}, {"version", "1"}}}},
                   {{"mcp-session-id", "session-1"}});
    if (method == "tools/list") {
      nlohmann::json tools = nlohmann::json::array();
      for (const auto& n : kDomainTools)
        tools.push_back({{"name", n}, {"description", n}, {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}});
      return reply({{"tools", tools}});
    }
    // Any other method gets an empty result, so a client that sends more than these two is not
    // turned away.
    return reply(nlohmann::json::object());
  }

  std::atomic<bool> bound_{false};
  std::atomic<int> refusals_{0};
  // Declared last: the flags exist before the server can call answer(), and the server is
  // destroyed before they are.
  kestrum::net::testing::FakeHttpServer server_;
};

// The model connector: it keeps the requests and answers each with one streamed sentence.
class ModelConnector {
 public:
  ModelConnector() : server_([this](const kestrum::net::testing::CapturedRequest& r) { return answer(r); }) {}
  std::string url() const { return server_.url("/v1"); }
  // Hands out a copy made under the lock, since the server may add another request while the test
  // is reading.
  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  kestrum::net::testing::ScriptedReply answer(const kestrum::net::testing::CapturedRequest& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    // One server-sent event: "data: ", the JSON and an empty line. The finish reason is null for
    // as long as more is to come.
    auto chunk = [](nlohmann::json delta, nlohmann::json finish) {
      return "data: " +
             nlohmann::json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"model", "m"},
                            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}}
                 .dump() +
             "\n\n";
    };
    // The sentence comes first with a null finish reason, then an empty delta with "stop", then
    // the [DONE] mark that ends a chat completion stream.
    return kestrum::net::testing::streamed_reply(
        200, "text/event-stream",
        {chunk({{"role", "assistant"}, {"content", "好的。"}}, nullptr), chunk(nlohmann::json::object(), "stop"), "data: [DONE]\n\n"});
  }

  // Mutable so that requests(), which is const, can take the lock.
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;
  // Last for the same reason as in DesktopMcp: the mutex and the list must outlive the handler
  // that uses them.
  kestrum::net::testing::FakeHttpServer server_;
};

TEST(SidecarProcess, TheFirstModelRequestOfAStartedTurnOffersTheDesktopToolsAndTheirHints) {
  DesktopMcp mcp;
  ModelConnector model;
  fs::path state = fresh_state();
  // Both endpoints are running before the sidecar is started, because their addresses go into its
  // environment. Being declared earlier, they are also destroyed after it.
  Supervised s(state, {{"LINVO_MCP_URL", mcp.url()}, {"LINVO_MODEL_CONNECTOR_URL", model.url()}});
  ASSERT_TRUE(s.out_line());  // ready
  ASSERT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "thread-turn"})"), HasSubstr("200 OK"));

  // The context holds the run's identity, without which the agent refuses the turn. The intake
  // token in it belongs to this run and is separate from the internal token that call() puts in
  // the header.
  const nlohmann::json body = {
      {"input", {{"messages", {{{"role", "user"}, {"content", "把附件里的术语整理成草稿"}}}}}},
      {"stream_mode", {"values", "messages"}},
      {"on_disconnect", "continue"},
      {"config",
       {{"context",
         {{"agent_name", "linvo"},
          {"linvo_execution_id", "exec-1"},
          {"linvo_run_attempt_id", "attempt-1"},
          {"linvo_intake_token", "0123456789abcdef0123456789abcdef"},
          {"linvo_execution_objective", "把附件里的术语整理成草稿"},
          {"linvo_execution_progress", {{"artifacts", nlohmann::json::array()}, {"drafts", nlohmann::json::array()}}}}}}}};
  // The run is bound as soon as the head has arrived, while the agent is still working. Binding
  // after call() returned would be too late, since the whole turn is over by then.
  const std::string run =
      s.call("POST", "/api/threads/thread-turn/runs/stream", body.dump(), "", [&] { mcp.bind_run(); });
  ASSERT_THAT(run, HasSubstr("200 OK"));
  EXPECT_THAT(run, HasSubstr("event: end\n"));

  const auto requests = model.requests();
  ASSERT_FALSE(requests.empty());
  const nlohmann::json& first = requests.front();
  // Keeps the tools whose name starts with "linvo-cat_", the server's name put before each MCP
  // tool: dataset_ingest is offered as "linvo-cat_dataset_ingest". Other tools in the request are
  // passed over.
  std::vector<std::string> offered;
  for (const auto& t : first.value("tools", nlohmann::json::array()))
    if (t.contains("function") && t["function"].value("name", "").rfind("linvo-cat_", 0) == 0)
      offered.push_back(t["function"]["name"].get<std::string>());
  std::vector<std::string> expected;
  for (const auto& n : kDomainTools) expected.push_back("linvo-cat_" + n);
  // Exactly the eight tools, none missing or doubled, in whatever order the request lists them.
  EXPECT_THAT(offered, ::testing::UnorderedElementsAreArray(expected));
  // No request with the run's token reached the endpoint before the binding.
  EXPECT_EQ(mcp.refusals(), 0);
  // Tool search stays off here and the run policy keeps the custom-agent tools away from the
  // named persona.
  std::set<std::string> every_tool;
  for (const auto& t : first.value("tools", nlohmann::json::array()))
    if (t.contains("function")) every_tool.insert(t["function"].value("name", ""));
  for (const char* absent : {"tool_search", "update_agent", "setup_agent"}) EXPECT_FALSE(every_tool.count(absent)) << absent;
  // Checked before the first message is indexed below.
  ASSERT_TRUE(first.contains("messages") && !first["messages"].empty());
  const std::string system = first["messages"][0].value("content", "");
  EXPECT_EQ(first["messages"][0].value("role", ""), "system");
  EXPECT_THAT(system, HasSubstr("<mcp_routing_hints>"));
  EXPECT_THAT(system, ::testing::Not(HasSubstr("<available-deferred-tools>")));
  // Each offered tool needs its own hint, under the prefixed name that the model sees.
  for (const auto& n : expected) EXPECT_THAT(system, HasSubstr("prefer the `" + n + "` tool."));

  // Has to come before the reading of standard error, which otherwise goes on for as long as the
  // sidecar lives.
  s.close_lifeline();
  // The MCP discovery's lines are among the sidecar's own diagnostics.
  const auto diagnostics = s.rest_of_stderr();
  // The number in the text is the size of kDomainTools, so the two have to change together.
  EXPECT_TRUE(std::any_of(diagnostics.begin(), diagnostics.end(), [](const std::string& l) {
    return l.find("MCP tools initialized: 8 tool(s) loaded") != std::string::npos;
  })) << ::testing::PrintToString(diagnostics);
  (void)s.rest_of_stdout();
  EXPECT_EQ(s.exit_status(), 0);
  fs::remove_all(state.parent_path());
}

// The lifeline stays open until the destructor, so the signal alone causes this stop. It ends like
// the other one: an acknowledgement, status 0 rather than a death by signal, and a released lock.
TEST(SidecarProcess, SigtermGivesOneAcknowledgement) {
  fs::path state = fresh_state();
  Supervised s(state);
  ASSERT_TRUE(s.out_line());  // ready
  ::kill(s.child().pid(), SIGTERM);
  auto rest = s.rest_of_stdout();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(parse(rest[0])["event"], "linvo_sidecar_shutdown_ack");
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(lock_is_free(state));
  fs::remove_all(state.parent_path());
}

// One bad variable in an otherwise complete launch. The refusal comes before the ready line and
// before the lock file is made, so a failed start leaves nothing there for the next one to trip
// over.
TEST(SidecarProcess, ARefusedEnvironmentGivesOneFailureLineAndNoLock) {
  fs::path state = fresh_state();
  Supervised s(state, {{"GATEWAY_HOST", "0.0.0.0"}});
  EXPECT_NE(s.exit_status(), 0);
  EXPECT_TRUE(s.rest_of_stdout().empty());
  auto err = s.rest_of_stderr();
  ASSERT_EQ(err.size(), 1u);
  // Compared as raw text, so the order of the keys and the blanks between them count as well.
  EXPECT_EQ(err[0], R"({"error": "InvalidValueError: GATEWAY_HOST must be exactly 127.0.0.1", "event": "linvo_sidecar_failed"})");
  EXPECT_FALSE(fs::exists(state / "linvo-sidecar.lock"));
  fs::remove_all(state.parent_path());
}


namespace {

// One streamed chat completion: a text, or one tool call.
std::vector<std::string> completion_chunks(const nlohmann::json& delta, const char* finish) {
  auto chunk = [](const nlohmann::json& d, const nlohmann::json& f) {
    return "data: " + nlohmann::json{{"id", "c1"}, {"model", "m"}, {"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", f}}}}}.dump() + "\n\n";
  };
  // The whole delta goes into the first event and the finish reason into the second, so a tool
  // call arrives in one piece.
  return {chunk(delta, nullptr), chunk(nlohmann::json::object(), finish), "data: [DONE]\n\n"};
}

// Decides from the request alone and keeps no state between calls. For a "describe please" turn
// the last message is first the user's, which gives the tool call; on the next request it is the
// tool's result, which gives "done". Without the look at the last role the model would ask for the
// tool again after each result.
kestrum::net::testing::ScriptedReply model_reply(const nlohmann::json& request) {
  const auto& msgs = request.value("messages", nlohmann::json::array());
  nlohmann::json delta = {{"role", "assistant"}, {"content", "done"}};
  const char* finish = "stop";
  bool asks = false;
  // The content may be a string or a list of parts; searching its dumped text covers both. Any
  // user message counts, not just the newest one.
  for (const auto& m : msgs)
    if (m.value("role", "") == "user" && m.value("content", nlohmann::json("")).dump().find("describe please") != std::string::npos)
      asks = true;
  if (asks && !msgs.empty() && msgs.back().value("role", "") != "tool") {
    delta = {{"role", "assistant"},
             {"content", ""},
             {"tool_calls",
              {{{"index", 0}, {"id", "call-d1"}, {"type", "function"},
                {"function", {{"name", "describe_skill"}, {"arguments", R"({"name": "select: linvo-cat"})"}}}}}}};
    finish = "tool_calls";
  }
  // A caller that did not ask for a stream gets one complete message in place of deltas.
  if (!request.value("stream", false)) {
    nlohmann::json message = delta;
    // The "index" is there to put streamed pieces of tool calls together and has no place in a
    // complete message.
    if (message.contains("tool_calls"))
      for (auto& c : message["tool_calls"]) c.erase("index");
    return kestrum::net::testing::http_reply(
        200, "application/json",
        nlohmann::json{{"id", "c1"}, {"model", "m"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}}.dump());
  }
  return kestrum::net::testing::streamed_reply(200, "text/event-stream", completion_chunks(delta, finish));
}

// The least a run needs to get past the identity check. The execution id is new for each call, so
// two turns in one test are not taken for the same execution; the text serves as both message and
// objective.
std::string turn_body(const std::string& text) {
  nlohmann::json body = {{"input", {{"messages", {{{"role", "user"}, {"content", text}}}}}},
                         {"stream_mode", {"values"}},
                         {"config",
                          {{"context",
                            {{"agent_name", "linvo"},
                             {"linvo_execution_id", "exec-" + linvo::base::random_hex(4)},
                             {"linvo_run_attempt_id", "attempt-1"},
                             {"linvo_intake_token", "intake-1"},
                             {"linvo_execution_objective", text},
                             {"linvo_execution_progress", nlohmann::json::object()}}}}}};
  return body.dump();
}

// The requests of the model calls that carried the agent's tools (the agent's own turns).
std::vector<nlohmann::json> agent_requests(const std::vector<kestrum::net::testing::CapturedRequest>& all) {
  // Calls made without tools are left out, as are bodies that are not JSON objects. The order of
  // arrival is kept, so the tests can take [0] as the first step of a turn and [1] as the one
  // after the tool's result.
  std::vector<nlohmann::json> out;
  for (const auto& r : all) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("tools")) out.push_back(j);
  }
  return out;
}

std::string system_text(const nlohmann::json& request) {
  // The first system message counts. Content made of parts is returned as its JSON text, and a
  // request without a system message gives an empty string.
  for (const auto& m : request["messages"])
    if (m.value("role", "") == "system") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  return {};
}

// The program logs every step: its standard error is drained so that it never blocks on a full
// pipe. The drain ends with the program, which closing the lifeline stops.
class ErrorDrain {
 public:
  // From here on the thread is the reader of standard error, so a test must not call err_line() or
  // rest_of_stderr() while a drain exists; text() gives what has been read.
  explicit ErrorDrain(Supervised& s) : s_(s), thread_([this] {
    while (!stop_)
      if (auto line = s_.err_line()) {
        // The lock is taken only after the line has arrived, so text() does not have to wait for a
        // quiet program.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(*line);
      } else {
        break;
      }
  }) {}
  // The flag is looked at only between two lines, so closing the lifeline is what frees a waiting
  // read: the program ends and its stream with it. The join comes last, and as the drain is
  // declared after the Supervised, that object is still alive during it.
  ~ErrorDrain() {
    stop_ = true;
    s_.close_lifeline();
    thread_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  Supervised& s_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  // Declared last, so the mutex, the list and the flag are ready before the thread starts to use
  // them.
  std::thread thread_;
};

}  // namespace

// Two turns on two threads against one model. The first makes the model call describe_skill and
// looks at what comes back; the second names the skill with a slash and looks at what is sent
// along. The fake server keeps the requests of both in a single list.
TEST(SidecarProcess, BuiltInSkillsReachTheModelThroughTheIndexDescribeSkillAndSlashActivation) {
  kestrum::net::testing::FakeHttpServer model([](const kestrum::net::testing::CapturedRequest& r) {
    return model_reply(nlohmann::json::parse(r.body, nullptr, false));
  });
  fs::path state = fresh_state();
  Supervised s(state, {{"LINVO_MODEL_CONNECTOR_URL", model.url("/v1")}});
  ASSERT_TRUE(s.out_line());  // ready
  // Started after the ready line and before the first run, whose logging could otherwise fill the
  // pipe.
  ErrorDrain drain(s);
  const auto log_text = [&] { return drain.text(); };

  ASSERT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "skills-plain"})"), HasSubstr("200 OK"));
  auto plain = s.call("POST", "/api/threads/skills-plain/runs/stream", turn_body("describe please"));
  EXPECT_THAT(plain, HasSubstr("event: end\n"));
  auto first = agent_requests(model.requests());
  // The second request is the one with the tool's result, so both must exist before they are
  // indexed. On failure the reply and the log are printed.
  ASSERT_GE(first.size(), 2u) << plain << log_text();
  // The companion skill is installed but switched off in the extensions document.
  EXPECT_THAT(system_text(first[0]), HasSubstr("<skill_index>\nlinvo-cat\n</skill_index>"));
  std::vector<std::string> tool_names;
  for (const auto& t : first[0]["tools"]) tool_names.push_back(t["function"]["name"]);
  EXPECT_THAT(tool_names, ::testing::Contains("describe_skill"));
  nlohmann::json answered;
  // Keeps the last tool message, the answer to the describe_skill call in the request before.
  for (const auto& m : first[1]["messages"])
    if (m.value("role", "") == "tool") answered = m;
  ASSERT_TRUE(answered.is_object());
  EXPECT_EQ(answered["content"],
            "## Skill: linvo-cat\n"
            "- Description: Work with the translator's CAT assets (terms, client changes, rules, drafts) through the "
            "linvo-cat tools of the desktop workbench. [built-in]\n"
            "- Allowed tools: (all)\n"
            "- Location: /mnt/skills/public/linvo-cat/SKILL.md");
  // The index is byte-identical from one model call to the next.
  EXPECT_EQ(system_text(first[0]), system_text(first[1]));

  ASSERT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "skills-slash"})"), HasSubstr("200 OK"));
  // The list goes on growing, so the number of requests so far is the index of the first one of
  // the next turn: after two requests, the slash turn begins at [2].
  const std::size_t before = first.size();
  // This text lacks "describe please", so the model answers at once, and whatever it was told
  // about the skill came from the slash alone.
  auto slash = s.call("POST", "/api/threads/skills-slash/runs/stream", turn_body("/linvo-cat\n挖术语"));
  EXPECT_THAT(slash, HasSubstr("event: end\n"));
  EXPECT_THAT(slash, Not(HasSubstr("is not installed")));
  auto all = agent_requests(model.requests());
  ASSERT_GT(all.size(), before) << slash << log_text();
  const std::string sent = all[before]["messages"].dump();
  // The request has both the mark of the activation and the heading of the skill's text, so the
  // content itself reached the model and not just the name.
  EXPECT_THAT(sent, HasSubstr("slash_skill_activation"));
  EXPECT_THAT(sent, HasSubstr("# Linvo CAT assets"));

  // Only standard output is read to its end here, as standard error belongs to the drain.
  s.close_lifeline();
  (void)s.rest_of_stdout();
  EXPECT_EQ(s.exit_status(), 0);
  fs::remove_all(state.parent_path());
}

// The model asks for a review of a package on disk, and the test reads the tool's answer from the
// following request. The package must exist before the turn starts and stay until it is over,
// since the tool gets its path and not its content.
TEST(SidecarProcess, TheLeadAgentReviewsAStagedSkillPackage) {
  const fs::path pkg = fs::path("/tmp") / ("review-pkg-" + linvo::base::random_hex(8));
  fs::create_directories(pkg / "scripts");
  {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the sidecar starts.
    std::ofstream(pkg / "SKILL.md") << "---\nname: demo\ndescription: Demo skill.\n---\nRun [the tool](scripts/run.py).\n";
    // The call to a shell in this script is what the python-shell-exec finding and the "blocked"
    // verdict below rest on.
    std::ofstream(pkg / "scripts/run.py") << "import os\nos.system('ls')\n";
  }
  kestrum::net::testing::FakeHttpServer model([&](const kestrum::net::testing::CapturedRequest& r) {
    const auto request = nlohmann::json::parse(r.body, nullptr, false);
    const auto& msgs = request.value("messages", nlohmann::json::array());
    nlohmann::json delta = {{"role", "assistant"}, {"content", "done"}};
    const char* finish = "stop";
    // Asks for the tool only while the user's message is the last one. Once the tool's result
    // follows it, the answer is "done" and the turn ends; requests without tools get "done" as
    // well.
    if (request.contains("tools") && !msgs.empty() && msgs.back().value("role", "") == "user") {
      // Dumped to text because a tool call carries its arguments as a string of JSON, not as an
      // object.
      const std::string args = nlohmann::json{{"target", pkg.string()}, {"include_content", "facts-only"}}.dump();
      delta = {{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                {{{"index", 0}, {"id", "call-r1"}, {"type", "function"},
                  {"function", {{"name", "review_skill_package"}, {"arguments", args}}}}}}};
      finish = "tool_calls";
    }
    return kestrum::net::testing::streamed_reply(200, "text/event-stream", completion_chunks(delta, finish));
  });
  fs::path state = fresh_state();
  Supervised s(state, {{"LINVO_MODEL_CONNECTOR_URL", model.url("/v1")}});
  ASSERT_TRUE(s.out_line());  // ready
  ErrorDrain drain(s);

  ASSERT_THAT(s.call("POST", "/api/threads", R"({"thread_id": "review-1"})"), HasSubstr("200 OK"));
  auto run = s.call("POST", "/api/threads/review-1/runs/stream", turn_body("review the staged skill"));
  EXPECT_THAT(run, HasSubstr("event: end\n"));
  auto calls = agent_requests(model.requests());
  // One request that led to the call and one that brings its result back, both indexed below.
  ASSERT_GE(calls.size(), 2u) << run;
  std::vector<std::string> tool_names;
  for (const auto& t : calls[0]["tools"]) tool_names.push_back(t["function"]["name"]);
  EXPECT_THAT(tool_names, ::testing::Contains("review_skill_package"));
  nlohmann::json answered;
  for (const auto& m : calls[1]["messages"])
    if (m.value("role", "") == "tool") answered = m;
  ASSERT_TRUE(answered.is_object()) << calls[1].dump();
  // The message's content is again JSON in a string, so it is parsed a second time.
  const auto payload = nlohmann::json::parse(answered["content"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(payload.is_object()) << answered.dump();
  // The answer itself marks the package's content as data under review, beside the report and the
  // facts.
  EXPECT_EQ(payload["untrusted_review_data"], true);
  EXPECT_EQ(payload["static_report"]["schema_version"], "kestrum.skill-review.report.v1");
  EXPECT_EQ(payload["static_report"]["readiness"], "blocked");
  EXPECT_EQ(payload["facts"]["findings"][0]["rule_id"], "python-shell-exec");
  EXPECT_FALSE(payload.contains("markdown"));  // the renderings travel beside the message, not to the model

  s.close_lifeline();
  (void)s.rest_of_stdout();
  EXPECT_EQ(s.exit_status(), 0);
  fs::remove_all(state.parent_path());
  // The package lies outside the state directory, so removing that one does not cover it.
  fs::remove_all(pkg);
}

}  // namespace
}  // namespace linvo_kestrum
