/*
 * Cancels the live execution of a conversation in three steps: it posts a cancel for the model
 * calls the ledger lists as dispatching, asks the sidecar to interrupt the run, then has the
 * ledger record the cancel with the collected outcomes. Failures of the two remote steps become
 * outcomes, diagnostics or warnings and don't end the command, while errors of the final ledger
 * step do. Clock, cloud transport and warnings come in through CancelWorld, so the flow can run
 * against substitutes.
 */
#include "desktop/src/agent/commands/cancel.hpp"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/diagnostic.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/commands/turns.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/store/run_options.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/states.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::agent::commands {

namespace {

constexpr const char* kNoCredentials = "本机没有可用的灵沃云凭据";

std::string budget_text() { return "取消回执等待超过 " + std::to_string(kCancelReceiptBudget.count()) + "s 预算"; }

base::Result<std::string> cloud_base_url(const shell::RuntimeService& runtime) {
  {
    // The override is read and copied under the shared lock. A poisoned holder or a missing value
    // falls back to the default address.
    std::shared_lock lock(runtime.server_url_override->mu);
    if (!runtime.server_url_override->poisoned && runtime.server_url_override->value)
      return *runtime.server_url_override->value;
  }
  return auth::cloud_default_server_url();
}

// Gives one outcome per dispatching call, keyed by request id. If the list can't be read the
// result is empty, and the ledger cancel still goes ahead.
CloudCancelOutcomes collect_receipts(const RuntimeStore& ledger, const shell::RuntimeService& runtime,
                                     const std::string& execution_id, const CancelWorld& world) {
  CloudCancelOutcomes out;
  std::vector<DispatchingModelCall> calls;
  {
    // The connection lives only in this block, so it isn't held open during the cloud requests
    // below.
    auto conn = runtime_store_connect(ledger);
    base::Result<std::vector<DispatchingModelCall>> read =
        conn ? ledger_dispatching_calls(conn->sql(), execution_id)
             : base::Result<std::vector<DispatchingModelCall>>(base::Error{conn.error()});
    if (!read) {
      base::diagnostic_line("CLOUD_CANCEL_INFLIGHT_READ_FAILED:" + execution_id + ":" + read.error());
      return out;
    }
    calls = std::move(*read);
  }
  if (calls.empty()) return out;
  auto fail_all = [&](const std::string& text) {
    for (const auto& c : calls) out[c.request_id] = CloudCancelUnreachable{text};
  };
  auto base = cloud_base_url(runtime);
  if (!base) {
    fail_all(base.error());
    return out;
  }
  auto access = runtime_service::runtime_cloud_access(runtime);
  if (!access) {
    fail_all(kNoCredentials);
    return out;
  }
  std::string root = *base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // One deadline covers all calls, which are posted one after another: if the first takes 2 s, the
  // second may wait 1000 ms at most. Once nothing is left, the rest get the budget text without a
  // request.
  const auto deadline = world.now() + kCancelReceiptBudget;
  for (const auto& c : calls) {
    auto now = world.now();
    auto remaining = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                    : std::chrono::milliseconds(0);
    // The cast truncates, so less than 1 ms left already counts as used up.
    if (remaining.count() <= 0) {
      out[c.request_id] = CloudCancelUnreachable{budget_text()};
      continue;
    }
    bool timed_out = false;
    auto reply = world.cloud_post(root + "/v1/linvo/agent/" + c.request_id + "/cancel", access->first, remaining, timed_out);
    // Tested before the reply, because a timed-out post also returns an error, whose transport
    // text would otherwise be stored.
    if (timed_out) {
      out[c.request_id] = CloudCancelUnreachable{budget_text()};
    } else if (!reply) {
      out[c.request_id] = CloudCancelUnreachable{reply.error()};
    } else {
      out[c.request_id] = cloud_cancel_outcome_from_reply(*reply);
    }
  }
  return out;
}

void interrupt_sidecar(const RuntimeStore& ledger, const shell::RuntimeService& runtime, const std::string& execution_id,
                       const CancelWorld& world) {
  auto active = runtime_service::runtime_state_active_runtime(runtime);
  if (!active) return;
  auto kd = std::dynamic_pointer_cast<KestrumRunDriver>(*active);
  if (!kd) return;
  driver::KestrumDriver& d = *kd->driver();
  // The run's flag and options are dropped before the ledger lookup, so this happens even when no
  // connection opens or no bound run is found.
  driver::run_flag_remove(d, execution_id);
  driver_run_options_forget(execution_id);
  auto conn = runtime_store_connect(ledger);
  if (!conn) return;
  auto ctx = ledger_driver_context_find(conn->sql(), DriverContextSelector::LatestBoundOfExecution, execution_id);
  if (!ctx || ctx->state == AttemptState::Interrupted) return;
  auto req = driver::build_request(d, "POST",
                                    "/api/threads/" + ctx->thread_id + "/runs/" + ctx->driver_run_id +
                                        "/cancel?wait=false&action=interrupt");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSidecarCancelTimeout);
  auto warn = [&](const std::string& text) {
    if (world.warn) world.warn(text);
  };
  auto r = d.http().send(req);
  if (!r.ok()) {
    warn("[kestrum] cancel remote call failed (continuing local cancel): DRIVER_CANCEL_TRANSPORT:" +
         r.failure().description);
    return;
  }
  // The status is judged only after the reply's head has passed the identity check; a mismatch
  // ends in a warning.
  if (auto id = driver::check_identity(d, r.value().head); !id) {
    warn("[kestrum] cancel remote call failed (continuing local cancel): " + id.error());
    return;
  }
  int status = r.value().head.status;
  if (status == 202 || status == 204) return;
  if (world.warn)
    warn("[kestrum] cancel remote rejected (continuing local cancel): " +
         driver::error_body_detail(r.value().body, "DRIVER_CANCEL_REJECTED", status));
}

}  // namespace

