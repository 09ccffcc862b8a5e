/*
 * Registers the front end's commands for settings, keys, presets, prompt and rule libraries, asset
 * layers, termbases, mining and text files. Each entry pairs a name and its parameters with a
 * small body that reads the arguments, calls the library function and turns its result into JSON
 * or passes its error on. The rules for the data stay in the called functions; the bodies keep no
 * state between calls. Entries are synchronous except the preset export, which has to wait for a
 * dialog. Shared helpers supply the configuration, the credential store or the application data
 * directory to the bodies that need them.
 */
#include "desktop/src/libraries/commands.hpp"

#include <future>
#include <memory>

#include "base/record.hpp"
#include "desktop/src/auth/byok_keys.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/libraries/asset_layers.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/libraries/local_mining.hpp"
#include "desktop/src/libraries/presets.hpp"
#include "desktop/src/libraries/prompt_libraries.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/libraries/rule_migrations.hpp"
#include "desktop/src/libraries/settings.hpp"
#include "desktop/src/libraries/templates.hpp"
#include "desktop/src/libraries/termbases.hpp"
#include "desktop/src/libraries/text_files.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/records/preset.hpp"
#include "desktop/src/records/prompt_library.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "platform/shell.hpp"

namespace linvo::app::libraries {


namespace {

const shell::AppConfig& cfg(shell::Args& a) { return a.app().config(); }

// The key commands run on the store of "linvo-login"; failing to open it rejects the command.
template <class Body>
base::Result<shell::Json> with_store(shell::Args& a, Body body) {
  // Opened anew for each call and owned by this frame. The body gets a reference that ends with
  // the call, so it must finish its work with the store before it returns.
  auto store = auth::login_credential_store(cfg(a));
  if (!store) return std::move(store).take_error();
  return body(**store);
}

// The platform's save dialog runs on the window's loop; the command's task waits for it.
base::Result<std::optional<std::string>> ask_save_path(shell::App& app, const std::string& default_name) {
  platform::Shell* shell = app.shell();
  // Without a window there is no loop to run the dialog, and waiting for an answer would never
  // end.
  if (!shell) return base::Error{"保存对话框不可用:没有窗口"};
  platform::DialogOptions options;
  options.title = "导出预设";
  options.default_path = default_name;
  options.filters = {platform::FileFilter{"qzprompt", {"qzprompt"}}};
  // The promise is shared because std::promise can only be moved, while the posted closure holding
  // this pointer stays copyable. The closure also copies the options and so does not depend on
  // this frame.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  shell->post([shell, options, chosen] { chosen->set_value(shell->save_file_dialog(options)); });
  // Blocks until the posted closure has run. Calling this on the window's own loop would deadlock,
  // since that loop is what has to run the closure.
  return answer.get();
}

void register_settings_commands(shell::CommandTable& t) {
  // The captured table reference is used only while registering. The stored bodies do not hold it,
  // so they do not depend on this function's frame.
  auto add = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add({std::move(name), shell::CommandKind::sync, std::move(params), std::move(body), {}});
  };
  // The record type named here must be the one the bodies request through a.record, as with Preset
  // in save_preset. The two are written separately and have to be changed together.
  const shell::ArgKind preset_arg = shell::record_arg(&base::read_record<records::Preset>);
  const shell::ArgKind prompt_lib_arg = shell::record_arg(&base::read_record<records::PromptTemplate>);

