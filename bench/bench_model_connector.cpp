// The model connector's added latency: one whole chat call through the real connector endpoint
// (admission, the ledger's allocation, dispatch and settlement, the cloud exchange on its thread,
// the relay) to the fake cloud on 127.0.0.1, against the same call sent straight to the fake
// cloud. Road 0 = straight, road 1 = through the connector; warm = a connector (and a client
// connection) already serving, fresh = the first call of a connector just started (which opened
// the ledger connection of its first lane as it started: BM_ConnectorStart times that start) and
// of a client connection made for it; history_kib = the earlier turns the call's body carries.
// The agent writes its bodies canonically (sorted keys, no white space), which the connector takes
// as they are; BM_ChatCallSpacedBody sends the same bodies with a space after each comma, which
// the connector reads through their whole value.
//
// The agent database is written under $LINVO_BENCH_DIR (default: the system temp folder) and
// removed after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/model_connector/endpoint.hpp"
#include "desktop/tests/support/fake_chat_cloud.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

const std::string kLoopback = "bench-loop-token-0123456789";

// A run ledger with one running turn, in a folder of its own.
struct Ledger {
  fs::path dir;
  agent::RuntimeStore store;
  agent::OpenedTurn turn;
  std::string error;

  Ledger() {
    const char* env = std::getenv("LINVO_BENCH_DIR");
    dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-connector-" + linvo::base::random_hex(6));
    fs::create_directories(dir);
    auto s = agent::runtime_store_open(dir / "agent.sqlite");
    if (!s) {
      error = s.error();
      return;
    }
    store = *s;
    const std::string digest = "sha256:" + std::string(64, 'a');
    auto tx = agent::LedgerTx::begin(store);
    (void)tx->sql().exec(
        "INSERT INTO conversation (id, title, created_at, updated_at, full_access) VALUES ('c1', 't', 0, 0, 0);"
        "INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) VALUES "
        "('m1', 'c1', 1, 'user', 0, 'h')");
    auto epoch = agent::ledger_read_runtime_control(store);
    auto t = agent::ledger_open_turn(tx->sql(), "c1", "m1", {"kestrum2", "1.0.0", digest}, epoch ? epoch->epoch : 0);
    (void)tx->commit();
    if (!t) {
      error = t.error();
      return;
    }
    turn = *t;
    (void)agent::ledger_bind_driver_run(store, turn.run_attempt_id, "run-1", "1.0.0", digest);
    (void)agent::ledger_bind_session_thread(store, turn.session_id, "thread-1", "1.0.0", digest);
  }
  ~Ledger() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// A connector served on a thread of its own.
struct Connector {
  std::unique_ptr<agent::model_connector::ConnectorServer> server;
  std::thread serving;

  Connector(const Ledger& ledger, const std::string& cloud_url) {
    agent::model_connector::ConnectorOptions o;
    o.loopback_token = kLoopback;
    o.cloud_base_url = cloud_url;
    o.cloud_access_token = "cloud-a";
    o.access_generation = 1;
    o.store = ledger.store;
    o.diagnostic = [](const std::string&) {};
    auto s = agent::model_connector::ConnectorServer::create(std::move(o));
    if (!s) return;
    server = std::move(s.value());
    serving = std::thread([this] { (void)server->run(); });
  }
  ~Connector() {
    if (server) server->shutdown();
    if (serving.joinable()) serving.join();
  }
};

// A keep-alive HTTP/1.1 client on one connection (made anew when `fresh`).
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  // The status of one POST, or -1.
  int post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& body, bool fresh) {
    boost::system::error_code ec;
    if (fresh || !socket_.is_open()) {
      socket_.close(ec);
      socket_.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (ec) return -1;
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req, ec);
    if (ec) return -1;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    if (ec) return -1;
    if (!res.keep_alive()) socket_.close(ec);
    return static_cast<int>(res.result_int());
  }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// Each call of a run attempt has a body of its own (the same body again is refused as charged).
// With `history_kib` the conversation before the call is about that many KiB of earlier turns, as
// an agent's call carries at a long conversation; that text is made once, outside the timing.
class ChatBodies {
 public:
  ChatBodies(int history_kib, bool spaced) : spaced_(spaced) {
    std::string history = nlohmann::json({{"role", "system"}, {"content", "You are a careful translator."}}).dump();
    for (int turn = 0; static_cast<int>(history.size()) < history_kib * 1024; ++turn) {
      history += ',' + nlohmann::json({{"role", "user"}, {"content", "第" + std::to_string(turn) +
                                                                          "段:正极材料的比容量达到了设计要求,循环寿命超过两千次。"}}).dump();
      history += ',' + nlohmann::json({{"role", "assistant"}, {"content", "Paragraph " + std::to_string(turn) +
                                                                               ": the specific capacity of the cathode material met the design target."}}).dump();
    }
    prefix_ = R"({"max_tokens":256,"messages":[)" + history + ',';
    if (spaced_) prefix_ = with_spaces(prefix_);
  }
  std::string next() {
    const nlohmann::json ask = {{"role", "user"},
                                {"content", "Translate call " + std::to_string(++n_) + ": 正极材料的比容量达到了设计要求。"}};
    const std::string rest = ask.dump() + R"(],"model":"linvo-agent-v1"})";
    return prefix_ + (spaced_ ? with_spaces(rest) : rest);
  }

