#include "desktop/src/auth/account_ops.hpp"

#include <chrono>
#include <memory>

#include "base/base64.hpp"
#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "base/record.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/auth/session.hpp"

namespace linvo::app::auth {

namespace {

constexpr std::chrono::milliseconds kLogoutDrain{10000};

// The account context with the session's renewal in place, or the reason there is none.
base::Result<AccountContext> ready_context(shell::App& app, SessionState& session) {
  auto ctx = account_context(app);
  if (ctx) account_session_init(*ctx, session);
  return ctx;
}

// A screenshot larger than this is refused rather than sent (or held in memory) whole.
constexpr std::size_t kScreenshotMaxBytes = 10u << 20;

// The pictures the translator picked, as they travel: each path passes the read guard (the
// program's own folders, key stores and system files are never read for the cloud), and the
// file's name and content go along, never the local path.
base::Result<shell::Json> screenshot_payload(shell::App& app, const std::vector<std::string>& paths) {
  shell::Json out = shell::Json::array();
  if (paths.empty()) return out;
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(app));
  for (const auto& p : paths) {
    LINVO_ASSIGN_OR_RETURN(auto path, files::guard_read_path(roots, std::filesystem::path(p)));
    base::ReadOptions opts;
    opts.max_bytes = kScreenshotMaxBytes;
    LINVO_ASSIGN_OR_RETURN(auto bytes, base::read_file(path, opts));
    out.push_back({{"name", path.filename().string()}, {"content_base64", base::base64_encode(bytes)}});
  }
  return out;
}

template <class Fn>
void on_pool(shell::App& app, shell::Reply reply, Fn fn) {
  app.runtime().spawn_blocking([reply = std::move(reply), fn = std::move(fn)]() mutable { reply(fn()); });
}

}  // namespace

void auth_sms_code(shell::App& app, SessionState& session, std::string phone, shell::Reply reply) {
  on_pool(app, std::move(reply), [&app, &session, phone]() -> base::Result<shell::Json> {
    LINVO_ASSIGN_OR_RETURN(auto ctx, ready_context(app, session));
    return shell::record_reply(account_sms_code(ctx, phone));
  });
}

void auth_login(shell::App& app, SessionState& session, shell::Json args, shell::Reply reply) {
  on_pool(app, std::move(reply), [&app, &session, args = std::move(args)]() -> base::Result<shell::Json> {
    LINVO_ASSIGN_OR_RETURN(auto ctx, ready_context(app, session));
    return shell::record_reply(account_login(ctx, session, args));
  });
}

void auth_logout(shell::App& app, SessionState& session, shell::RuntimeService& runtime, shell::Reply reply) {
  on_pool(app, std::move(reply), [&app, &session, &runtime]() -> base::Result<shell::Json> {
    // The agent's turns get the same orderly stop as at exit, with a longer drain: new work is
    // refused, running turns may finish for up to 10 s, and what is still running then is marked
    // for recovery at the next start instead of being cut off mid-write.
    if (auto stopped = shell::runtime_shutdown_on_exit(runtime, kLogoutDrain); !stopped)
      base::diagnostic_line("[kestrum] logout stop failed: " + stopped.error());
    auto ctx = ready_context(app, session);
    if (ctx) {
      account_logout(*ctx, session);
    } else {
      // Without a valid cloud address the local session still ends.
      (void)with_session_lock(session, [&]() -> base::Result<void> {
        session.set_session(std::nullopt);
        return {};
      });
    }
    return shell::Json();
  });
}

void auth_refresh(shell::App& app, SessionState& session, shell::Reply reply) {
  on_pool(app, std::move(reply), [&app, &session]() -> base::Result<shell::Json> {
    LINVO_ASSIGN_OR_RETURN(auto ctx, ready_context(app, session));
    return shell::record_reply(account_refresh(ctx, session));
  });
}

void account_view(shell::App& app, SessionState& session, std::string method, std::string path, bool null_result,
                  shell::Reply reply) {
  on_pool(app, std::move(reply), [&app, &session, method, path, null_result]() -> base::Result<shell::Json> {
    LINVO_ASSIGN_OR_RETURN(auto ctx, ready_context(app, session));
    LINVO_ASSIGN_OR_RETURN(auto v, account_call(ctx, session, method, path, std::nullopt));
    return null_result ? shell::Json() : v;
  });
}

std::string usage_path(const std::optional<std::string>& cursor) {
  return cursor ? "/v1/me/usage?cursor=" + url_component(*cursor) : "/v1/me/usage";
}

std::string pricing_path(const std::optional<std::string>& price_version) {
  return price_version ? "/v1/pricing?price_version=" + url_component(*price_version) : "/v1/pricing";
}

std::string device_path(const std::string& id) { return "/v1/me/devices/" + url_component(id); }

void submit_feedback(shell::App& app, SessionState& session, runlog::RunLogStore& store, std::string category, std::string body,
                     bool include_logs, std::vector<std::string> screenshots, shell::Reply reply) {
  auto send = [&app, &session, category = std::move(category), body = std::move(body),
               screenshots = std::move(screenshots), reply](std::optional<std::string> logs) mutable {
    on_pool(app, std::move(reply), [&app, &session, category, body, screenshots, logs]() -> base::Result<shell::Json> {
      LINVO_ASSIGN_OR_RETURN(auto shots, screenshot_payload(app, screenshots));
      LINVO_ASSIGN_OR_RETURN(auto ctx, ready_context(app, session));
      shell::Json payload = {{"category", category}, {"body", body}, {"screenshots", std::move(shots)}};
      if (logs) payload["logs"] = *logs;
      return account_call(ctx, session, "POST", "/v1/feedback", payload);
    });
  };
  if (!include_logs) {
    send(std::nullopt);
    return;
  }
  runlog::runlog_export_text(store, std::nullopt, true, [send, reply](base::Result<std::string> text) mutable {
    if (!text) {
      reply(std::move(text).take_error());
      return;
    }
    send(std::move(text.value()));
  });
}

}  // namespace linvo::app::auth
