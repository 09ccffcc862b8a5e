/*
 * Fills the command table with asynchronous account commands. Each definition pairs a name with
 * the managed states and typed arguments it takes and a handler that reads them back from Args by
 * key, so a key has to be spelled the same in both places. The handlers do little but pass those
 * values and the Reply on, which leaves the answering to the called function. Plain cloud requests
 * share account_view, while login, logout, refresh, the SMS code and feedback each have a function
 * of their own.
 */
#include "desktop/src/auth/commands.hpp"

#include "desktop/src/auth/account_ops.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::auth {

void register_auth_commands(shell::CommandTable& t) {
  // The key "state" is what the handlers pass to a.state<SessionState>, so the two change
  // together.
  auto state = [] { return shell::state_param<SessionState>("state"); };
  auto text = [](const char* key) { return shell::arg(key, shell::ArgKind::text()); };
  // Registers a command that takes no arguments from its caller, for a request whose method and
  // path are fixed at registration.
  auto view = [&](const char* name, const char* method, const char* path, bool null_result) {
    // The handler runs after this function has returned, so it captures owned copies of the
    // strings by value. Capturing by reference is fine for view itself, which is used only during
    // registration.
    std::string m = method, p = path;
    (void)t.add(shell::CommandDefinition::async_command(name, {shell::app_param(), state()}, [m, p, null_result](shell::Args a, shell::Reply reply) {
      account_view(a.app(), a.state<SessionState>("state"), m, p, null_result, std::move(reply));
    }));
  };

  (void)t.add(shell::CommandDefinition::async_command("auth_sms_code", {state(), text("phone")}, [](shell::Args a, shell::Reply reply) {
    auth_sms_code(a.app(), a.state<SessionState>("state"), a.text("phone"), std::move(reply));
  }));
  (void)t.add(shell::CommandDefinition::async_command(
      "auth_login",
      {shell::app_param(), state(), text("phone"), text("code"), text("challengeId"), text("deviceName"), text("platform"),
       text("agreementVersion")},
      [](shell::Args a, shell::Reply reply) {
        shell::Json args = shell::Json::object();
        // These names repeat the text parameters declared above and become the keys of the JSON
        // object given to auth_login. A new login field has to be added to both lists.
        for (const char* k : {"phone", "code", "challengeId", "deviceName", "platform", "agreementVersion"})
          args[k] = a.text(k);
        auth_login(a.app(), a.state<SessionState>("state"), std::move(args), std::move(reply));
      }));
  (void)t.add(shell::CommandDefinition::async_command(
      "auth_logout", {state(), shell::state_param<shell::RuntimeService>("runtime")}, [](shell::Args a, shell::Reply reply) {
        auth_logout(a.app(), a.state<SessionState>("state"), a.state<shell::RuntimeService>("runtime"), std::move(reply));
      }));
  (void)t.add(shell::CommandDefinition::async_command("auth_refresh", {shell::app_param(), state()}, [](shell::Args a, shell::Reply reply) {
    auth_refresh(a.app(), a.state<SessionState>("state"), std::move(reply));
  }));
  view("auth_me", "GET", "/v1/me", false);
  view("auth_devices", "GET", "/v1/me/devices", false);
  view("get_wallet", "GET", "/v1/me/wallet", false);
  view("open_feedback_admin", "POST", "/v1/feedback/admin-ticket", false);
  (void)t.add(shell::CommandDefinition::async_command("auth_remove_device", {shell::app_param(), state(), text("id")},
                                         [](shell::Args a, shell::Reply reply) {
                                           // The path depends on the id argument, so it is built
                                           // on each call and view cannot serve here. This is the
                                           // one account_view request that passes true for
                                           // null_result.
                                           account_view(a.app(), a.state<SessionState>("state"), "DELETE",
                                                        device_path(a.text("id")), true, std::move(reply));
                                         }));
  (void)t.add(shell::CommandDefinition::async_command("get_usage", {shell::app_param(), state(), shell::opt_arg("cursor", shell::ArgKind::text())},
                                         [](shell::Args a, shell::Reply reply) {
                                           // The cursor may be absent. The optional goes to
                                           // usage_path as it is, which leaves the choice of path
                                           // for that case to that function.
                                           account_view(a.app(), a.state<SessionState>("state"), "GET",
                                                        usage_path(a.opt_text("cursor")), false, std::move(reply));
                                         }));
  (void)t.add(shell::CommandDefinition::async_command(
      "get_pricing", {shell::app_param(), state(), shell::opt_arg("priceVersion", shell::ArgKind::text())}, [](shell::Args a, shell::Reply reply) {
        account_view(a.app(), a.state<SessionState>("state"), "GET", pricing_path(a.opt_text("priceVersion")), false,
                     std::move(reply));
      }));
  (void)t.add(shell::CommandDefinition::async_command(
      "submit_feedback",
      {shell::app_param(), state(), shell::state_param<runlog::RunLogStore>("runlogStore"), text("category"), text("body"),
       shell::arg("includeLogs", shell::ArgKind::boolean()), shell::arg("screenshots", shell::ArgKind::list(shell::ArgKind::text()))},
      [](shell::Args a, shell::Reply reply) {
        std::vector<std::string> shots;
        // get throws on an element that is not a string, so this loop relies on the list-of-text
        // kind declared for "screenshots". An empty list gives an empty vector.
        for (const auto& s : a.json("screenshots")) shots.push_back(s.get<std::string>());
        submit_feedback(a.app(), a.state<SessionState>("state"), a.state<runlog::RunLogStore>("runlogStore"),
                        a.text("category"), a.text("body"), a.boolean("includeLogs"), std::move(shots),
                        std::move(reply));
      }));
}

}  // namespace linvo::app::auth