  // ---- settings ----
  add("load_settings", {shell::app_param()}, [](shell::Args& a) -> base::Result<shell::Json> {
    auto r = load_settings(cfg(a));
    if (!r) return std::move(r).take_error();
    // Two levels are unpacked here: a failed load was rejected above, and a load that found no
    // document succeeds with an empty JSON value. The front end can therefore tell "nothing saved
    // yet" from an error.
    return *r ? shell::Json(**r) : shell::Json();
  });
  add("save_settings", {shell::app_param(), shell::arg("json", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> { return shell::null_reply(save_settings(cfg(a), a.text("json"))); });

  // ---- the user's own keys ----
  // An unknown provider is refused before the store is opened.
  add("byok_status", {shell::arg("provider", shell::ArgKind::text())}, [](shell::Args& a) -> base::Result<shell::Json> {
    if (!auth::byok_entry_of(a.text("provider"))) return base::Error{std::string(kProviderNotEnabled)};
    // Capturing by reference is enough because with_store runs the lambda before it returns, while
    // the arguments are still alive.
    return with_store(a, [&](platform::CredentialStore& s) { return shell::record_reply(byok_status(s, a.text("provider"))); });
  });
  add("byok_set", {shell::arg("provider", shell::ArgKind::text()), shell::arg("key", shell::ArgKind::text())}, [](shell::Args& a) -> base::Result<shell::Json> {
    if (!auth::byok_entry_of(a.text("provider"))) return base::Error{std::string(kProviderNotEnabled)};
    return with_store(a, [&](platform::CredentialStore& s) {
      // The reply carries no data whether the key was stored or, for a blank key, its entry
      // deleted.
      return shell::null_reply(byok_set(s, a.text("provider"), a.text("key")));
    });
  });
  // The name stays registered so that a caller still using it gets the text pointing to
  // byok_status. The body ignores its arguments and reads no key.
  add("byok_get", {shell::arg("provider", shell::ArgKind::text())},
      [](shell::Args&) -> base::Result<shell::Json> { return base::Error{std::string(kByokGetRetired)}; });
  add("byok_migrate", {shell::app_param()}, [](shell::Args& a) -> base::Result<shell::Json> {
    // The store fails to open only when the application data directory cannot be resolved, and
    // then there is no settings document to move keys out of either.
    auto store = auth::login_credential_store(cfg(a));
    // Having nothing to migrate counts as success, so this answers true instead of rejecting as
    // with_store would.
    if (!store) return shell::Json(true);
    return shell::Json(byok_migrate(cfg(a), **store));
  });
  // Takes no parameters because only the process environment is consulted, so neither the
  // configuration nor the store is needed.
  add("api_key_status", {}, [](shell::Args&) -> base::Result<shell::Json> { return shell::Json(api_key_status()); });

  // ---- built-in templates ----
  add("default_templates", {}, [](shell::Args&) -> base::Result<shell::Json> { return shell::record_json(default_templates()); });

  // ---- presets ----
  add("list_presets", {shell::app_param()}, [](shell::Args& a) -> base::Result<shell::Json> {
    return shell::record_reply(list_presets(cfg(a)));
  });
  add("save_preset", {shell::app_param(), shell::arg("preset", preset_arg)}, [](shell::Args& a) -> base::Result<shell::Json> {
    return shell::record_reply(save_preset(cfg(a), a.record<records::Preset>("preset")));
  });
  add("rename_preset", {shell::app_param(), shell::arg("oldName", shell::ArgKind::text()), shell::arg("newName", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return shell::record_reply(rename_preset(cfg(a), a.text("oldName"), a.text("newName")));
      });
  add("delete_preset", {shell::app_param(), shell::arg("name", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> { return shell::null_reply(delete_preset(cfg(a), a.text("name"))); });
  add("read_preset_file", {shell::app_param(), shell::arg("path", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> { return shell::record_reply(read_preset_file(cfg(a), a.text("path"))); });
  (void)t.add(shell::CommandDefinition::async_command("export_preset", {shell::app_param(), shell::arg("name", shell::ArgKind::text())},
                                         [](shell::Args a, shell::Reply reply) {
                                           shell::App& app = a.app();
                                           // This call blocks its thread while the user picks a
                                           // path, which is why the command is asynchronous. The
                                           // export supplies the default file name through the
                                           // callback and gets back the chosen path, or nothing.
                                           auto r = export_preset(app.config(), a.text("name"),
                                                                  [&app](const std::string& default_name) {
                                                                    return ask_save_path(app, default_name);
                                                                  });
                                           // Returning here keeps the reply to exactly one per
                                           // call; falling through would answer a second time and
                                           // read a result that holds an error.
                                           if (!r) return reply(std::move(r).take_error());
                                           reply(shell::Json(*r));
                                         }));

  // ---- prompt libraries ----
  add("list_promptlibs", {shell::app_param()}, [](shell::Args& a) -> base::Result<shell::Json> {
    return shell::record_reply(list_promptlibs(cfg(a)));
  });
  add("load_promptlib", {shell::app_param(), shell::arg("id", shell::ArgKind::text())}, [](shell::Args& a) -> base::Result<shell::Json> {
    auto r = load_promptlib(cfg(a), a.text("id"));
    if (!r) return std::move(r).take_error();
    // As in load_settings, a library that does not exist is an empty value and not an error.
    return *r ? shell::record_json(**r) : shell::Json();
  });
  add("save_promptlib",
      {shell::app_param(), shell::arg("id", shell::ArgKind::text()), shell::arg("lib", prompt_lib_arg), shell::arg("expectedRevision", shell::ArgKind::u64())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        // The expected revision is only handed on; no comparison is made here. The same holds for
        // the delete command below.
        return shell::record_reply(
            save_promptlib(cfg(a), a.text("id"), a.record<records::PromptTemplate>("lib"), a.u64("expectedRevision")));
      });
  add("delete_promptlib", {shell::app_param(), shell::arg("id", shell::ArgKind::text()), shell::arg("expectedRevision", shell::ArgKind::u64())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return shell::null_reply(delete_promptlib(cfg(a), a.text("id"), a.u64("expectedRevision")));
      });
  add("migrate_promptlib_save", {shell::app_param(), shell::arg("sourceKey", shell::ArgKind::text()), shell::arg("lib", prompt_lib_arg)},
      [](shell::Args& a) -> base::Result<shell::Json> {
        // Unlike save_promptlib, this passes a source key in place of an id and takes no expected
        // revision.
        return shell::record_reply(migrate_promptlib_save(cfg(a), a.text("sourceKey"), a.record<records::PromptTemplate>("lib")));
      });
}

// ---- rule libraries, migrations, asset layers, termbases, mining, text files ----



namespace fs = std::filesystem;

template <class T>
shell::Json records_reply(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] and not as null, so the front end
  // can iterate over it without a check.
  shell::Json out = shell::Json::array();
  for (const auto& i : items) out.push_back(shell::record_json(i));
  return out;
}

// The initialisers follow the field order of AssetLayer. Name and file path have the same type, so
// swapping them would still compile and select the wrong file. An unknown layer text is not caught
// here but refused when asset_layer_path resolves it.
AssetLayer layer_of(shell::Args& a) { return AssetLayer{a.text("layer"), a.opt_text("name"), a.opt_text("filePath")}; }

// Shared by load_asset and save_asset. The names must match those read in layer_of. Name and
// filePath are optional because which one is needed depends on the layer: "lib" and "category"
// need the name, "file" needs the path and "global" needs neither.
std::vector<shell::Param> layer_params() {
  return {shell::app_param(), shell::arg("layer", shell::ArgKind::text()), shell::opt_arg("name", shell::ArgKind::text()),
          shell::opt_arg("filePath", shell::ArgKind::text())};
}

// The body with the application data directory, or the platform's text when it is unknown.
template <class Body>
shell::SyncBody with_app_data(Body body) {
  // The body is captured by value because the returned function is kept in the command table long
  // after this call has ended.
  return [body](shell::Args& a) -> base::Result<shell::Json> {
    // Resolved on every call, not at registration, so a failure rejects that one command and the
    // body never runs without a directory.
    LINVO_ASSIGN_OR_RETURN(fs::path dir, shell::app_data_dir(cfg(a)));
    return body(a, dir);
  };
}

void register_rule_asset_commands(shell::CommandTable& t) {
  auto add = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add({std::move(name), shell::CommandKind::sync, std::move(params), std::move(body), {}});
  };
  // One definition copied into each command that takes a library or termbase id, so they all read
  // it under the same argument name.
  const shell::Param id_arg = shell::arg("id", shell::ArgKind::text());

  // ---- rule libraries ----
  add("list_rulelibs", {shell::app_param()}, with_app_data([](shell::Args&, const fs::path& dir) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto libs, list_rulelibs(dir));
        return records_reply(libs);
      }));
  add("load_rulelib", {shell::app_param(), id_arg}, with_app_data([](shell::Args& a, const fs::path& dir) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto loaded, load_rulelib(dir, a.text("id")));
        // A library that was not found answers with an empty value; errors were already returned
        // by the macro above.
        if (!loaded) return shell::Json();
        // The library is passed on as its own compact JSON text, with the digest from the same
        // load beside it, so both describe one state of the library.
        return shell::record_json(records::LoadedRuleLibrary{records::RawJson{base::to_compact(loaded->lib)}, loaded->digest});
      }));
  add("save_rulelib",
      {shell::app_param(), id_arg, shell::arg("lib", shell::record_arg(&base::read_record<records::RuleLibrary>)), shell::arg("expectedRevision", shell::ArgKind::u64())},
      with_app_data([](shell::Args& a, const fs::path& dir) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(std::uint64_t rev,
                               write_rulelib(dir, a.text("id"), a.record<records::RuleLibrary>("lib"), a.u64("expectedRevision")));
        // The reply is the bare revision number that write_rulelib returned.
        return shell::Json(rev);
      }));
  add("delete_rulelib", {shell::app_param(), id_arg}, with_app_data([](shell::Args& a, const fs::path& dir) -> base::Result<shell::Json> {
        // No expected revision is taken here, in contrast to delete_promptlib, so the front end
        // cannot make this deletion conditional on the state it last saw.
        return shell::null_reply(delete_rulelib(dir, a.text("id")));
      }));

