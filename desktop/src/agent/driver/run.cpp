/*
 * Starts a run on the sidecar, reads its event stream, and follows the run until it is over.
 * start_run builds the body from the ledger, posts it, and ties the run id named in the response
 * head to the attempt before any event is read. follow_run then alternates between rejoining the
 * stream and a reconcile pass, and it is the reconciled status, not the stream, that ends the
 * loop. A broken stream is therefore no failure of the run: start_run marks the attempt for
 * recovery and still returns the run.
 */
#include "desktop/src/agent/driver/run.hpp"

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/driver/run_body.hpp"
#include "desktop/src/agent/driver/stream.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/agent/store/run_options.hpp"

namespace linvo::app::agent::driver {

namespace {

// None of '/', '?' or '%' passes, so an accepted id can go into a URL path unescaped, as
// follow_run does.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Returns the first match, ignoring case as HTTP header names require. The pointer refers into
// `head` and must not outlive it.
const platform::HttpHeader* header(const platform::HttpResponseHead& head, std::string_view name) {
  for (const auto& h : head.headers)
    if (base::ascii_iequal(h.name, name)) return &h;
  return nullptr;
}

// Separates a connection that broke, between frames or inside one, from a stream whose content was
// wrong. start_run carries on after the first and fails after the second.
bool stream_lost(const base::Error& error) {
  return error.is("DRIVER_STREAM_READ_FAILED") || error.is("DRIVER_STREAM_TRUNCATED_FRAME");
}

}  // namespace

// Takes the last path segment: "/api/threads/t1/runs/r-7" gives "r-7", while a trailing slash
// leaves an empty id and gives none.
std::optional<std::string> run_id_from_content_location(std::string_view value) {
  // The whole value is checked, so a control or non-ASCII byte in an earlier segment also refuses
  // it.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  const auto slash = value.rfind('/');
  const std::string_view id = slash == std::string_view::npos ? value : value.substr(slash + 1);
  // "." and ".." consist of allowed characters, but as path segments they would change which URL
  // is addressed, so they are refused by name. An id of 128 characters passes, one of 129 does
  // not.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return std::nullopt;
  for (char c : id)
    if (!id_char(c)) return std::nullopt;
  return std::string(id);
}

base::Result<StartedRun> start_run(nlohmann::json body_input, const RuntimeStore& store,
                                          std::string_view execution_id, std::string_view run_attempt_id,
                                          std::string_view thread_id,
                                          const std::optional<std::string>& permission_batch_id, KestrumDriver& d) {
  nlohmann::json body;
  {
    // The connection is scoped to this block, so it is not held while the stream is read, which
    // can take as long as the run.
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
    LINVO_ASSIGN_OR_RETURN(auto grant, store::intake_grant_load(conn.sql(), store::IntakeGrantKey::ExecutionId,
                                                                execution_id));
    if (!grant) return base::Error("DRIVER_INTAKE_GRANT_MISSING");
    std::string objective;
    // The ledger's objective wins; the driver's binding is asked only when the ledger has none.
    // With neither, nothing is sent.
    if (auto o = execution_objective(conn.sql(), execution_id)) {
      objective = std::move(*o);
    } else if (auto bound = run_binding_get(d, execution_id)) {
      objective = std::move(*bound);
    } else {
      return base::Error("DRIVER_EXECUTION_OBJECTIVE_MISSING");
    }
    LINVO_ASSIGN_OR_RETURN(auto progress, execution_progress(conn.sql(), grant->token));
    RunBodyContext ctx;
    ctx.execution_id = std::string(execution_id);
    ctx.run_attempt_id = std::string(run_attempt_id);
    ctx.intake_token = grant->token;
    ctx.objective = std::move(objective);
    ctx.thinking = run_flag_get(d, execution_id);
    // The mere presence of options turns plan mode on; distilling needs its own flag as well.
    if (auto options = driver_run_options_of(execution_id)) {
      ctx.plan_mode = true;
      if (options->distill) ctx.rule_distill = true;
    }
    LINVO_ASSIGN_OR_RETURN(body, build_run_body(std::move(body_input), ctx, std::move(progress)));
  }

  auto req = build_request(d, "POST", "/api/threads/" + std::string(thread_id) + "/runs/stream");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::to_json_text(body);
  req.timeout = std::chrono::milliseconds(0);

  std::string run_id;
  std::optional<std::string> last_event_id;
  RunStreamReader reader(d, store, std::string(execution_id), std::string(run_attempt_id), "", last_event_id);
  // Order matters here: the run is bound to the attempt first, and only then is the permission
  // batch marked as sent, so a rejected request leaves the batch unmarked.
  auto on_accepted = [&](const platform::HttpResponseHead& head) -> base::Result<void> {
    const auto* loc = header(head, "content-location");
    auto id = loc ? run_id_from_content_location(loc->value) : std::nullopt;
    if (!id) return base::Error("DRIVER_RUN_CONTENT_LOCATION_MISSING");
    run_id = *id;
    LINVO_TRY(ledger_bind_driver_run(store, run_attempt_id, run_id, d.driver_version(), d.harness_digest()));
    if (permission_batch_id) LINVO_TRY(ledger_mark_resume_sent(store, *permission_batch_id));
    // The reader learns the run id once the head has named it; it has read nothing before.
    reader.set_run_id(run_id);
    return {};
  };
  auto out = run_stream(d, req, "DRIVER_CREATE_RUN_TRANSPORT", "DRIVER_CREATE_RUN_REJECTED", on_accepted, reader);
  using Kind = RunStreamOutcome::Kind;
  switch (out.kind) {
    case Kind::transport:
    case Kind::identity:
    case Kind::rejected:
    case Kind::accepted:
      return std::move(out.error);
    case Kind::ok:
      // The stream closed cleanly but without its end event, so the run may still be going.
      if (!out.end_seen) LINVO_TRY(ledger_mark_recovery_required(store, run_attempt_id, "stream_disconnected"));
      break;
    case Kind::read:
    case Kind::reader:
      if (stream_lost(out.error)) {
        LINVO_TRY(ledger_mark_recovery_required(store, run_attempt_id, "stream_disconnected"));
        break;
      }
      LINVO_TRY(ledger_mark_recovery_required(store, run_attempt_id, "stream_protocol_error"));
      // The error return means no follow for this attempt, so its delta state goes now. The
      // lost-stream path above keeps it, and follow_run drops it when it finishes.
      delta_state_remove(d, run_attempt_id);
      return std::move(out.error);
  }
  return StartedRun{run_id, last_event_id};
}

// An empty outcome, for a run the sidecar does not know, is returned at once. A live one is
// rejoined and reconciled, at most kFollowBudget times.
base::Result<std::optional<ReconcileOutcome>> follow_run(std::optional<ReconcileOutcome> outcome,
                                                                std::optional<std::string> last_event_id,
                                                                KestrumDriver& d, const RuntimeStore& store,
                                                                const DriverContext& ctx) {
  // The attempt's stream is not read again after its follow, whatever the outcome.
  struct DropDeltaState {
    KestrumDriver& d;
    const std::string& attempt;
    // Being a destructor, this also covers the early return when a reconcile pass fails.
    ~DropDeltaState() { delta_state_remove(d, attempt); }
  } drop{d, ctx.run_attempt_id};

  for (int pass = 0; pass < kFollowBudget; ++pass) {
    if (!outcome || run_status_is_terminal(outcome->status)) return outcome;
    // Read anew on each pass, because the attempt's recovery can be finished in the ledger while
    // the last known outcome is still live.
    if (auto state = ledger_attempt_recovery_state(store, ctx.run_attempt_id)) {
      if (attempt_recovery_done(state->state)) return outcome;
    }
    auto req = build_request(d, "GET", "/api/threads/" + ctx.thread_id + "/runs/" + ctx.driver_run_id + "/stream");
    if (last_event_id) req.headers.push_back({"Last-Event-ID", *last_event_id});
    req.timeout = std::chrono::milliseconds(0);
    RunStreamReader reader(d, store, ctx.execution_id, ctx.run_attempt_id, ctx.driver_run_id, last_event_id);
    // No head callback is needed: the run id is already known from `ctx`.
    auto out = run_stream(d, req, "DRIVER_RUN_REJOIN_TRANSPORT", "DRIVER_RUN_REJOIN_REJECTED", nullptr, reader);
    if (out.kind == RunStreamOutcome::Kind::identity) {
      // A failure to record the mark is only logged, so the reconcile pass below still runs.
      if (auto m = ledger_mark_recovery_required(store, ctx.run_attempt_id, "stream_protocol_error"); !m)
        warn("[kestrum] identity rejection could not be recorded for attempt " + ctx.run_attempt_id + ": " +
                    m.error());
    }
    if (out.kind != RunStreamOutcome::Kind::ok)
      warn("[kestrum] rejoin stream failed for run " + ctx.driver_run_id + ": " + out.error.text());
    // Without "end" the run is still going (or the stream broke): give it a moment before the
    // next pass, so that a sidecar that closes rejoins at once is not polled in a tight loop.
    if (out.kind != RunStreamOutcome::Kind::ok || !out.end_seen) d.pause(kFollowPause);
    LINVO_ASSIGN_OR_RETURN(outcome, reconcile_run(d, store, ctx));
  }
  warn("[kestrum] follow budget exhausted for run " + ctx.driver_run_id + " (attempt " + ctx.run_attempt_id +
              "); leaving it to startup recovery");
  return outcome;
}

}  // namespace linvo::app::agent::driver
