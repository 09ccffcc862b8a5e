#include "desktop/src/app/entry.hpp"

#include <pthread.h>

#include <any>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/diagnostic.hpp"
#include "desktop/src/agent/model_connector/worker.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/call_arguments.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/app/exit.hpp"
#include "desktop/src/shell/frontend_assets.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/app/setup.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/states.hpp"
#include "platform/process.hpp"
#include "desktop/src/update/scheme.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/url_policy.hpp"

namespace linvo::app {

bool is_worker_mode(int argc, char** argv) { return argc >= 2 && argv[1] && std::string_view(argv[1]) == agent::model_connector::kWorkerFlag; }

bool is_automation_mode(int argc, char** argv) {
  if (is_worker_mode(argc, argv)) return false;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == kAutomationFlag) return true;
  return false;
}

WorkerOutcome connector_worker_main(int argc, char** argv) {
  if (!is_worker_mode(argc, argv)) return WorkerOutcome::not_handled;
  base::Result<void> served = base::Error{""};
  try {
    served = agent::model_connector::connector_worker_serve();
  } catch (const std::exception& e) {
    // Only the event loop's own set-up throws: the runtime could not be built.
    base::diagnostic_line(std::string("fatal: model connector worker runtime: ") + e.what());
    shell::end_process(101);
  }
  if (served.ok()) return WorkerOutcome::handled;
  base::diagnostic_line("MODEL_CONNECTOR_WORKER_FAILED:" + served.error());
  shell::end_process(70);
}

int app_main(int argc, char** argv) {
  // The agent's commands run as descendants of this process and must not read its environment
  // (keys among it) through /proc/<pid>/environ; the worker's own block goes the same way.
  (void)platform::scrub_initial_environment();
  platform::raise_descriptor_limit();
  if (connector_worker_main(argc, argv) == WorkerOutcome::handled) return 0;
  app_run(RunOptions{is_automation_mode(argc, argv)});
}

namespace {

// What the shell needs besides the live states: configuration, policy and the asset table,
// checked once before the window exists.
struct AppContext {
  shell::AppConfig config;
  std::string csp;
  std::size_t asset_count = 0;
  std::string error;  // set when building the context failed
};

void* build_context(void* p) {
  auto* ctx = static_cast<AppContext*>(p);
  ctx->csp = std::string(shell::content_security_policy());
  ctx->asset_count = shell::embedded_assets().size();
  if (!shell::builtin_asset("index.html")) ctx->error = "the built-in front end has no readable index.html";
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_big_stack(const shell::AppConfig& config) {
  AppContext ctx;
  ctx.config = config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  int rc = pthread_create(&th, &attr, &build_context, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    base::diagnostic_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    shell::end_process(101);
  }
  pthread_join(th, nullptr);
  return ctx;
}

}  // namespace

void app_run(RunOptions options) {
  // 1-4: builder, schemes, dialog and URL-opener services are set up with the shell below.
  auto app = std::make_unique<shell::App>();
  // 5-6: the managed states in their order.
  register_assembly_states(app->states());
  // 7: the command table (filled once) and the setup hook are handed to the shell below.
  const shell::CommandTable& table = command_table();
  // 8: the application context.
  AppContext ctx = build_context_on_big_stack(app->config());
  if (!ctx.error.empty()) {
    base::diagnostic_line("creating the application context failed: " + ctx.error);
    shell::end_process(101);
  }

  auto gate = std::make_shared<ExitGate>();  // 10
  ExitActions actions = default_exit_actions(*app, gate);
  shell::App& a = *app;

  platform::ShellConfig cfg;
  cfg.window_label = ctx.config.window_label;
  cfg.title = ctx.config.product_name;
  cfg.width = ctx.config.window_width;
  cfg.height = ctx.config.window_height;
  std::string csp = ctx.csp;
  cfg.schemes.emplace_back("linvo", [csp](std::string_view path) {
    shell::AssetResponse r = shell::serve_builtin(path);
    platform::SchemeResponse out;
    out.status = r.status;
    out.content_type = r.content_type;
    out.body = std::move(r.body);
    if (r.status == 200) out.headers.emplace_back("content-security-policy", csp);
    return out;
  });
  // The installed front-end bundle, verified again on every request.
  shell::AppConfig scheme_config = ctx.config;
  // Its pages run under the same content policy as the built-in ones, which names this scheme.
  cfg.schemes.emplace_back("linvofe", [scheme_config, csp](std::string_view path) {
    update::BundleAnswer r = update::linvofe_protocol_handler(scheme_config, path);
    platform::SchemeResponse out{r.status, std::move(r.content_type), {}, std::move(r.body)};
    if (out.status == 200) out.headers.emplace_back("content-security-policy", csp);
    return out;
  });
  cfg.start_url = "linvo://localhost/index.html";
  cfg.external_url_allowed = [](std::string_view url) {
    return platform::url_opener_allows(url, platform::download_host());
  };
  cfg.automation = options.automation;

  platform::ShellEvents events;
  events.ready = [&a]() { return app_setup_hook(a); };
  // A large request is parsed where its body was read, off the window's thread.
  events.prepare = [](std::string_view json) -> std::any { return shell::call_arguments(json); };
  // One that comes in pieces is parsed as they come, beside the page's writing of the rest; a text
  // this parser does not take is parsed whole once joined, as above.
  events.prepare_pieces = [](const shell::NextPiece& next) -> std::any {
    std::optional<shell::Json> value = shell::parse_json_pieces(next);
    if (!value) return {};
    return std::move(*value);
  };
  events.invoke = [&a, &table](platform::BridgeCall call) {
    shell::Invocation inv;
    inv.name = std::move(call.name);
    if (call.payload_is_bytes) {
      inv.payload = shell::Payload::raw(std::move(call.payload));
    } else if (auto* parsed = std::any_cast<shell::Json>(&call.prepared)) {
      inv.payload = shell::Payload::json(std::move(*parsed));
    } else {
      inv.payload = shell::Payload::json(shell::call_arguments(call.payload));
    }
    inv.responder = shell::Responder(std::move(call.answer));
    shell::handle_invocation(a, table, std::move(inv));
  };
  events.exit_requested = [&a, gate, actions](std::optional<int> code, const std::function<void()>& prevent) {
    RunEvent ev{RunEvent::Kind::exit_requested, code, prevent};
    run_event_handler(*gate, a, ev, actions);
  };
  events.exit = [&a, gate, actions](int code) {
    RunEvent ev{RunEvent::Kind::exit, code, nullptr};
    run_event_handler(*gate, a, ev, actions);
  };

  // 9: the application.
  auto shell = platform::create_gtk_shell(std::move(cfg), std::move(events));
  if (!shell) {
    base::diagnostic_line("building the application failed: " + shell.error());
    shell::end_process(101);
  }
  app->attach_shell(shell->get());
  // 11: the main thread becomes the event loop; the process ends with the requested code.
  int code = (*shell)->run();
  // The model jobs were cancelled when the exit was asked for: the batch each was in reaches the
  // run log's file before the process ends.
  if (!end_jobs_for_exit(a, std::chrono::steady_clock::now() + kExitJobsLimit))
    base::diagnostic_line("exit: a model job, or its run-log entry, was still under way");
  // The window is gone, so no call comes after these: a draft or settings save still queued or
  // under way, and the document write it may hand on, end before the process does; the process
  // ends without unwinding, and a write cut off leaves its temporary file beside the document.
  if (!a.wait_queued_writes(std::chrono::steady_clock::now() + kExitWatchdog))
    base::diagnostic_line("exit: a write was still under way when the window closed");
  shell::end_process(code);
}

}  // namespace linvo::app
