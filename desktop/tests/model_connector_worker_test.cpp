// The connector worker as a real process (the program `app` with its flag): the configuration
// line, the ready line, the lifeline on standard input, the exit codes; and the desktop side's
// launch, control task and stop; and an OpenAI-compatible client library talking to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "desktop/src/agent/model_connector/launch.hpp"
#include "desktop/src/agent/model_connector/protocol.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/model_connector_test_util.hpp"
#include "desktop/tests/test_support.hpp"
#include "platform/child_process.hpp"
#include "platform/tests/proc_status.hpp"

namespace linvo::app::testing {
namespace {

namespace mc = agent::model_connector;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The worker started by hand, its standard error captured.
struct WorkerProcess {
  // Null when the program could not be spawned. send, first_line and finish use it unchecked, so a
  // test asserts it right after construction.
  std::unique_ptr<platform::ChildProcess> child;
  // Both only grow: first_line leaves what it read in `out`, so after finish it holds the whole of
  // standard output, ready line included.
  std::string out, err;

  // A constructor cannot return a failure, so a failed spawn is recorded with EXPECT and shows as
  // an empty child. Only standard error has to be asked for as a pipe; input and output are used
  // with the options' defaults.
  WorkerProcess() {
    platform::ChildOptions o;
    o.err = platform::StdStream::pipe;
    auto c = platform::ChildProcess::spawn(app_binary(), {"--linvo-model-connector-worker"}, o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    if (c.ok()) child = std::move(c.value());
  }
  void send(const std::string& bytes) {
    auto w = child->write_stdin(bytes, platform::deadline_after(10));
    EXPECT_EQ(w.status, platform::IoStatus::ok) << w.error;
  }
  // The first line of standard output, or "" at its end.
  std::string first_line() {
    // The buffer is searched before each read, so a line that arrived together with an earlier one
    // is found without blocking. The line is not removed: a second call returns the same one.
    for (;;) {
      if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
      char buf[4096];
      auto r = child->read_stdout(buf, sizeof buf, platform::deadline_after(30));
      // A read that runs into its deadline also ends here, so "" means no complete line came, for
      // whatever reason.
      if (r.status != platform::IoStatus::ok) return "";
      out.append(buf, r.bytes);
    }
  }
  // Closes standard input, drains both outputs, and returns the exit code.
  int finish() {
    // This must come before the reads: the worker serves until its input ends, and draining first
    // would only wait for the deadline.
    child->close_stdin();
    char buf[4096];
    for (;;) {
      auto r = child->read_stdout(buf, sizeof buf, platform::deadline_after(30));
      if (r.status != platform::IoStatus::ok) break;
      out.append(buf, r.bytes);
    }
    for (;;) {
      auto r = child->read_stderr(buf, sizeof buf, platform::deadline_after(30));
      if (r.status != platform::IoStatus::ok) break;
      err.append(buf, r.bytes);
    }
    // Both outputs have been drained by now, so the worker cannot be stuck on a full pipe while it
    // is waited for.
    EXPECT_TRUE(child->wait(platform::deadline_after(30)));
    auto st = child->wait_status();
    // A worker ended by a signal, or one without a status, gives -1, which matches neither the 0
    // nor the 70 the tests expect.
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
};

// The access generation is fixed at 1, so a control line needs a higher one to replace `token`.
// The line feed completes the configuration while standard input stays open; without it the worker
// would have to see the end of input first.
std::string config_line(const std::string& cloud, const std::filesystem::path& db, const std::string& token = "cloud-a",
                        const std::string& loop = kLoopbackToken) {
  return mc::encode_worker_config({cloud, token, 1, db.string(), loop}) + "\n";
}

TEST(ModelConnectorWorker, ServesUntilStandardInputEnds) {
  ASSERT_TRUE(std::filesystem::exists(app_binary())) << app_binary();
  TempDir dir("connector-worker");
  const auto db = dir.path() / "fresh" / "agent.sqlite";
  // Only the folder is made here. The database file is left to the worker, which is what the
  // existence check further down relies on.
  std::filesystem::create_directories(db.parent_path());
  WorkerProcess w;
  ASSERT_TRUE(w.child);
  // The configuration without its line feed, then the end of input: parsed as it is, and the
  // worker shuts down right after its ready line.
  w.send(mc::encode_worker_config({"http://127.0.0.1:9/", "cloud-a", 0, db.string(), kLoopbackToken}));
  EXPECT_EQ(w.finish(), 0) << w.err;
  auto nl = w.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << w.out;
  auto ready = mc::read_worker_ready(w.out.substr(0, nl));
  ASSERT_OK(ready);
  EXPECT_EQ(ready->event, "linvo_model_connector_ready");
  // The pid in the ready line has to be that of the spawned process itself, the same identity the
  // desktop side checks at launch.
  EXPECT_EQ(static_cast<pid_t>(ready->pid), w.child->pid());
  // Only the host is compared, because the port differs from run to run.
  EXPECT_THAT(ready->address, StartsWith("127.0.0.1:"));
  EXPECT_EQ(w.out.size(), nl + 1);  // nothing else on standard output
  EXPECT_TRUE(std::filesystem::exists(db));  // created and migrated before it listened
  EXPECT_EQ(w.err, "");
}

TEST(ModelConnectorWorker, StartUpFailuresExitWith70) {
  TempDir dir("connector-worker-bad");
  const auto db = dir.path() / "agent.sqlite";
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // `error` is matched as a prefix after MODEL_CONNECTOR_WORKER_FAILED:, so a trailing colon
  // leaves the detail open. The database case passes a folder as the file and has an empty
  // `error`: there only the common prefix is checked.
  const std::vector<Case> cases = {
      {"no input", "", "CONFIG_INVALID:EOF while parsing a value"},
      {"not json", "hello\n", "CONFIG_INVALID:"},
      {"missing member", R"({"cloud_base_url":"http://127.0.0.1:9"})" "\n", "CONFIG_INVALID:missing field"},
      {"not utf-8", "\xff\n", "CONFIG_READ_FAILED:"},
      {"path after the host", config_line("http://127.0.0.1:9/v1", db), "MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN"},
      {"not loopback", config_line("http://example.com", db), "MODEL_CONNECTOR_SERVER_URL_INVALID:"},
      {"empty token", config_line("http://127.0.0.1:9", db, ""), "CONFIG_CREDENTIAL_EMPTY"},
      {"empty loopback token", config_line("http://127.0.0.1:9", db, "t", ""), "CONFIG_CREDENTIAL_EMPTY"},
      {"database cannot be opened", config_line("http://127.0.0.1:9", dir.path()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess w;
    ASSERT_TRUE(w.child);
    // With no input the worker is sent nothing at all, and finish then closes its standard input:
    // it sees the end of input before any configuration.
    if (!c.input.empty()) w.send(c.input);
    EXPECT_EQ(w.finish(), 70);
    // Standard output carries the ready line and nothing else, so a worker that fails before it is
    // ready must leave it empty.
    EXPECT_EQ(w.out, "");
    EXPECT_THAT(w.err, StartsWith("MODEL_CONNECTOR_WORKER_FAILED:" + c.error));
    // Exactly one line feed: the failure is a single line even where the underlying error has
    // details of its own.
    EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
  }
}

TEST(ModelConnectorWorker, ControlLinesAreAppliedAndStreamsFinishBeforeExit) {
  LedgerEnv ledger;
  auto t = ledger.running_turn();
  FakeChatCloud cloud;
  auto held = ChatReply::stream("slow stream here");
  held.gate = std::make_shared<ChatGate>();
  // The reply is held after its first piece, so the stream has already begun when standard input
  // is closed. The next test uses 0 to hold a reply from its very start.
  held.hold_before = 1;
  // The gate and the joined pieces are taken before `held` is moved into the script; afterwards
  // the test could neither open the gate nor know the expected body.
  auto gate = held.gate;
  std::string streamed;
  for (const auto& p : held.pieces) streamed += p;
  // Replies are handed out in the order of the requests: the plain completion answers the first
  // call, the held stream the second.
  cloud.script({ChatReply::completion("first"), std::move(held)});
  WorkerProcess w;
  ASSERT_TRUE(w.child);
  // A control line right behind the configuration, in the same write.
  w.send(config_line(cloud.base_url(), ledger.db.path) + mc::encode_worker_control({"cloud-b", 5}) + "\n" +
         "not json\n" + mc::encode_worker_control({"", 9}) + "\n" + mc::encode_worker_control({"cloud-old", 4}) +
         "\n");
  auto ready = mc::read_worker_ready(w.first_line());
  ASSERT_OK(ready);
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->address.substr(ready->address.find(':') + 1)));
  auto first = raw_request(port, "POST", "/v1/chat/completions", bound_headers(t), chat_body("one"));
  EXPECT_EQ(first.status, 200);
  ASSERT_EQ(cloud.request_count(), 1u);
  // Generation 5 replaced the configured cloud-a of generation 1. The line that is not JSON, the
  // empty token at generation 9 and the older generation 4 all came later and changed nothing, nor
  // did they stop the worker.
  EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer cloud-b");

  // A stream in progress when the lifeline ends runs to its end before the worker exits.
  RawReply second;
  // raw_request returns only with the complete reply, which the closed gate holds back, so the
  // call needs a thread of its own.
  std::thread agent([&] { second = raw_request(port, "POST", "/v1/chat/completions", bound_headers(t),
                                               chat_body("two", true)); });
  // Waits at most 2000 x 5 ms = 10 s for the second request to reach the cloud. Closing the input
  // earlier would test a shutdown before the call, not during it.
  for (int i = 0; i < 2000 && cloud.request_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The input ends while the gate is still closed, so the stream is certainly unfinished at that
  // moment. Opening the gate first would let it complete before the shutdown begins.
  w.child->close_stdin();
  gate->open();
  // The join also makes `second` readable here, since the thread writes it without a lock.
  agent.join();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, streamed);
  EXPECT_EQ(w.finish(), 0) << w.err;
  // Counted after the worker has exited, so no settlement can still be on its way: the streamed
  // call is settled as well as the plain one.
  EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM logical_model_call WHERE state = 'SETTLED'"), 2);
}

// The parent of the worker is killed while a call waits on a cloud that never answers: the
// worker ends with it instead of holding the call for as long as the cloud stays silent.
TEST(ModelConnectorWorker, EndsWithItsParentWhileACallIsHeld) {
  LedgerEnv ledger;
  auto t = ledger.running_turn();
  FakeChatCloud cloud;
  auto silent = ChatReply::stream("never sent");
  silent.gate = std::make_shared<ChatGate>();
  // Held before the first piece, so the cloud sends nothing of this reply until the gate opens.
  silent.hold_before = 0;
  auto gate = silent.gate;
  cloud.script({std::move(silent)});
  // The parent: a shell that holds the worker's standard input open and then is killed with its
  // group; the worker runs in a session of its own, so only the loss of its parent can end it.
  platform::ChildOptions o;
  o.in = platform::StdStream::null;
  // The configuration travels in a variable, which spares the script any quoting of its JSON. Its
  // line feed survives printf '%s', so the worker can start although the pipe stays open behind
  // it.
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "CONFIG=" + config_line(cloud.base_url(), ledger.db.path)};
  // The argument after the script becomes $0, the worker's path. The sleep keeps the write end of
  // the worker's input open once the configuration is printed, and wait keeps the shell alive as
  // the parent.
  auto parent = platform::ChildProcess::spawn(
      "sh", {"-c", "{ printf '%s' \"$CONFIG\"; sleep 600; } | setsid \"$0\" --linvo-model-connector-worker & wait",
             app_binary()},
      o);
  ASSERT_OK(parent);
  std::string out;
  while (out.find('\n') == std::string::npos) {
    char buf[4096];
    auto r = (*parent)->read_stdout(buf, sizeof buf, platform::deadline_after(30));
    ASSERT_EQ(r.status, platform::IoStatus::ok) << "no ready line";
    out.append(buf, r.bytes);
  }
  auto ready = mc::read_worker_ready(out.substr(0, out.find('\n')));
  ASSERT_OK(ready);
  // The spawned child is the shell, so the worker's own pid is known only from its ready line.
  const pid_t worker = static_cast<pid_t>(ready->pid);
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->address.substr(ready->address.find(':') + 1)));
  // The reply is dropped: the worker is expected to die in the middle of this call.
  std::thread agent([&] { (void)raw_request(port, "POST", "/v1/chat/completions", bound_headers(t), chat_body("one", true)); });
  // At most 6000 x 5 ms = 30 s. The kill must not come before the cloud has the request, or no
  // call would be held when the parent goes.
  for (int i = 0; i < 6000 && cloud.request_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(cloud.request_count(), 1u);
  ::kill(-(*parent)->pid(), SIGKILL);
  // The gate is still closed, so the worker cannot have ended by finishing its call. The kill that
  // follows only cleans up after a failed expectation.
  EXPECT_TRUE(linvo::testing::process_gone_soon(worker, std::chrono::seconds(60))) << "the worker outlived its parent";
  ::kill(worker, SIGKILL);
  gate->open();
  agent.join();
}

// ---- the desktop side ---------------------------------------------------------------------------

struct LaunchEnv {
  // The order of the members matters: the turn is opened in the ledger, and the server variable
  // takes its value from the running cloud.
  LedgerEnv ledger;
  agent::OpenedTurn t = ledger.running_turn();
  FakeChatCloud cloud;
  // The launch inputs have no field for the cloud's address; the launch takes it from this
  // variable, which is set for as long as the fixture lives.
  ScopedEnv server_url{"LINVO_SERVER_URL", cloud.base_url()};
  // Shared with each launch through inputs(), so a hook a test installs here is the one the
  // control task finds.
  std::shared_ptr<mc::AccessHookSlot> hooks = std::make_shared<mc::AccessHookSlot>();
  DiagnosticLines diag;

