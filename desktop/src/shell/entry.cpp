#include "desktop/src/shell/entry.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/shell/exit.hpp"
#include "desktop/src/shell/frontend_assets.hpp"
#include "desktop/src/shell/registry.hpp"
#include "desktop/src/shell/setup.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/update/scheme.hpp"
#include "platform/shell.hpp"
#include "platform/url_policy.hpp"

namespace linvo::app {

bool is_worker_mode(int argc, char** argv) { return argc >= 2 && argv[1] && std::string_view(argv[1]) == kWorkerFlag; }

WorkerOutcome connector_worker_main(int argc, char** argv) {
  if (!is_worker_mode(argc, argv)) return WorkerOutcome::not_handled;
  // The worker's runtime and endpoint come with the model connector; until then the worker mode
  // fails cleanly so that a supervisor sees a definite answer.
  std::string error = "MODEL_CONNECTOR_UNAVAILABLE:the model connector is not part of this build";
  std::fprintf(stderr, "MODEL_CONNECTOR_WORKER_FAILED:%s\n", error.c_str());
  end_process(70);
}

int app_main(int argc, char** argv) {
  if (connector_worker_main(argc, argv) == WorkerOutcome::handled) return 0;
  app_run();
}

namespace {

// What the shell needs besides the live states: configuration, policy and the asset table,
// checked once before the window exists.
struct AppContext {
  AppConfig config;
  std::string csp;
  std::size_t asset_count = 0;
  std::string error;  // set when building the context failed
};

void* build_context(void* p) {
  auto* ctx = static_cast<AppContext*>(p);
  ctx->csp = std::string(content_security_policy());
  ctx->asset_count = embedded_assets().size();
  if (!builtin_asset("index.html")) ctx->error = "the built-in front end has no readable index.html";
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_big_stack(const AppConfig& config) {
  AppContext ctx;
  ctx.config = config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  int rc = pthread_create(&th, &attr, &build_context, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    end_process(101);
  }
  pthread_join(th, nullptr);
  return ctx;
}

// A hidden check run by the display smoke test: the page calls a known and an unknown command,
// the results and a screenshot go to `dir`, and the program exits through the ordinary exit.
struct SelfTest {
  std::filesystem::path dir;
  std::string open_path;  // a document the page tries to open, if given
};

std::string self_test_script(const SelfTest& t) {
  std::string open = t.open_path.empty() ? "null" : rejection_json(t.open_path);
  return R"JS((function () {
  function settle(p) { return p.then(function (v) { return { ok: true, value: v }; },
                                     function (e) { return { ok: false, value: e }; }); }
  function waitFor(test, ms) {
    return new Promise(function (resolve) {
      var start = Date.now();
      (function poll() { if (test() || Date.now() - start > ms) resolve(); else setTimeout(poll, 50); })();
    });
  }
  var openPath = )JS" + open + R"JS(;
  var L = window.__LINVO__;
  var eventSeen = new Promise(function (resolve) {
    L.listen('selftest-ping', resolve);
    setTimeout(function () { resolve(null); }, 5000);
  });
  L.invoke('plugin:selftest|emit');
  Promise.all([eventSeen, settle(L.invoke('client_version')), settle(L.invoke('no_such_command', { x: 1 })),
               settle(L.invoke('acp_hard_cap')), settle(L.invoke('cancel_job', { jobId: 5 }))])
    .then(function (all) {
      var event = all[0], r = all.slice(1);
      var shown = function () { var v = document.getElementById('version'); return v && v.textContent.trim() !== ''; };
      var opened = openPath && window.linvoOpenPath ? window.linvoOpenPath(openPath) : Promise.resolve();
      return Promise.all([waitFor(shown, 5000), opened]).then(function () {
        return { event: event, clientVersion: r[0], unknown: r[1], hardCap: r[2], badArgs: r[3],
                 title: document.title, versionText: (document.getElementById('version') || {}).textContent || '',
                 statusText: (function () { var s = document.getElementById('status'); return s && !s.hidden ? s.textContent : ''; })(),
                 segmentRows: document.querySelectorAll('#segments tbody tr').length };
      });
    })
    .then(function (report) { setTimeout(function () { L.invoke('plugin:selftest|done', report); }, 300); });
})();
)JS";
}

}  // namespace

