/*
 * Assembles the gateway's HTTP application and ties its lifetime to the agent runtime. create_app
 * reads the gateway settings, builds a heap-held StockApp, adds middlewares, mounts the router
 * table and installs the start-up and shutdown hooks. Routes are mounted before the channel
 * service and the scheduler exist, so their access lambdas hold a pointer to the StockApp and look
 * its members up on each call. The start-up hook loads the configuration, starts the runtime, then
 * brings up channels and scheduled tasks on it; the shutdown hook stops those, flushes memory and
 * stops the runtime last.
 */
#include "sidecar/gateway/stock/app.hpp"

#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include "base/unicode.hpp"
#include "platform/block_on.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/github_webhook.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/stock/auth_routes.hpp"
#include "sidecar/gateway/stock/middlewares.hpp"
#include "sidecar/gateway/stock/session.hpp"
#include "sidecar/gateway/stock/telemetry.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/agents/memory.hpp"
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"
#include "sidecar/kestrum/channels/channel_settings.hpp"
#include "sidecar/kestrum/channels/run_policy.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/agents/middlewares/upload_manager.hpp"

namespace kestrum::gateway::stock {

namespace {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

void app_log(http::LogLevel level, const std::string& message) { http::log_line("app.gateway.app", level, message); }

// Copied in this order into the "tags" array of the OpenAPI document; the entries are not checked
// against the routes that are mounted.
const std::vector<std::pair<const char*, const char*>> kDocTags = {
    {"models", "Available AI models and their configuration"},
    {"mcp", "Model Context Protocol server configuration"},
    {"memory", "The agent's memory and its facts"},
    {"skills", "Skill listing, installation and settings"},
    {"artifacts", "Files the agent produced in a thread"},
    {"uploads", "Files uploaded into a thread"},
    {"threads", "Threads and their state"},
    {"agents", "Custom agents and the user profile"},
    {"suggestions", "Follow-up question suggestions"},
    {"input-polish", "Polishing of the user's input"},
    {"channels", "Messaging channel connections"},
    {"assistants-compat", "Assistants listing for client compatibility"},
    {"runs", "Agent runs: start, stream, status and cancel"},
    {"health", "Service health"}};

constexpr const char* kDescription =
    "The Kestrum API gateway: threads and agent runs with streamed events, models, skills, memory, "
    "uploads and artifacts, messaging channels and scheduled tasks, behind browser sign-in with local "
    "accounts or single sign-on.";

// Adds /openapi.json and two small HTML pages that link to it. The document lists paths and
// methods only; parameters and bodies are not described.
void mount_docs(http::App& app) {
  // The handler keeps a plain pointer, which holds because the handler is stored in the very App
  // it points to.
  const http::App* self = &app;
  app.add_route({"GET"}, "/openapi.json", [self](http::Request&) {
    json tags = json::array();
    for (const auto& [name, text] : kDocTags) tags.push_back({{"name", name}, {"description", text}});
    json paths = json::object();
    // The route list is read when a request arrives, so routes added after mount_docs, such as
    // /health, appear too. A path with GET and POST becomes {"get": {}, "post": {}}; routes
    // sharing a path merge into one entry.
    for (const auto& route : self->routes())
      for (const auto& m : route.methods) paths[route.path][linvo::base::ascii_lower(m)] = json::object();
    return http::json_response(200, json{{"openapi", "3.1.0"},
                                         {"info", {{"title", kStockAppTitle}, {"version", kStockAppVersion},
                                                   {"description", kDescription}}},
                                         {"tags", tags},
                                         {"paths", paths}}
                                        .dump());
  });
  for (const char* page : {"/docs", "/redoc"}) {
    app.add_route({"GET"}, page, [](http::Request&) {
      http::Response r;
      r.headers.set("content-type", "text/html; charset=utf-8");
      r.body = std::string("<!doctype html><title>") + kStockAppTitle +
               "</title><p>The API description is at <a href=\"/openapi.json\">/openapi.json</a>.</p>";
      return r;
    });
  }
}

}  // namespace

// Builds the settings from the given environment. A variable that is not set leaves the default
// that GatewayConfig carries; a port that does not parse is an error rather than a fall back to
// that default.
Result<GatewayConfig> read_gateway_config(const config::Environment& env) {
  GatewayConfig c;
  if (auto host = env.get("GATEWAY_HOST")) c.host = *host;
  if (auto port = env.get("GATEWAY_PORT")) {
    const std::string_view text = linvo::base::ascii_trim(*port);
    int value = 0;
    // from_chars stops at the first character that is not a digit, so the end pointer must reach
    // the end of the text: " 8001 " is trimmed and gives 8001, while "8001x" stops at the x and is
    // refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return Error("ValueError", "GATEWAY_PORT must be an integer: " + *port);
    c.port = value;
  }
  // Case does not matter but the word does: "TRUE" turns the pages on, while "1" or "yes" turns
  // them off.
  if (auto docs = env.get("GATEWAY_ENABLE_DOCS")) c.enable_docs = linvo::base::ascii_lower(*docs) == "true";
  return c;
}

// Reads the environment once per process and hands out copies of the result, so later changes to
// the variables have no effect.
Result<GatewayConfig> get_gateway_config() {
  static std::mutex mu;
  static std::optional<GatewayConfig> kept;
  std::lock_guard lock(mu);
  if (!kept) {
    // A failed read returns here before anything is kept, so the next call tries again instead of
    // repeating a stored error.
    LINVO_ASSIGN_OR_RETURN(GatewayConfig c, read_gateway_config(config::current_environment()));
    kept = c;
  }
  return *kept;
}

// Without a loaded configuration tracing is off.
bool resolve_trace_enabled(const config::AppConfig* config) { return config && config->logging.enhance.enabled; }

// The table is built on the first call and shared afterwards, so its entries must not hold
// anything of one application. What belongs to an application reaches a mount through its
// MountContext. That context is a local of create_app, so lambdas that outlive the mount capture
// the StockApp's address or copy what they need.
const std::vector<RouterMount>& stock_routers() {
  // The modules in the order they are included; the ones without a mount are not in this build.
  using Mount = std::function<void(http::App&, const MountContext&)>;
  // Adapts a mount function that needs only the runtime to the table's common signature. The
  // function pointer is captured by value, so the entry stays usable after this local lambda is
  // gone.
  auto plain = [](void (*mount)(http::App&, const services::RuntimeAccess&)) -> Mount {
    return [mount](http::App& app, const MountContext& c) { mount(app, c.runtime); };
  };
  static const std::vector<RouterMount> table = {
      {"models", plain(routers::mount_models)},
      {"features", plain(routers::mount_features)},
      {"console",
       [](http::App& app, const MountContext& c) {
         StockApp* stock = &c.stock;
         // Each call returns its own shared_ptr, which keeps the database alive for as long as the
         // caller holds it.
         routers::mount_console(app, c.runtime, routers::ConsoleAccess{[stock] { return std::shared_ptr<const runtime::Database>(stock->database); }});
       }},
      {"mcp", plain(routers::mount_mcp_config)},
      {"memory", plain(routers::mount_memory)},
      {"skills", [](http::App& app, const MountContext& c) { routers::mount_skills(app, c.runtime); }},
      {"artifacts", plain(routers::mount_artifacts)},
      {"uploads", plain(routers::mount_uploads)},
      {"threads", plain(routers::mount_threads)},
      {"scheduled_tasks",
       [](http::App& app, const MountContext& c) {
         StockApp* stock = &c.stock;
         routers::SchedulerAccess access;
         // The repositories exist only when create_app was given a database; otherwise the caller
         // gets an error instead of a null pointer. The returned pointer is borrowed from the
         // StockApp.
         access.tasks = [stock]() -> Result<runtime::ScheduledTaskRepository*> {
           if (!stock->scheduled_tasks) return Error("Scheduled task repo not available");
           return stock->scheduled_tasks.get();
         };
         access.task_runs = [stock]() -> Result<runtime::ScheduledTaskRunRepository*> {
           if (!stock->scheduled_task_runs) return Error("Scheduled task run repo not available");
           return stock->scheduled_task_runs.get();
         };
         // The service is made in the start-up hook, after this mount has run, so it has to be
         // looked up per call. Until then, or when the application has no database or no launch
         // function, the call answers with an error.
         access.service = [stock]() -> Result<scheduler::ScheduledTaskService*> {
           if (!stock->scheduled_task_service) return Error("Scheduled task service not available");
           return stock->scheduled_task_service.get();
         };
         routers::mount_scheduled_tasks(app, c.runtime, access);
       }},
      {"agents", plain(routers::mount_agents)},
      {"suggestions", [](http::App& app, const MountContext& c) { routers::mount_suggestions(app, c.runtime); }},
      {"input_polish", [](http::App& app, const MountContext& c) { routers::mount_input_polish(app, c.runtime); }},
      {"channel_connections",
       [](http::App& app, const MountContext& c) {
         // The repository and the browser-entered credentials' store are made on first use and
         // kept for the life of the application; both seal credentials with the deployment's key.
         struct Cache {
           // Guards both slots below, so two requests arriving together cannot each create a
           // repository or a store.
           std::mutex mu;
           std::unique_ptr<channels::ChannelConnectionRepository> repo;
           std::unique_ptr<channels::ChannelRuntimeConfigStore> store;
         };
         // Shared between the two lambdas that follow: the cache lives as long as either of them,
         // and the raw pointers they return are valid for that time.
         auto cache = std::make_shared<Cache>();
         StockApp* stock = &c.stock;
         routers::ChannelConnectionsAccess access;
         access.repository = [stock, cache]() -> Result<channels::ChannelConnectionRepository*> {
           std::lock_guard lock(cache->mu);
           if (!stock->database) return Error("Channel connection persistence is not available");
           if (!cache->repo)
             cache->repo = std::make_unique<channels::ChannelConnectionRepository>(stock->database,
                                                                                  channels::channel_credential_cipher());
           return cache->repo.get();
         };
         access.runtime_store = [cache]() -> Result<channels::ChannelRuntimeConfigStore*> {
           std::lock_guard lock(cache->mu);
           if (!cache->store) {
             // When opening fails the error goes to the caller and the slot stays empty, so a
             // later request tries to open the store again.
             LINVO_ASSIGN_OR_RETURN(
                 cache->store, channels::ChannelRuntimeConfigStore::open(
                                   channels::ChannelRuntimeConfigStore::default_path(config::get_paths()->base_dir()),
                                   channels::channel_credential_cipher()));
           }
           return cache->store.get();
         };
         access.auth_disabled = [] { return is_auth_disabled(); };
         // Gives null until start_channels has published the service and again once stop_channels
         // has taken it away.
         access.channels.service = [stock] { return stock->channel_service.load(); };
         access.channels.executor = c.runtime.executor;
         routers::mount_channel_connections(app, c.runtime, access);
       }},
      {"channels",
       [](http::App& app, const MountContext& c) {
         StockApp* stock = &c.stock;
         routers::ChannelsAccess access;
         access.service = [stock] { return stock->channel_service.load(); };
         access.executor = c.runtime.executor;
         routers::mount_channel_status(app, c.runtime, access);
       }},
      {"assistants_compat", plain(routers::mount_assistants)},
      {"auth", [](http::App& app, const MountContext& c) { mount_auth(app, c.auth); }},
      {"feedback", plain(routers::mount_feedback)},
      {"thread_runs", plain(routers::mount_thread_runs)},
      {"runs", plain(routers::mount_runs)},
  };
  return table;
}

namespace {

// Stream formatting drops trailing zeros: 5.0 gives "5" and 2.5 gives "2.5", where std::to_string
// would give "5.000000".
std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

// Starts the service and reads its status in one coroutine, so both happen on the executor it is
// run on. The parameters are taken by value so that they live in the coroutine's frame across the
// suspension.
boost::asio::awaitable<Result<json>> start_and_report(std::shared_ptr<const config::AppConfig> snapshot,
                                                    channels::ChannelServiceOptions options) {
  std::string base_dir = config::get_paths()->base_dir();
  LINVO_CO_ASSIGN_OR_RETURN(auto started,
                            co_await channels::start_channel_service(std::move(snapshot), std::move(base_dir), std::move(options)));
  co_return started->get_status();
}

// Starts the process's channel service on the runtime's loop; a failure leaves the gateway
// running without channels.
void start_channels(StockApp& self, const std::shared_ptr<const config::AppConfig>& snapshot,
                           const channels::ChannelFactory& factory) {
  // Both an unset executor function and one that returns nothing mean there is no loop to run on.
  const auto ex = self.runtime.executor ? self.runtime.executor() : std::nullopt;
  // Preset to the error for a missing loop, so that case ends in the same warning as a failed
  // start.
  Result<json> status = Error("RuntimeError", "the runtime's loop is not running");
  if (ex) {
    channels::ChannelServiceOptions options;
    // A borrowed pointer, null when the application has no database; the StockApp keeps ownership.
    options.connection_repo = self.channel_connections.get();
    options.factory = factory;
    try {
      // Waits on the calling thread until the coroutine has finished on the loop. This must
      // therefore not be called from the loop's only thread, which would then wait for itself.
      status = linvo::platform::block_on(*ex, start_and_report(snapshot, std::move(options)));
    } catch (const std::exception& e) {
      // An exception becomes an ordinary error here, so it cannot leave the start-up hook and stop
      // the gateway.
      status = Error("RuntimeError", e.what());
    }
  }
  if (!status) {
    app_log(http::LogLevel::warning, "No IM channels configured or channel service failed to start: " + status.error());
    return;
  }
  // Published only after a successful start, so routes see either null or a service that has
  // started.
  self.channel_service = channels::get_channel_service();
  app_log(http::LogLevel::info, "Channel service started: " + status->dump());
}

// Stops the channel service, waiting at most `limit`; past it the stop goes on and the service
// finishes on its loop by itself.
void stop_channels(StockApp& self, std::chrono::milliseconds limit) {
  // The exchange hides the service from the routes before the stop begins. It also makes a second
  // call, or a call when channels never started, return at once.
  if (!self.channel_service.exchange(nullptr)) return;
  const auto ex = self.runtime.executor ? self.runtime.executor() : std::nullopt;
  if (!ex) return;
  // Shared with the completion handler, which may run after this function has given up waiting; a
  // promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  boost::asio::co_spawn(*ex, channels::stop_channel_service(), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  // The future comes from a promise, not from std::async, so leaving on a timeout does not block
  // in its destructor. The limit is in milliseconds: 2500 is logged as "2.5s".
  if (stopped.wait_for(limit) == std::future_status::timeout) {
    app_log(http::LogLevel::warning, "Channel service shutdown exceeded " + seconds_text(limit.count() / 1000.0) +
                                         "s; the worker exits anyway");
    return;
  }
  try {
    // Rethrows whatever the stop coroutine threw, so that it is logged here and the rest of the
    // shutdown goes on.
    stopped.get();
  } catch (const std::exception& e) {
    app_log(http::LogLevel::error, std::string("Channel service shutdown failed: ") + e.what());
  }
}

// Hands the memory back end's pending updates over before the process ends.
void flush_memory() {
  // Asks for the configuration again at shutdown instead of using the start-up snapshot; with none
  // available, or with memory disabled, there is nothing to flush.
  auto live = config::get_app_config();
  if (!live || !(*live)->memory.enabled) return;
  const config::MemoryConfig memory = (*live)->memory;
  auto manager = agents::memory::get_memory_manager(memory);
  if (!manager) {
    app_log(http::LogLevel::warning, "Memory flush skipped: " + manager.error());
    return;
  }
  // On a thread of its own, as the back end may block on its writes.
  const double timeout = memory.shutdown_flush_timeout_seconds;
  // The task captures its own copy of the manager handle. The timeout is handed to shutdown_flush,
  // and get() below waits until that call returns; a result of false means updates were still
  // pending.
  std::future<bool> flushed =
      std::async(std::launch::async, [m = *manager, timeout] { return m->shutdown_flush(timeout); });
  bool finished = false;
  try {
    finished = flushed.get();
  } catch (const std::exception& e) {
    app_log(http::LogLevel::warning, std::string("Memory flush failed: ") + e.what());
    return;
  }
  if (!finished) {
    app_log(http::LogLevel::warning,
            "Memory flush did not finish within " + seconds_text(timeout) + "s; remaining updates may be lost");
  }
}

}  // namespace

// Gives every thread record without an owner to user_id and returns how many were changed. An
// error ends the run with the earlier writes in place; a repeat skips those, since they now have
// an owner.
Result<std::int64_t> migrate_orphan_threads(graph::Store& store, const std::string& user_id) {
  constexpr int kPage = 500;
  std::int64_t changed = 0;
  // Reads pages of 500 until one comes back short. With 1,200 threads the pages hold 500, 500 and
  // 200; with exactly 1,000 a third, empty page ends the loop.
  for (int offset = 0;; offset += kPage) {
    LINVO_ASSIGN_OR_RETURN(auto page, store.search({"threads"}, nullptr, kPage, offset));
    for (auto& item : page) {
      // A record or a metadata field that is not an object is replaced by an empty one, because
      // the keyed access below would throw on other JSON types.
      json value = item.value.is_object() ? item.value : json::object();
      if (!value["metadata"].is_object()) value["metadata"] = json::object();
      const json owner = value["metadata"].value("user_id", json());
      // Only a non-empty string counts as an owner: a missing user_id, null, a number or "" is
      // overwritten with the new one.
      if (owner.is_string() && !owner.get<std::string>().empty()) continue;
      value["metadata"]["user_id"] = user_id;
      LINVO_TRY(store.put(item.ns, item.key, value));
      ++changed;
    }
    if (page.size() < static_cast<std::size_t>(kPage)) break;
  }
  return changed;
}

// Tells the operator when no admin exists, otherwise hands ownerless threads to an admin. Problems
// are logged and give 0, so this step does not hold up start-up; 0 can also mean that there was
// nothing to migrate.
std::int64_t admin_bootstrap(AuthServices& auth, const runtime::Database* database, graph::Store* store) {
  auto provider = auth.local_provider();
  if (!provider || !database) {
    app_log(http::LogLevel::warning, "Admin bootstrap skipped: there is no user database");
    return 0;
  }
  auto admins = (*provider)->count_admin_users();
  if (!admins) {
    app_log(http::LogLevel::warning, "Admin bootstrap failed: " + admins.error());
    return 0;
  }
  // With no admin there is nobody to own the threads, so they stay as they are until a start-up
  // that finds one.
  if (*admins == 0) {
    // The parentheses matter: with braces the two values would be taken as a list of characters
    // and give a string of two instead of sixty equal signs.
    const std::string rule(60, '=');
    for (const std::string& line : {rule, std::string("  First boot detected — no admin account exists."),
                                    std::string("  Visit /setup to complete admin account creation."), rule})
      app_log(http::LogLevel::info, line);
    return 0;
  }
  std::optional<std::string> admin_id;
  auto conn = database->connect();
  // Without an ORDER BY, any one of several admins may be picked. A failed connection or query
  // leaves admin_id empty, and the migration is then skipped.
  if (conn)
    (void)runtime::each_bound(*conn, "SELECT id FROM users WHERE system_role = 'admin' LIMIT 1", {},
                              [&](const linvo::base::SqliteStatement& st) { admin_id = st.column_text(0); });
  if (!admin_id || !store) return 0;
  auto migrated = migrate_orphan_threads(*store, *admin_id);
  if (!migrated) {
    app_log(http::LogLevel::warning, "Orphan thread migration failed: " + migrated.error());
    return 0;
  }
  if (*migrated > 0)
    app_log(http::LogLevel::info, "Migrated " + std::to_string(*migrated) + " orphaned thread(s) to admin " + *admin_id);
  return *migrated;
}

// Builds the whole application without starting it: the runtime, channels and scheduler start only
// when the on_startup hook runs. The caller owns the result and must keep it alive while the
// application serves.
Result<std::unique_ptr<StockApp>> create_app(StockAppParts parts) {
  LINVO_ASSIGN_OR_RETURN(const GatewayConfig gateway, get_gateway_config());
  // Held on the heap so that its address stays the same when the unique_ptr is returned; the
  // routes and hooks keep raw pointers to it.
  auto stock = std::make_unique<StockApp>();
  stock->auth = std::make_unique<AuthServices>(parts.database);
  stock->runtime = std::move(parts.runtime);
  stock->app = std::make_unique<http::App>();
  http::App& app = *stock->app;
  AuthServices& auth = *stock->auth;
  // Each request's chain runs on the runtime's loop, where its runtime work runs too.
  app.executor = stock->runtime.executor;

  // The trace flag is a start-up snapshot: a configuration edit needs a restart to change it.
  std::shared_ptr<const config::AppConfig> snapshot;
  // A missing or unreadable configuration is tolerated at this point and only leaves tracing off;
  // the start-up hook is the one that insists on it.
  if (auto resolved = config::AppConfig::resolve_config_path(); resolved)
    if (auto loaded = config::get_app_config()) snapshot = *loaded;
  app.add_middleware(trace_middleware(resolve_trace_enabled(snapshot.get())));
  // With no origins configured the CORS middleware is left out, but the CSRF check is still added
  // and gets the empty list.
  const std::vector<std::string> origins = get_configured_cors_origins();
  if (!origins.empty()) app.add_middleware(cors_middleware(origins));
  app.add_middleware(csrf_middleware(origins));
  app.add_middleware(auth_middleware(auth));

  stock->database = parts.database;
  // Without a database these members stay null, which the access lambdas in the router table turn
  // into errors.
  if (parts.database) {
    stock->scheduled_tasks = std::make_shared<runtime::ScheduledTaskRepository>(parts.database);
    stock->scheduled_task_runs = std::make_shared<runtime::ScheduledTaskRunRepository>(parts.database);
    stock->channel_connections = std::make_unique<channels::ChannelConnectionRepository>(parts.database);
  }
  const MountContext context{stock->runtime, auth, *stock};
  for (const auto& router : stock_routers())
    if (router.mount) router.mount(app, context);
  if (routers::is_route_enabled()) {
    routers::GitHubWebhookAccess github;
    StockApp* owner = stock.get();
    github.channels.service = [owner] { return owner->channel_service.load(); };
    github.channels.executor = stock->runtime.executor;
    // Builds the registry from the base directory on each call instead of keeping one from the
    // time of mounting.
    github.registry = [] { return routers::build_github_agent_registry(config::get_paths()->base_dir()); };
    routers::mount_github_webhook(app, stock->runtime, github);
    channels::set_github_credentials_provider(routers::inject_github_credentials);
    app_log(http::LogLevel::info, "GitHub webhook router mounted at /api/webhooks/github");
  } else {
    // Clears the provider explicitly, so one set by an application created earlier in the same
    // process does not stay in force.
    channels::set_github_credentials_provider({});
    app_log(http::LogLevel::warning,
        "GitHub webhook router not mounted: GITHUB_WEBHOOK_SECRET is not set; /api/webhooks/github answers 404");
  }
  if (gateway.enable_docs) mount_docs(app);
  app.add_route({"GET"}, "/health", [](http::Request&) { return http::json_response(200, kHealthBody); });

  StockApp* self = stock.get();
  // The database and store pointers are copied into the hook and so stay alive with it, while auth
  // and self are borrowed from the StockApp that owns the hook. An error returned from here
  // reports a failed start-up; only the configuration and the runtime's start can cause one.
  app.on_startup = [start = std::move(parts.start_runtime), launch = std::move(parts.launch_scheduled_run),
                    database = parts.database, store = parts.store, factory = std::move(parts.channel_factory),
                    gateway, &auth, self]() -> Result<void> {
    auto config = config::get_app_config();
    if (!config) return Error("RuntimeError", "Failed to load configuration during gateway startup: " + config.error());
    http::LoggingSettings s;
    s.enhance_enabled = (*config)->logging.enhance.enabled;
    s.enhance_format = (*config)->logging.enhance.format;
    // A plain cast, so the numbers that logging_level_from_config returns have to match the values
    // of http::LogLevel.
    s.level = static_cast<http::LogLevel>(config::logging_level_from_config((*config)->log_level));
    http::configure_logging(s);
    app_log(http::LogLevel::info, "Configuration loaded successfully");
    warn_if_auth_disabled_enabled();
    app_log(http::LogLevel::info, "Starting API Gateway on " + gateway.host + ":" + std::to_string(gateway.port));
    if (auto telemetry = setup_monocle_tracing_if_enabled(); !telemetry)
      app_log(http::LogLevel::error, "Monocle telemetry set-up failed: " + telemetry.error());
    // None of the memory managers offers a warm-up of its token counter.
    app_log(http::LogLevel::info, "Memory token-count warm-up skipped: the memory manager offers none");
    if (const std::size_t removed = agents::middlewares::cleanup_stale_upload_staging_files(); removed > 0)
      app_log(http::LogLevel::info, "Removed " + std::to_string(removed) + " stale upload staging file(s)");
    // Has to come before start_channels, which needs the runtime's executor to be running. A
    // failure here ends the start-up before channels or the scheduler are touched.
    if (start) LINVO_TRY(start());
    admin_bootstrap(auth, database.get(), store.get());
    // Uses the configuration just loaded, not the snapshot that create_app took for the trace
    // flag.
    start_channels(*self, *config, factory);
    if (database && launch) {
      const auto& section = (*config)->scheduler;
      scheduler::SchedulerSettings settings{static_cast<double>(section.poll_interval_seconds),
                                            static_cast<int>(section.lease_seconds),
                                            static_cast<int>(section.max_concurrent_runs)};
      // Created even when the scheduler is disabled, so the scheduled task routes can still reach
      // it; the enabled setting only decides whether start() is called.
      self->scheduled_task_service = std::make_unique<scheduler::ScheduledTaskService>(
          self->scheduled_tasks, self->scheduled_task_runs, launch, settings, runtime::utc_now,
          [](int level, std::string_view message) {
            http::log_line("app.gateway.scheduler", static_cast<http::LogLevel>(level), message);
          });
      if (section.enabled) self->scheduled_task_service->start();
    }
    return {};
  };
  // The order matters: stop_channels runs its coroutine on the runtime's loop, so the runtime is
  // stopped after it. The scheduler is also stopped before the memory flush and the runtime.
  app.on_shutdown = [stop = std::move(parts.stop_runtime), limit = parts.channel_stop_timeout, self] {
    close_oidc_service();
    stop_channels(*self, limit);
    // Null when start-up never got this far, or when there was no database or launch function.
    if (self->scheduled_task_service) self->scheduled_task_service->stop();
    flush_memory();
    if (stop) stop();
    app_log(http::LogLevel::info, "Shutting down API Gateway");
  };
  return stock;
}

}  // namespace kestrum::gateway::stock