  // `exe` lets a test put a shell script in the worker's place to act out a bad start.
  mc::ConnectorLaunchInputs inputs(const std::filesystem::path& exe = app_binary()) {
    mc::ConnectorLaunchInputs in;
    in.executable = exe;
    in.cloud_access_token = "cloud-a";
    in.access_generation = 1;
    in.db_path = ledger.db.path;
    in.hooks = hooks;
    in.diagnostic = diag.sink();
    return in;
  }
};

TEST(ModelConnectorLaunch, LaunchRefreshAndStop) {
  LaunchEnv env;
  // The hook answers at once: the promise is fulfilled before its future is handed out, and the
  // future keeps the value after the promise is gone. The launch uses generation 1, so the fresh
  // token comes with generation 2.
  env.hooks->install([](std::uint64_t used) {
    std::promise<base::Result<mc::RefreshedAccess>> p;
    p.set_value(mc::RefreshedAccess{"cloud-fresh", used + 1});
    return p.get_future();
  });
  // One call of the agent uses up both replies: the 401 starts the refresh, and the repeated
  // request gets the completion. The agent sees only the 200.
  env.cloud.script({ChatReply::error(401, "unauthorized"), ChatReply::completion("after refresh")});
  auto h = mc::connector_process_launch(env.inputs());
  ASSERT_OK(h);
  EXPECT_THAT(h->loopback_token(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  auto sidecar = mc::connector_sidecar_env(*h);
  ASSERT_EQ(sidecar.size(), 2u);
  EXPECT_EQ(sidecar[0], std::make_pair(std::string("LINVO_MODEL_CONNECTOR_TOKEN"), h->loopback_token()));
  EXPECT_EQ(sidecar[1].first, "LINVO_MODEL_CONNECTOR_URL");
  EXPECT_EQ(sidecar[1].second, "http://127.0.0.1:" + std::to_string(h->port()) + "/v1");

  std::vector<std::string> headers = bound_headers(env.t);
  // bound_headers puts the authorization line first, with the token of the in-process fixture. A
  // launched worker has a token made for that launch, so the line is replaced.
  headers[0] = "authorization: Bearer " + h->loopback_token();
  auto r = raw_request(h->port(), "POST", "/v1/chat/completions", headers, chat_body("q"));
  EXPECT_EQ(r.status, 200);
  auto sent = env.cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer cloud-fresh");
  // The runtime service hands a token on itself through the same pipe.
  EXPECT_OK(mc::connector_control_write(*h->control_pipe(), "cloud-later", 7));
  // Stopping takes the handle over, so `h` must not be used after this; the second launch is
  // compared with the copy of the token in `sidecar`.
  EXPECT_OK(mc::connector_process_stop(std::move(h.value())));

  auto second = mc::connector_process_launch(env.inputs());
  ASSERT_OK(second);
  EXPECT_NE(second->loopback_token(), sidecar[0].second);
  EXPECT_OK(mc::connector_process_stop(std::move(second.value())));
}

TEST(ModelConnectorLaunch, ControlTaskReportsAMissingHook) {
  LaunchEnv env;
  env.cloud.script({ChatReply::error(401, "unauthorized"), ChatReply::error(401, "unauthorized")});
  auto h = mc::connector_process_launch(env.inputs());
  ASSERT_OK(h);
  std::vector<std::string> headers = bound_headers(env.t);
  headers[0] = "authorization: Bearer " + h->loopback_token();
  // No hook: reported, and the worker's wait runs out (15 s) before the 401 reaches the agent.
  auto r = raw_request(h->port(), "POST", "/v1/chat/completions", headers, chat_body("q"));
  EXPECT_EQ(r.status, 401);
  // The report comes from the control task and not from this thread, hence the bounded wait
  // instead of a look at the lines collected so far.
  EXPECT_TRUE(env.diag.wait_for_prefix("MODEL_CONNECTOR_ACCESS_EXPIRED_UNHANDLED:refresh hook not installed"));
  EXPECT_OK(mc::connector_process_stop(std::move(h.value())));
}

TEST(ModelConnectorLaunch, LaunchFailures) {
  LaunchEnv env;
  {
    SCOPED_TRACE("worker fails at start-up");
    auto in = env.inputs();
    in.db_path = env.ledger.db.path.parent_path();  // a folder: the database cannot be opened
    auto h = mc::connector_process_launch(in);
    ASSERT_FALSE(h.ok());
    // The worker ends before any ready line, so the launch reports the end of the output and not
    // the worker's own message about the database.
    EXPECT_EQ(h.error(), "MODEL_CONNECTOR_READY_EOF");
  }
  {
    SCOPED_TRACE("empty cloud token");
    auto in = env.inputs();
    in.cloud_access_token.clear();
    EXPECT_EQ(mc::connector_process_launch(in).error(), "MODEL_CONNECTOR_CLOUD_TOKEN_EMPTY");
  }
  TempDir dir("connector-fake-worker");
  // The temporary stream is closed at the end of its statement. That matters because a file still
  // open for writing cannot be executed. The cases reuse the name w.sh, each overwriting the last.
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  };
  // The scripts first read the configuration line. $$ stands outside the single quotes, so the
  // shell puts in its own pid, which is the one the launch expects. The sleep keeps the process
  // alive, so the refusal comes from the line and not from an exit.
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"wrong event", R"(read l; echo '{"event":"other","pid":'$$',"address":"127.0.0.1:1"}'; sleep 30)",
       "MODEL_CONNECTOR_READY_IDENTITY_MISMATCH"},
      {"wrong pid", R"(read l; echo '{"event":"linvo_model_connector_ready","pid":1,"address":"127.0.0.1:1"}'; sleep 30)",
       "MODEL_CONNECTOR_READY_IDENTITY_MISMATCH"},
      {"wrong address",
       R"(read l; echo '{"event":"linvo_model_connector_ready","pid":'$$',"address":"10.0.0.1:1"}'; sleep 30)",
       "MODEL_CONNECTOR_READY_IDENTITY_MISMATCH"},
      {"not a ready line", R"(read l; echo 'hello'; sleep 30)", "MODEL_CONNECTOR_READY_INVALID:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = mc::connector_process_launch(env.inputs(script("w.sh", "exec 2>/dev/null; " + c.body)));
    ASSERT_FALSE(h.ok());
    EXPECT_THAT(h.error(), StartsWith(c.error));
  }
  {
    SCOPED_TRACE("worker that already exited");
    auto h = mc::connector_process_launch(env.inputs(script(
        "exit.sh", R"(read l; echo '{"event":"linvo_model_connector_ready","pid":'$$',"address":"127.0.0.1:1"}'; exit 70)")));
    // The ready line is in order, so the launch succeeds although the process is about to exit
    // with 70. That code comes to light only when the handle is stopped.
    ASSERT_OK(h);
    EXPECT_EQ(mc::connector_process_stop(std::move(h.value())).error(),
              "MODEL_CONNECTOR_PROCESS_EXIT_FAILED:exit code: 70");
  }
}

// ---- a real OpenAI-compatible client ---------------------------------------------------------------

TEST(ModelConnectorClient, OpenAiLibraryRoundTrips) {
  const std::string here = std::string(LINVO_SOURCE_DIR) + "/desktop/tests/connector_client";
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(here + "/node_modules/openai/package.json"))
    GTEST_SKIP() << "the openai package is not installed (scripts/setup installs it)";
  LaunchEnv env;
  env.cloud.script({ChatReply::completion("whole answer"), ChatReply::stream("streamed answer in parts")});
  auto h = mc::connector_process_launch(env.inputs());
  ASSERT_OK(h);
  // The address, the token and the ids of the running turn reach the client through its
  // environment, so that its calls can be bound to this ledger's turn.
  const std::string cmd = "cd '" + here + "' && LINVO_CONNECTOR_URL='http://127.0.0.1:" + std::to_string(h->port()) +
                          "/v1' LINVO_CONNECTOR_TOKEN='" + h->loopback_token() + "' LINVO_EXECUTION_ID='" +
                          env.t.execution_id + "' LINVO_RUN_ATTEMPT_ID='" + env.t.run_attempt_id +
                          "' node --test connector.test.mjs";
  auto r = run_child(cmd);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_OK(mc::connector_process_stop(std::move(h.value())));
  // One settled row for each of the two scripted replies, read after the worker has stopped.
  EXPECT_EQ(env.ledger.count("SELECT COUNT(*) FROM logical_model_call WHERE state = 'SETTLED'"), 2);
}

}  // namespace
}  // namespace linvo::app::testing