void app_run() {
  // 1-4: builder, schemes, dialog and URL-opener services are set up with the shell below.
  auto app = std::make_unique<App>();
  // 5-6: the managed states in their order.
  register_assembly_states(app->states());
  // 7: the command table (filled once) and the setup hook are handed to the shell below.
  const CommandTable& table = command_table();
  // 8: the application context.
  AppContext ctx = build_context_on_big_stack(app->config());
  if (!ctx.error.empty()) {
    std::fprintf(stderr, "creating the application context failed: %s\n", ctx.error.c_str());
    end_process(101);
  }

  std::optional<SelfTest> self_test;
  if (const char* dir = std::getenv("LINVO_SHELL_SELFTEST"); dir && *dir) {
    const char* open = std::getenv("LINVO_SHELL_SELFTEST_OPEN");
    self_test = SelfTest{dir, open ? open : ""};
  }

  auto gate = std::make_shared<ExitGate>();  // 10
  ExitActions actions = default_exit_actions(*app, gate);
  App& a = *app;

  platform::ShellConfig cfg;
  cfg.window_label = ctx.config.window_label;
  cfg.title = ctx.config.product_name;
  cfg.width = ctx.config.window_width;
  cfg.height = ctx.config.window_height;
  std::string csp = ctx.csp;
  cfg.schemes.emplace_back("linvo", [csp](std::string_view path) {
    AssetResponse r = serve_builtin(path);
    platform::SchemeResponse out;
    out.status = r.status;
    out.content_type = r.content_type;
    out.body = std::move(r.body);
    if (r.status == 200) out.headers.emplace_back("content-security-policy", csp);
    return out;
  });
  // The installed front-end bundle, verified again on every request.
  AppConfig scheme_config = ctx.config;
  cfg.schemes.emplace_back("linvofe", [scheme_config](std::string_view path) {
    BundleAnswer r = linvofe_protocol_handler(scheme_config, path);
    return platform::SchemeResponse{r.status, std::move(r.content_type), {}, std::move(r.body)};
  });
  cfg.start_url = "linvo://localhost/index.html";
  cfg.external_url_allowed = [](std::string_view url) {
    return platform::url_opener_allows(url, platform::download_host());
  };
  if (self_test) {
    cfg.extra_script = self_test_script(*self_test);
    cfg.plugins["plugin:selftest|emit"] = [&a](platform::BridgeCall call) {
      a.emit("selftest-ping", Json{{"n", 1}, {"text", "事件"}});
      call.answer(true, "null");
    };
    cfg.plugins["plugin:selftest|done"] = [&a, st = *self_test](platform::BridgeCall call) {
      (void)write_json_atomic(st.dir / "selftest.json", call.payload);
      call.answer(true, "null");
      a.shell()->snapshot_png((st.dir / "screenshot.png").string(), [&a](bool) { a.request_exit(0); });
    };
    // Bounded in time whatever happens in the page.
    spawn_detached_thread(3, std::chrono::seconds(60));
  }

  platform::ShellEvents events;
  events.ready = [&a]() { return app_setup_hook(a); };
  events.invoke = [&a, &table](platform::BridgeCall call) {
    Invocation inv;
    inv.name = std::move(call.name);
    if (call.payload_is_bytes) {
      inv.payload = Payload::raw(std::move(call.payload));
    } else {
      Json value = Json::parse(call.payload, nullptr, false);
      if (value.is_discarded()) value = Json::object();
      inv.payload = Payload::json(std::move(value));
    }
    inv.responder = Responder(std::move(call.answer));
    handle_invocation(a, table, std::move(inv));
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
    std::fprintf(stderr, "building the application failed: %s\n", shell.error().c_str());
    end_process(101);
  }
  app->attach_shell(shell->get());
  // 11: the main thread becomes the event loop; the process ends with the requested code.
  int code = (*shell)->run();
  end_process(code);
}

}  // namespace linvo::app