  // ---- migrations ----
  add("migrate_rulelibs_eager",
      {shell::app_param(), shell::arg("input", shell::record_arg(&records::eager_input_from_value)), shell::arg("dryRun", shell::ArgKind::boolean())},
      with_app_data([](shell::Args& a, const fs::path& dir) -> base::Result<shell::Json> {
        // The input has a reader of its own, eager_input_from_value, instead of the generic
        // read_record. dryRun is passed through; the reply has the same shape for both values.
        LINVO_ASSIGN_OR_RETURN(auto result, migrate_rulelibs_eager(dir, a.record<records::EagerInput>("input"), a.boolean("dryRun")));
        return shell::record_json(result);
      }));
  add("migrate_rulelib_for_file",
      {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::arg("input", shell::record_arg(&base::read_record<records::Asset>)),
       shell::arg("dryRun", shell::ArgKind::boolean())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        // Does not use with_app_data because an unresolved directory must answer "unknown path"
        // here instead of the platform's text.
        auto dir = shell::app_data_dir(cfg(a));
        if (!dir) return base::Error{"unknown path"};
        LINVO_ASSIGN_OR_RETURN(auto result,
                               migrate_rulelib_for_file(*dir, a.text("path"), a.record<records::Asset>("input"), a.boolean("dryRun")));
        // The migration may succeed without a result, which is answered with an empty value.
        if (!result) return shell::Json();
        return shell::record_json(*result);
      });

