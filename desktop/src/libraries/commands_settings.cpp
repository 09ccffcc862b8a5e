/*
 * Connects the settings, key, template, preset and prompt-library commands to their
 * implementations. The synchronous ones read their arguments by name, call a function with the
 * configuration or an opened credential store, and wrap its result as the reply. The key commands
 * that need a store go through with_store or open it themselves, and the store lasts only for that
 * call. Exporting a preset is the one asynchronous command, because it has to wait until a dialog
 * on the window's loop has been answered.
 */
#include "desktop/src/libraries/commands_settings.hpp"

#include <future>
#include <memory>

#include "desktop/src/auth/byok_keys.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/libraries/presets.hpp"
#include "desktop/src/libraries/prompt_libraries.hpp"
#include "desktop/src/libraries/settings.hpp"
#include "desktop/src/libraries/templates.hpp"
#include "desktop/src/records/preset.hpp"
#include "desktop/src/records/prompt_library.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "platform/shell.hpp"

namespace linvo::app {

namespace {

const AppConfig& cfg(Args& a) { return a.app().config(); }

// The key commands run on the store of "linvo-login"; failing to open it rejects the command.
template <class Body>
base::Result<Json> with_store(Args& a, Body body) {
  // The store belongs to this call, so the body gets a reference that it must not keep after
  // returning.
  auto store = login_credential_store(cfg(a));
  if (!store) return std::move(store).take_error();
  return body(**store);
}

// The platform's save dialog runs on the window's loop; the command's task waits for it.
base::Result<std::optional<std::string>> ask_save_path(App& app, const std::string& default_name) {
  platform::Shell* shell = app.shell();
  // Without a window there is no loop to post to, so the request fails here and never reaches the
  // wait below.
  if (!shell) return base::Error{"保存对话框不可用:没有窗口"};
  platform::DialogOptions options;
  options.title = "导出预设";
  options.default_path = default_name;
  // Limits the dialog to one file type, with the same word as label and extension.
  options.filters = {platform::FileFilter{"qzprompt", {"qzprompt"}}};
  // A std::promise cannot be copied; holding it through a shared_ptr lets the posted closure be
  // copied and keeps the promise alive until the dialog has answered.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  // Captures by value, so the closure does not depend on this stack frame.
  shell->post([shell, options, chosen] { chosen->set_value(shell->save_file_dialog(options)); });
  // Blocks until the posted closure has set the value. Calling this from the window's own loop
  // would deadlock, since the closure could not run while the loop waits here. An empty optional
  // from the dialog is passed on as it is.
  return answer.get();
}

}  // namespace

void register_settings_library_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add({std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };
  // The converter given here and the type named in a.record<...> in the bodies must agree: Preset
  // for this one, PromptTemplate for the next.
  const ArgKind preset_arg = record_arg(&preset_from_value);
  const ArgKind prompt_lib_arg = record_arg(&prompt_template_from_value);

  // ---- settings ----
  add("load_settings", {app_param()}, [](Args& a) -> base::Result<Json> {
    // The result has two layers: a failure returns its error, and a success may still hold no
    // settings, which answers null. The error check must come first, since *r is only valid on
    // success.
    auto r = load_settings(cfg(a));
    if (!r) return std::move(r).take_error();
    return *r ? Json(**r) : Json();
  });
  add("save_settings", {app_param(), arg("json", ArgKind::text())},
      [](Args& a) -> base::Result<Json> { return null_reply(save_settings(cfg(a), a.text("json"))); });

  // ---- the user's own keys ----
  // An unknown provider is refused before the store is opened.
  add("byok_status", {arg("provider", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    if (!byok_entry_of(a.text("provider"))) return base::Error{std::string(kProviderNotEnabled)};
    // Capturing by reference is fine because with_store runs the lambda before it returns, while
    // the arguments are still alive.
    return with_store(a, [&](platform::CredentialStore& s) { return record_reply(byok_status(s, a.text("provider"))); });
  });
  add("byok_set", {arg("provider", ArgKind::text()), arg("key", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    // The same test as in byok_status, so a key for an unknown provider is turned down before
    // anything could be written.
    if (!byok_entry_of(a.text("provider"))) return base::Error{std::string(kProviderNotEnabled)};
    return with_store(a, [&](platform::CredentialStore& s) {
      return null_reply(byok_set(s, a.text("provider"), a.text("key")));
    });
  });
  // Still registered with its parameter, but it answers every call with the same error and opens
  // no store, so this command never hands out a stored key.
  add("byok_get", {arg("provider", ArgKind::text())},
      [](Args&) -> base::Result<Json> { return base::Error{std::string(kByokGetRetired)}; });
  add("byok_migrate", {app_param()}, [](Args& a) -> base::Result<Json> {
    // The store fails to open only when the application data directory cannot be resolved, and
    // then there is no settings document to move keys out of either.
    auto store = login_credential_store(cfg(a));
    if (!store) return Json(true);
    // The value from byok_migrate is the whole reply; the early return above answers with a plain
    // true instead.
    return Json(byok_migrate(cfg(a), **store));
  });
  add("api_key_status", {}, [](Args&) -> base::Result<Json> { return Json(api_key_status()); });

  // ---- built-in templates ----
  add("default_templates", {}, [](Args&) -> base::Result<Json> { return record_json(default_templates()); });

  // ---- presets ----
  add("list_presets", {app_param()}, [](Args& a) -> base::Result<Json> {
    return record_reply(list_presets(cfg(a)));
  });
  add("save_preset", {app_param(), arg("preset", preset_arg)}, [](Args& a) -> base::Result<Json> {
    // The preset has already been converted from the call's JSON by preset_from_value; the body
    // only picks it up by type and name.
    return record_reply(save_preset(cfg(a), a.record<Preset>("preset")));
  });
  add("rename_preset", {app_param(), arg("oldName", ArgKind::text()), arg("newName", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        return record_reply(rename_preset(cfg(a), a.text("oldName"), a.text("newName")));
      });
  add("delete_preset", {app_param(), arg("name", ArgKind::text())},
      [](Args& a) -> base::Result<Json> { return null_reply(delete_preset(cfg(a), a.text("name"))); });
  add("read_preset_file", {app_param(), arg("path", ArgKind::text())},
      [](Args& a) -> base::Result<Json> { return record_reply(read_preset_file(cfg(a), a.text("path"))); });
  (void)t.add(CommandSpec::async_command("export_preset", {app_param(), arg("name", ArgKind::text())},
                                         [](Args a, Reply reply) {
                                           // The reference is also captured by the callback below,
                                           // which runs while export_preset is still asking for a
                                           // path.
                                           App& app = a.app();
                                           auto r = export_preset(app.config(), a.text("name"),
                                                                  [&app](const std::string& default_name) {
                                                                    // export_preset supplies the default file name and
                                                                    // gets the chosen path back, so it needs to know
                                                                    // nothing about windows or dialogs.
                                                                    return ask_save_path(app, default_name);
                                                                  });
                                           // Returning here keeps the command to one reply: either
                                           // the error or the value below is sent, not both.
                                           if (!r) return reply(std::move(r).take_error());
                                           reply(Json(*r));
                                         }));

  // ---- prompt libraries ----
  add("list_promptlibs", {app_param()}, [](Args& a) -> base::Result<Json> {
    return record_reply(list_promptlibs(cfg(a)));
  });
  add("load_promptlib", {app_param(), arg("id", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    // As with the settings, an error is returned first, and a library that is not there answers
    // null.
    auto r = load_promptlib(cfg(a), a.text("id"));
    if (!r) return std::move(r).take_error();
    return *r ? record_json(**r) : Json();
  });
  add("save_promptlib",
      {app_param(), arg("id", ArgKind::text()), arg("lib", prompt_lib_arg), arg("expectedRevision", ArgKind::u64())},
      [](Args& a) -> base::Result<Json> {
        // The revision the caller last saw goes along with the library; this wrapper does not
        // compare it.
        return record_reply(
            save_promptlib(cfg(a), a.text("id"), a.record<PromptTemplate>("lib"), a.u64("expectedRevision")));
      });
  add("delete_promptlib", {app_param(), arg("id", ArgKind::text()), arg("expectedRevision", ArgKind::u64())},
      [](Args& a) -> base::Result<Json> {
        // Deleting a prompt library takes an expected revision as well, whereas delete_rulelib
        // takes the id alone.
        return null_reply(delete_promptlib(cfg(a), a.text("id"), a.u64("expectedRevision")));
      });
  add("migrate_promptlib_save", {app_param(), arg("sourceKey", ArgKind::text()), arg("lib", prompt_lib_arg)},
      [](Args& a) -> base::Result<Json> {
        // Takes a source key where save_promptlib takes an id and a revision, so the caller does
        // not name the target id.
        return record_reply(migrate_promptlib_save(cfg(a), a.text("sourceKey"), a.record<PromptTemplate>("lib")));
      });
}

}  // namespace linvo::app
