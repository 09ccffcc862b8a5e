/*
 * Starts a scheduled agent run through the gateway's HTTP routes and reports the ids of the run
 * and its thread. Each launch makes two POSTs in order, the thread first, because the run is
 * started with "if_not_exists" set to "reject". The second answer is a stream, so the exchange is
 * cut off on purpose as soon as a successful head has arrived, and the ids are taken from its
 * Content-Location header. The coroutine does this work, and gateway_launch wraps it as a plain
 * blocking function.
 */
#include "sidecar/kestrum/channels/scheduled_launch.hpp"

#include <boost/asio/awaitable.hpp>

#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/kestrum/channels/agent_runs_client.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;
using scheduler::LaunchedRun;
using scheduler::ScheduledLaunch;

// Ends the exchange once the head has named the run: the body is the run's stream.
constexpr const char* kHeadRead = "SCHEDULED_LAUNCH_HEAD_READ";

// Parsing is told not to throw, so a body that is not JSON falls back to its first 500 bytes. For
// example, status 409 with {"detail":"busy"} gives code HTTP_409 and text "busy"; a detail that is
// not a string is dumped as JSON.
Error launch_status_error(int status, const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  std::string detail = body.substr(0, 500);
  if (j.is_object() && j.contains("detail"))
    detail = j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
  return Error("HTTP_" + std::to_string(status), detail);
}

net::HttpRequest request(const std::string& url, const json& body, const std::string& owner) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  // An empty owner selects the overload without an owner instead of sending an empty one.
  const auto headers = owner.empty() ? gateway::auth::create_internal_auth_headers()
                                     : gateway::auth::create_internal_auth_headers(std::string_view(owner));
  for (const auto& [k, v] : headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  return req;
}

json thread_body(const std::string& thread_id) {
  return json{{"thread_id", thread_id}, {"metadata", json::object()}};
}

// The run as the gateway's own scheduled launch starts it: a non-interactive turn whose one user
// message is the prompt, refused while the thread has a run in flight.
json run_body(const GatewayLaunchSettings& settings, const ScheduledLaunch& l) {
  json own{{"non_interactive", true}};
  if (!l.owner_user_id.empty()) own["user_id"] = l.owner_user_id;
  // The agent reads the run context from the config's "context" map; the top-level context is
  // what the gateway mirrors into the run's settings.
  json context = settings.context.is_object() ? settings.context : json::object();
  // Laid over last, so the launch's values win: with owner "bob", a host context's own "user_id"
  // is overwritten, but with no owner it stays. "non_interactive" is true in either case.
  for (const auto& [k, v] : own.items()) context[k] = v;
  return json{{"assistant_id", l.assistant_id.value_or("lead_agent")},
              {"input", {{"messages", json::array({json{{"role", "user"}, {"content", l.prompt}}})}}},
              {"metadata", l.metadata.is_object() ? l.metadata : json::object()},
              {"config", {{"context", std::move(context)}}},
              {"context", std::move(own)},
              {"stream_subgraphs", false},
              {"on_disconnect", "continue"},
              {"on_completion", "keep"},
              {"multitask_strategy", "reject"},
              {"if_not_exists", "reject"}};
}

// Both parameters are references held across suspensions, so they must outlive the coroutine;
// gateway_launch keeps them alive by running it to its end before returning.
boost::asio::awaitable<Result<LaunchedRun>> launch(const GatewayLaunchSettings& settings, const ScheduledLaunch& l) {
  std::string base = settings.agent_runs_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The same limits go to both exchanges, so the 30 seconds apply to each request and not to the
  // launch as a whole.
  net::HttpLimits limits;
  limits.total = std::chrono::seconds(30);

  // The gateway answers an existing id with the existing thread.
  net::HttpRequest create = request(base + "/threads", thread_body(l.thread_id), l.owner_user_id);
  LINVO_CO_ASSIGN_OR_RETURN(auto thread, co_await net::exchange_whole(std::move(create), limits));
  if (thread.head.status < 200 || thread.head.status >= 300) co_return launch_status_error(thread.head.status, thread.body);

  const json body = run_body(settings, l);
  // The id is encoded because a "/" or "?" in it would otherwise change the route.
  const std::string path = "/threads/" + percent_encode_all(l.thread_id) + "/runs/stream";
  int status = 0;
  std::string location, refusal;
  net::HttpHandlers handlers;
  // A refusal returns success here so that the exchange goes on and on_body can collect the
  // reason. A 2xx returns the kHeadRead error, which stops the exchange before the run's stream is
  // read.
  handlers.on_head = [&](const net::HttpResponseHead& h) -> Result<void> {
    status = h.status;
    if (status < 200 || status >= 300) return {};
    location = h.header("Content-Location").value_or("");
    return Error(kHeadRead, "");
  };
  handlers.on_body = [&](std::string_view piece) -> boost::asio::awaitable<Result<void>> {
    // The size is checked before appending, so the text may pass 4096 by part of one piece; later
    // pieces are read and dropped.
    if (refusal.size() < 4096) refusal.append(piece);
    co_return Result<void>();
  };
  net::HttpRequest start = request(base + path, body, l.owner_user_id);
  auto r = co_await net::exchange(std::move(start), limits, std::move(handlers));
  // kHeadRead is the expected way out of a successful start; any other error is a real failure of
  // the exchange.
  if (!r && !r.is(kHeadRead)) co_return std::move(r).take_error();
  if (status < 200 || status >= 300) co_return launch_status_error(status, refusal);
  // "/api/threads/<thread>/runs/<run>"
  const auto runs_at = location.rfind("/runs/");
  // For "/api/threads/t1/runs/r7", threads_at is 4 and runs_at is 15: the thread is the 15 - 4 - 9
  // = 2 characters from 13, "t1", and the run is what follows 21, "r7". In "/threads/runs/r7" the
  // two markers overlap (9 > 8), and without the last test below the unsigned length would wrap.
  const auto threads_at = location.find("/threads/");
  if (runs_at == std::string::npos || threads_at == std::string::npos || threads_at + 9 > runs_at)
    co_return Error("HTTP_PROTOCOL", "the run's answer does not name the run");
  co_return LaunchedRun{location.substr(runs_at + 6), location.substr(threads_at + 9, runs_at - threads_at - 9)};
}

}  // namespace

scheduler::LaunchRun gateway_launch(GatewayLaunchSettings settings) {
  return [settings = std::move(settings)](const scheduler::ScheduledLaunch& l) -> Result<scheduler::LaunchedRun> {
    // Empty until the coroutine finishes, so the error in ran must be returned before slot is
    // dereferenced.
    std::optional<Result<scheduler::LaunchedRun>> slot;
    auto ran = net::run_to_end([&]() -> boost::asio::awaitable<void> { slot = co_await launch(settings, l); });
    if (!ran) return std::move(ran).take_error();
    return std::move(*slot);
  };
}

}  // namespace kestrum::channels
