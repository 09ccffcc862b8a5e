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

const AppConfig& cfg(Args& a) { return a.app().config(); }

// The key commands run on the store of "linvo-login"; failing to open it rejects the command.
template <class Body>
base::Result<Json> with_store(Args& a, Body body) {
  auto store = login_credential_store(cfg(a));
  if (!store) return std::move(store).take_error();
  return body(**store);
}

// The platform's save dialog runs on the window's loop; the command's task waits for it.
base::Result<std::optional<std::string>> ask_save_path(App& app, const std::string& default_name) {
  platform::Shell* shell = app.shell();
  if (!shell) return base::Error{"保存对话框不可用:没有窗口"};
  platform::DialogOptions options;
  options.title = "导出预设";
  options.default_path = default_name;
  options.filters = {platform::FileFilter{"qzprompt", {"qzprompt"}}};
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  shell->post([shell, options, chosen] { chosen->set_value(shell->save_file_dialog(options)); });
  return answer.get();
}

void register_settings_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add({std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };
  const ArgKind preset_arg = record_arg(&base::read_record<Preset>);
  const ArgKind prompt_lib_arg = record_arg(&base::read_record<PromptTemplate>);

  // ---- settings ----
  add("load_settings", {app_param()}, [](Args& a) -> base::Result<Json> {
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
    return with_store(a, [&](platform::CredentialStore& s) { return record_reply(byok_status(s, a.text("provider"))); });
  });
  add("byok_set", {arg("provider", ArgKind::text()), arg("key", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    if (!byok_entry_of(a.text("provider"))) return base::Error{std::string(kProviderNotEnabled)};
    return with_store(a, [&](platform::CredentialStore& s) {
      return null_reply(byok_set(s, a.text("provider"), a.text("key")));
    });
  });
  add("byok_get", {arg("provider", ArgKind::text())},
      [](Args&) -> base::Result<Json> { return base::Error{std::string(kByokGetRetired)}; });
  add("byok_migrate", {app_param()}, [](Args& a) -> base::Result<Json> {
    // The store fails to open only when the application data directory cannot be resolved, and
    // then there is no settings document to move keys out of either.
    auto store = login_credential_store(cfg(a));
    if (!store) return Json(true);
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
  (void)t.add(CommandDefinition::async_command("export_preset", {app_param(), arg("name", ArgKind::text())},
                                         [](Args a, Reply reply) {
                                           App& app = a.app();
                                           auto r = export_preset(app.config(), a.text("name"),
                                                                  [&app](const std::string& default_name) {
                                                                    return ask_save_path(app, default_name);
                                                                  });
                                           if (!r) return reply(std::move(r).take_error());
                                           reply(Json(*r));
                                         }));

  // ---- prompt libraries ----
  add("list_promptlibs", {app_param()}, [](Args& a) -> base::Result<Json> {
    return record_reply(list_promptlibs(cfg(a)));
  });
  add("load_promptlib", {app_param(), arg("id", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    auto r = load_promptlib(cfg(a), a.text("id"));
    if (!r) return std::move(r).take_error();
    return *r ? record_json(**r) : Json();
  });
  add("save_promptlib",
      {app_param(), arg("id", ArgKind::text()), arg("lib", prompt_lib_arg), arg("expectedRevision", ArgKind::u64())},
      [](Args& a) -> base::Result<Json> {
        return record_reply(
            save_promptlib(cfg(a), a.text("id"), a.record<PromptTemplate>("lib"), a.u64("expectedRevision")));
      });
  add("delete_promptlib", {app_param(), arg("id", ArgKind::text()), arg("expectedRevision", ArgKind::u64())},
      [](Args& a) -> base::Result<Json> {
        return null_reply(delete_promptlib(cfg(a), a.text("id"), a.u64("expectedRevision")));
      });
  add("migrate_promptlib_save", {app_param(), arg("sourceKey", ArgKind::text()), arg("lib", prompt_lib_arg)},
      [](Args& a) -> base::Result<Json> {
        return record_reply(migrate_promptlib_save(cfg(a), a.text("sourceKey"), a.record<PromptTemplate>("lib")));
      });
}

// ---- rule libraries, migrations, asset layers, termbases, mining, text files ----



namespace fs = std::filesystem;

template <class T>
Json records_reply(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(record_json(i));
  return out;
}

AssetLayer layer_of(Args& a) { return AssetLayer{a.text("layer"), a.opt_text("name"), a.opt_text("filePath")}; }

std::vector<Param> layer_params() {
  return {app_param(), arg("layer", ArgKind::text()), opt_arg("name", ArgKind::text()),
          opt_arg("filePath", ArgKind::text())};
}

// The body with the application data directory, or the platform's text when it is unknown.
template <class Body>
SyncBody with_app_data(Body body) {
  return [body](Args& a) -> base::Result<Json> {
    LINVO_ASSIGN_OR_RETURN(fs::path dir, app_data_dir(cfg(a)));
    return body(a, dir);
  };
}

void register_rule_asset_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add({std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };
  const Param id_arg = arg("id", ArgKind::text());

  // ---- rule libraries ----
  add("list_rulelibs", {app_param()}, with_app_data([](Args&, const fs::path& dir) -> base::Result<Json> {
        Json out = Json::array();
        for (const auto& s : list_rulelibs(dir)) out.push_back(record_json(s));
        return out;
      }));
  add("load_rulelib", {app_param(), id_arg}, with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        LINVO_ASSIGN_OR_RETURN(auto loaded, load_rulelib(dir, a.text("id")));
        if (!loaded) return Json();
        return record_json(LoadedRuleLibrary{RawJson{base::to_compact(loaded->lib)}, loaded->digest});
      }));
  add("save_rulelib",
      {app_param(), id_arg, arg("lib", record_arg(&base::read_record<RuleLibrary>)), arg("expectedRevision", ArgKind::u64())},
      with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        LINVO_ASSIGN_OR_RETURN(std::uint64_t rev,
                               write_rulelib(dir, a.text("id"), a.record<RuleLibrary>("lib"), a.u64("expectedRevision")));
        return Json(rev);
      }));
  add("delete_rulelib", {app_param(), id_arg}, with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        return null_reply(delete_rulelib(dir, a.text("id")));
      }));

  // ---- migrations ----
  add("migrate_rulelibs_eager",
      {app_param(), arg("input", record_arg(&eager_input_from_value)), arg("dryRun", ArgKind::boolean())},
      with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        LINVO_ASSIGN_OR_RETURN(auto result, migrate_rulelibs_eager(dir, a.record<EagerInput>("input"), a.boolean("dryRun")));
        return record_json(result);
      }));
  add("migrate_rulelib_for_file",
      {app_param(), arg("path", ArgKind::text()), arg("input", record_arg(&base::read_record<Asset>)),
       arg("dryRun", ArgKind::boolean())},
      [](Args& a) -> base::Result<Json> {
        auto dir = app_data_dir(cfg(a));
        if (!dir) return base::Error{"unknown path"};
        LINVO_ASSIGN_OR_RETURN(auto result,
                               migrate_rulelib_for_file(*dir, a.text("path"), a.record<Asset>("input"), a.boolean("dryRun")));
        if (!result) return Json();
        return record_json(*result);
      });

  // ---- asset layers, termbases, categories ----
  add("load_asset", layer_params(), [](Args& a) -> base::Result<Json> {
    LINVO_ASSIGN_OR_RETURN(auto asset, load_asset(cfg(a), layer_of(a)));
    if (!asset) return Json();
    return asset_to_value(*asset);
  });
  std::vector<Param> save_params = layer_params();
  save_params.push_back(arg("asset", record_arg(&base::read_record<Asset>)));
  add("save_asset", save_params, [](Args& a) -> base::Result<Json> {
    return null_reply(save_asset(cfg(a), layer_of(a), a.record<Asset>("asset")));
  });
  add("list_termbases", {app_param()}, with_app_data([](Args&, const fs::path& dir) -> base::Result<Json> {
        return records_reply(list_termbases(dir));
      }));
  add("delete_termbase", {app_param(), id_arg}, with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        return null_reply(delete_termbase(dir, a.text("id")));
      }));
  add("list_categories", {app_param()}, with_app_data([](Args&, const fs::path& dir) -> base::Result<Json> {
        return Json(list_category_files(dir));
      }));
  add("migrate_category_termbases", {app_param()}, with_app_data([](Args&, const fs::path& dir) -> base::Result<Json> {
        return records_reply(migrate_category_termbases(dir));
      }));

  // ---- local mining ----
  add("mine_candidates", {arg("pairs", record_arg(&pair_list_from_value))}, [](Args& a) -> base::Result<Json> {
    return records_reply(mine_candidates(a.record<std::vector<Pair>>("pairs")));
  });
  add("mine_corrections", {app_param(), arg("origPath", ArgKind::text()), arg("finalPath", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        LINVO_ASSIGN_OR_RETURN(auto result, mine_corrections(cfg(a), a.text("origPath"), a.text("finalPath")));
        return record_json(result);
      });

  // ---- text files ----
  add("read_text_file", {app_param(), arg("path", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    LINVO_ASSIGN_OR_RETURN(std::string text, read_text_file(cfg(a), a.text("path")));
    return Json(std::move(text));
  });
  add("write_text_file", {app_param(), arg("path", ArgKind::text()), arg("content", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        return null_reply(write_text_file(cfg(a), a.text("path"), a.text("content")));
      });
}

}  // namespace

void register_library_commands(CommandTable& table) {
  register_settings_commands(table);
  register_rule_asset_commands(table);
}

}  // namespace linvo::app::libraries
