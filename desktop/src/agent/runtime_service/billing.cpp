/*
 * Settles ledger calls whose token usage is unknown by asking the cloud about each one and acting
 * on the class of its answer. A timer step takes the current access token and runs a pass: list
 * the calls, drop those the tracker holds back, query, classify, write to the ledger. A successful
 * write forgets the call's tracker entry; every other result adds a failure, which spaces out the
 * later queries. The tracker is kept in memory and used without a lock, so passes over one tracker
 * must not overlap.
 */
#include "desktop/src/agent/runtime_service/billing.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/diagnostic.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/model_connector/upstream.hpp"
#include "desktop/src/auth/cloud_client.hpp"

namespace linvo::app::agent::runtime_service {

namespace {

// All three counts must be present as non-negative integers, or there is no usage at all: 12 is
// accepted, while -1, 12.0 and "12" are refused. A partly filled usage is never returned.
std::optional<records::ModelUsage> decode_usage(const nlohmann::json& u) {
  if (!u.is_object()) return std::nullopt;
  records::ModelUsage out;
  for (auto [key, field] : {std::pair{"uncached_input_tokens", &out.uncached_input_tokens},
                            std::pair{"cached_input_tokens", &out.cached_input_tokens},
                            std::pair{"output_tokens", &out.output_tokens}}) {
    auto it = u.find(key);
    if (it == u.end() || !it->is_number_unsigned()) return std::nullopt;
    *field = it->get<std::uint64_t>();
  }
  return out;
}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

BillingAnswer billing_reconcile_classify(int status, const std::optional<nlohmann::json>& body) {
  if (status == 200) {
    if (!body) return {BillingClass::unavailable, {}};
    // The object check has to come first, because `value` throws on other JSON types. A 200 whose
    // body is an array or a number falls through to still_open.
    if (body->is_object() && body->value("status", nlohmann::json()) == "completed") {
      auto u = body->find("usage");
      if (u != body->end())
        if (auto usage = decode_usage(*u)) return {BillingClass::settled, *usage};
      // Completed but without readable usage is classed like a 410, so the call is closed without
      // token counts instead of being asked about again.
      return {BillingClass::result_expired, {}};
    }
    return {BillingClass::still_open, {}};
  }
  if (status == 401 || status == 403) return {BillingClass::unauthorized, {}};
  if (status == 404) return {BillingClass::not_found, {}};
  if (status == 410) return {BillingClass::result_expired, {}};
  return {BillingClass::unavailable, {}};
}

bool billing_tracker_due(BillingTracker& tracker, const std::string& request_id, std::uint64_t now_ms) {
  // An existing entry is left as it is, so first_seen_ms keeps the time of the first sight and
  // `now_ms` matters only for a new call.
  auto [it, fresh] = tracker.try_emplace(request_id, BillingTrackerEntry{now_ms, 0, 0});
  auto& e = it->second;
  if (e.failures > 11) return false;
  // Each refusal uses up one skip: with skip_passes at 3, the next three passes return false and
  // the fourth queries. Asking twice in one pass would therefore shorten the backoff.
  if (e.skip_passes > 0) {
    --e.skip_passes;
    return false;
  }
  return true;
}

void billing_tracker_fail(BillingTracker& tracker, const std::string& request_id) {
  auto& e = tracker[request_id];
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  // Failures 1, 2, 3 and 4 give 1, 3, 7 and 15 skipped passes. The shift is used only below 5
  // failures, which also keeps it within the 64-bit width however far the count grows.
  const std::uint64_t backoff = e.failures >= 5 ? 15 : (std::uint64_t{1} << e.failures) - 1;
  e.skip_passes = static_cast<std::uint32_t>(std::min<std::uint64_t>(backoff, 15));
}

void billing_tracker_forget(BillingTracker& tracker, const std::string& request_id) { tracker.erase(request_id); }

BillingPassCounts billing_reconcile_pass(const RuntimeStore& store, BillingTracker& tracker, const BillingQuery& query,
                                         const std::string& access_token, std::uint64_t now_ms) {
  BillingPassCounts c;
  // Calls given up on are left out of the listing, so that 32 hopeless old calls never hide the
  // newer ones from every later pass.
  std::set<std::string> given_up;
  for (const auto& [id, e] : tracker)
    if (e.failures > 11) given_up.insert(id);
  auto calls = ledger_usage_unknown_calls(store, 32, given_up);
  // A failed listing returns all-zero counts, for which billing_pass_line gives no line; the next
  // pass lists again.
  if (!calls.ok()) return c;
  c.scanned = calls->size();
  for (const auto& call : *calls) {
    // A call held back stays in `scanned` but enters no other count, so the counts need not add
    // up: 5 scanned with 2 held back leaves 3 in the rest.
    if (!billing_tracker_due(tracker, call.request_id, now_ms)) continue;
    // Stays unavailable when the query itself fails, so a transport error takes the same backoff
    // as a server error.
    BillingAnswer answer{BillingClass::unavailable, {}};
    auto reply = query(call.request_id, access_token);
    if (reply.ok()) {
      // Parsed without exceptions: text that is not JSON comes back discarded and leaves `body`
      // empty, which for a 200 means unavailable.
      auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
      std::optional<nlohmann::json> body;
      if (!parsed.is_discarded()) body = std::move(parsed);
      answer = billing_reconcile_classify(reply->status, body);
    }
    switch (answer.kind) {
      case BillingClass::settled:
        // The tracker entry goes only after the ledger has taken the usage. If the write fails,
        // the call counts as unavailable and is queried again after its backoff.
        if (auto r = ledger_late_settlement(store, call.request_id, answer.usage, std::nullopt); r.ok()) {
          ++c.settled;
          billing_tracker_forget(tracker, call.request_id);
        } else {
          base::diagnostic_line("BILLING_RECONCILE_LATE_SETTLE_FAILED:" + call.logical_call_id + ":" + r.error());
          billing_tracker_fail(tracker, call.request_id);
          ++c.unavailable;
        }
        break;
      case BillingClass::result_expired: {
        const auto& e = tracker[call.request_id];
        // Observations are the earlier failures plus this answer: after 2 failures the text says
        // 3. It must be built before billing_tracker_forget erases the entry `e` refers to.
        const std::string code = "result_expired:request_id=" + call.request_id + ":first_seen_ms=" +
                                 std::to_string(e.first_seen_ms) + ":observations=" + std::to_string(e.failures + 1);
        if (auto r = ledger_converge_expired_call(store, call.request_id, code); r.ok()) {
          ++c.result_expired;
          billing_tracker_forget(tracker, call.request_id);
        } else {
          base::diagnostic_line("BILLING_RECONCILE_RESULT_EXPIRED_FAILED:" + call.logical_call_id + ":" + r.error());
          billing_tracker_fail(tracker, call.request_id);
          ++c.unavailable;
        }
        break;
      }
      case BillingClass::still_open:
        billing_tracker_fail(tracker, call.request_id);
        ++c.still_open;
        break;
      case BillingClass::not_found:
        billing_tracker_fail(tracker, call.request_id);
        ++c.not_found;
        break;
      case BillingClass::unauthorized:
      case BillingClass::unavailable:
        billing_tracker_fail(tracker, call.request_id);
        ++c.unavailable;
        break;
    }
  }
  return c;
}

std::optional<std::string> billing_pass_line(const BillingPassCounts& c) {
  // A pass that closed nothing stays silent, even if calls were still open or not found, so an
  // idle task does not write a line every minute.
  if (c.settled + c.result_expired == 0) return std::nullopt;
  return "BILLING_RECONCILE_PASS:scanned=" + std::to_string(c.scanned) + " settled=" + std::to_string(c.settled) +
         " result_expired=" + std::to_string(c.result_expired) + " still_open=" + std::to_string(c.still_open) +
         " not_found=" + std::to_string(c.not_found) + " unavailable=" + std::to_string(c.unavailable);
}

PeriodicHandle billing_reconcile_spawn(shell::AsyncRuntime& async, const shell::RuntimeService& service,
                                       std::uint64_t generation, RuntimeStore store) {
  auto base = auth::cloud_default_server_url();
  if (!base.ok()) {
    base::diagnostic_line("BILLING_RECONCILE_DISABLED:server url invalid");
    return nullptr;
  }
  auto built = model_connector::connector_upstream_client(*base);
  if (!built.ok()) {
    base::diagnostic_line("BILLING_RECONCILE_DISABLED:" + built.error());
    return nullptr;
  }
  auto [url, client] = std::move(*built);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The token is a parameter and not captured, so each pass sends the one current at that time.
  // Trailing slashes were cut from the address because the path added here begins with one.
  BillingQuery query = [url = url, client = client](const std::string& request_id, const std::string& token) -> base::Result<BillingReply> {
    LINVO_ASSIGN_OR_RETURN(auto reply, auth::cloud_request_send(*client, "GET", url + "/v1/requests/" + request_id, std::nullopt, token));
    return BillingReply{reply.status, std::move(reply.body)};
  };
  // The tracker lives as long as the task; only one step runs at a time.
  auto tracker = std::make_shared<BillingTracker>();
  return periodic_start(async, kBillingReconcileInterval, FirstStep::after_interval,
                        [service, generation, store = std::move(store), query = std::move(query), tracker] {
                          // False ends the task once a newer generation has taken over. Without
                          // cloud access the step returns true instead, so the timer goes on and a
                          // later session is picked up.
                          if (service.runtime_generation->load() != generation) return false;
                          auto access = runtime_cloud_access(service);
                          if (!access) return true;
                          auto counts = billing_reconcile_pass(store, *tracker, query, access->first, now_unix_ms());
                          if (auto line = billing_pass_line(counts)) base::diagnostic_line(*line);
                          return true;
                        });
}

}  // namespace linvo::app::agent::runtime_service