  // ---- asset layers, termbases, categories ----
  add("load_asset", layer_params(), [](shell::Args& a) -> base::Result<shell::Json> {
    // Takes the configuration and not a directory, because load_asset resolves the data directory
    // itself before applying the path guard. That is why the asset commands are not wrapped in
    // with_app_data.
    LINVO_ASSIGN_OR_RETURN(auto asset, load_asset(cfg(a), layer_of(a)));
    if (!asset) return shell::Json();
    return records::asset_to_value(*asset);
  });
  // Copies the load parameters and appends the document, so loading and saving select a layer in
  // the same way.
  std::vector<shell::Param> save_params = layer_params();
  save_params.push_back(shell::arg("asset", shell::record_arg(&base::read_record<records::Asset>)));
  add("save_asset", save_params, [](shell::Args& a) -> base::Result<shell::Json> {
    // A save refused as stale arrives here as an ordinary error, and its text reaches the front
    // end through the reply.
    return shell::null_reply(save_asset(cfg(a), layer_of(a), a.record<records::Asset>("asset")));
  });
  add("list_termbases", {shell::app_param()}, with_app_data([](shell::Args&, const fs::path& dir) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto items, list_termbases(dir));
        return records_reply(items);
      }));
  add("delete_termbase", {shell::app_param(), id_arg}, with_app_data([](shell::Args& a, const fs::path& dir) -> base::Result<shell::Json> {
        return shell::null_reply(delete_termbase(dir, a.text("id")));
      }));
  add("list_categories", {shell::app_param()}, with_app_data([](shell::Args&, const fs::path& dir) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto names, list_category_files(dir));
        return shell::Json(names);
      }));
  add("migrate_category_termbases", {shell::app_param()}, with_app_data([](shell::Args&, const fs::path& dir) -> base::Result<shell::Json> {
        // The migration returns a plain list, not a result, so the only error this body can answer
        // with is an unresolved data directory.
        return records_reply(migrate_category_termbases(dir));
      }));

  // ---- local mining ----
  add("mine_candidates", {shell::arg("pairs", shell::record_arg(&records::pair_list_from_value))}, [](shell::Args& a) -> base::Result<shell::Json> {
    // Works on the given pairs alone, so it needs neither the application nor its configuration.
    return records_reply(mine_candidates(a.record<std::vector<records::Pair>>("pairs")));
  });
  add("mine_corrections", {shell::app_param(), shell::arg("origPath", shell::ArgKind::text()), shell::arg("finalPath", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        // Takes two file paths, so unlike mine_candidates it also needs the configuration and can
        // fail.
        LINVO_ASSIGN_OR_RETURN(auto result, mine_corrections(cfg(a), a.text("origPath"), a.text("finalPath")));
        return shell::record_json(result);
      });

  // ---- text files ----
  add("read_text_file", {shell::app_param(), shell::arg("path", shell::ArgKind::text())}, [](shell::Args& a) -> base::Result<shell::Json> {
    LINVO_ASSIGN_OR_RETURN(std::string text, read_text_file(cfg(a), a.text("path")));
    return shell::Json(std::move(text));
  });
  add("write_text_file", {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::arg("content", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return shell::null_reply(write_text_file(cfg(a), a.text("path"), a.text("content")));
      });
}

}  // namespace

// The order of the two calls is free, since neither group uses anything the other registers. A new
// group of commands has to be called from here to become reachable.
void register_library_commands(shell::CommandTable& table) {
  register_settings_commands(table);
  register_rule_asset_commands(table);
}

}  // namespace linvo::app::libraries