// Only a boolean and a number are inserted, so plain concatenation needs no escaping.
std::string cancel_reply_json(const CancelReply& r) {
  return std::string("{\"cancelled\":") + (r.cancelled ? "true" : "false") +
         ",\"billedCallsInFlight\":" + std::to_string(r.billed_calls_in_flight) + "}";
}

CloudCancelOutcome cloud_cancel_outcome_from_reply(const CloudReply& reply) {
  if (reply.status < 200 || reply.status > 299)
    return CloudCancelUnreachable{"取消端点返回 " + std::to_string(reply.status)};
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(reply.body);
  } catch (const std::exception& e) {
    return CloudCancelUnreachable{std::string("取消回执体读不动:") + e.what()};
  }
  CloudCancelAnswer a;
  // Any parsable answer without a string outcome, even one that isn't an object, stays "unknown".
  // Only a bad status or unparsable text makes the call unreachable.
  a.outcome = "unknown";
  if (body.is_object()) {
    if (auto it = body.find("outcome"); it != body.end() && it->is_string()) a.outcome = it->get<std::string>();
    if (auto it = body.find("cost_points"); it != body.end()) {
      // nlohmann counts unsigned values as integers too, so an oversized one is taken here and
      // reset by the next check. A cost of 12 is kept; 1.5 leaves the cost unset.
      if (it->is_number_integer()) a.cost_points = it->get<std::int64_t>();
      // An unsigned value beyond the signed range is no cost.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) a.cost_points.reset();
    }
  }
  return a;
}

CancelWorld cancel_world_default() {
  CancelWorld w;
  w.now = [] { return std::chrono::steady_clock::now(); };
  w.cloud_post = [](const std::string& url, const std::string& token, std::chrono::milliseconds timeout,
                    bool& timed_out) -> base::Result<CloudReply> {
    platform::HttpClientOptions opts;
    // With redirects off, a 3xx status comes back as the reply and ends as unreachable, and the
    // bearer token isn't carried on to another address.
    opts.redirects = platform::RedirectPolicy::none;
    LINVO_ASSIGN_OR_RETURN(auto client, platform::HttpClient::create(opts));
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"X-Linvo-Client-Version", shell::client_version_text()}, {"Authorization", "Bearer " + token}};
    req.timeout = timeout;
    auto started = std::chrono::steady_clock::now();
    auto r = client->send(req);
    if (!r.ok()) {
      // Timeouts are told by elapsed time: a failure after the full limit counts as one, while a
      // refusal after 40 ms of 3000 keeps its own text.
      if (std::chrono::steady_clock::now() - started >= timeout) timed_out = true;
      return base::Error{"网络请求失败: " + r.failure().description};
    }
    return CloudReply{r.value().head.status, std::move(r.value().body)};
  };
  w.warn = [](const std::string& text) { driver::warn(text); };
  return w;
}

base::Result<CancelReply> pet_cancel(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                     std::string_view conversation_id, const CancelWorld& world) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(ctx->db_path));
  LINVO_ASSIGN_OR_RETURN(auto execution, ledger_latest_live_execution(ledger, conversation_id));
  // Having nothing to cancel is no error: the reply is false with 0 calls.
  if (!execution) return CancelReply{};
  // The order matters: the ledger cancel takes the receipts as input, and both remote steps read
  // the execution's calls and attempt from the ledger before that cancel changes them.
  CloudCancelOutcomes receipts = collect_receipts(ledger, runtime, *execution, world);
  interrupt_sidecar(ledger, runtime, *execution, world);
  LINVO_ASSIGN_OR_RETURN(auto billed, ledger_cancel_execution(ledger, *execution, receipts));
  return CancelReply{true, billed};
}

}  // namespace linvo::app::agent::commands