 private:
  // A space after each comma, in the texts too: white space the canonical form has none of.
  static std::string with_spaces(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      out.push_back(c);
      if (c == ',') out.push_back(' ');
    }
    return out;
  }
  bool spaced_;
  std::string prefix_;
  std::uint64_t n_ = 0;
};

void chat_calls(benchmark::State& state, bool spaced) {
  const bool through_connector = state.range(0) == 1;
  const bool warm = state.range(1) == 1;
  const int history_kib = static_cast<int>(state.range(2));
  Ledger ledger;
  if (!ledger.error.empty()) {
    state.SkipWithError(ledger.error.c_str());
    return;
  }
  testing::FakeChatCloud cloud;
  cloud.set_handler([](const testing::ChatRequest&) {
    return testing::ChatReply::completion("The specific capacity of the cathode material met the design target.");
  });
  const std::vector<std::pair<std::string, std::string>> bound = {
      {"authorization", "Bearer " + kLoopback},
      {"x-linvo-execution-id", ledger.turn.execution_id},
      {"x-linvo-run-attempt-id", ledger.turn.run_attempt_id},
  };
  const std::vector<std::pair<std::string, std::string>> straight = {{"authorization", "Bearer cloud-a"}};
  const std::uint16_t cloud_port =
      static_cast<std::uint16_t>(std::stoi(cloud.base_url().substr(cloud.base_url().rfind(':') + 1)));

  ChatBodies bodies(history_kib, spaced);
  std::unique_ptr<Connector> connector;
  std::unique_ptr<Client> client;
  auto start = [&] {
    connector.reset();
    if (through_connector) {
      connector = std::make_unique<Connector>(ledger, cloud.base_url());
      client = std::make_unique<Client>(connector->server ? connector->server->port() : 0);
    } else {
      client = std::make_unique<Client>(cloud_port);
    }
  };
  auto call = [&](bool fresh) {
    const std::string body = bodies.next();
    return through_connector ? client->post("/v1/chat/completions", bound, body, fresh)
                             : client->post("/v1/chat/completions", straight, body, fresh);
  };
  start();
  if (warm)
    if (const int status = call(false); status != 200)
      state.SkipWithError(("the first call failed: status " + std::to_string(status)).c_str());
  // Each call's own time too: a step that waits on the disk now and then (a checkpoint, a flush
  // behind other writers) shows in the tail more than in the mean.
  std::vector<double> each_ms;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      start();
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (const int status = call(!warm); status != 200) {
      state.SkipWithError(("a call failed: status " + std::to_string(status)).c_str());
      break;
    }
    each_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!each_ms.empty()) {
    std::sort(each_ms.begin(), each_ms.end());
    auto at = [&](double q) { return each_ms[static_cast<std::size_t>(q * static_cast<double>(each_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = each_ms.back();
  }
  // The timing ended with the loop: the stop of the connector is not part of a call.
  client.reset();
  connector.reset();
}
void BM_ChatCall(benchmark::State& state) { chat_calls(state, false); }
void BM_ChatCallSpacedBody(benchmark::State& state) { chat_calls(state, true); }

// A connector's start, as a fresh call's connector starts, up to its serving: its server made
// (its first lane's ledger connection opened with it) and its serving thread started.
void BM_ConnectorStart(benchmark::State& state) {
  Ledger ledger;
  if (!ledger.error.empty()) {
    state.SkipWithError(ledger.error.c_str());
    return;
  }
  testing::FakeChatCloud cloud;
  for (auto _ : state) {
    auto connector = std::make_unique<Connector>(ledger, cloud.base_url());
    state.PauseTiming();
    if (!connector->server) state.SkipWithError("the connector did not start");
    connector.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ChatCall)
    ->ArgNames({"connector", "warm", "history_kib"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 200})
    ->Args({1, 1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK(BM_ConnectorStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK(BM_ChatCallSpacedBody)
    ->ArgNames({"connector", "warm", "history_kib"})
    ->Args({0, 1, 200})
    ->Args({1, 1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
