/*
 * Binds command names for rule libraries, migrations, asset layers, termbases, categories, mining
 * and text files to the functions that do the work. Each entry pairs a parameter list with a
 * lambda that reads those parameters by name, calls the function and turns its value into JSON.
 * Most commands that work in the application data directory get it from with_app_data; others hand
 * over the configuration or just their arguments. Where a lambda unwraps a result itself, an error
 * returns early and becomes the command's answer.
 */
#include "desktop/src/libraries/commands_rules_assets.hpp"

#include "base/record.hpp"
#include "desktop/src/libraries/asset_layers.hpp"
#include "desktop/src/libraries/local_mining.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/libraries/rule_migrations.hpp"
#include "desktop/src/libraries/termbases.hpp"
#include "desktop/src/libraries/text_files.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/shell/setup.hpp"

namespace linvo::app {

namespace {

namespace fs = std::filesystem;

// Read from the running app on each call, so no lambda captures the configuration at registration
// time.
const AppConfig& cfg(Args& a) { return a.app().config(); }

// Starts from an array value, so an empty list answers [] and not null; the order of the items is
// kept.
template <class T>
Json records_reply(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(record_json(i));
  return out;
}

// Reads exactly the names that layer_params declares, so the two must change together. An absent
// name or filePath is passed on as absent; no check is made here on which layer needs which.
AssetLayer layer_of(Args& a) { return AssetLayer{a.text("layer"), a.opt_text("name"), a.opt_text("filePath")}; }

std::vector<Param> layer_params() {
  return {app_param(), arg("layer", ArgKind::text()), opt_arg("name", ArgKind::text()),
          opt_arg("filePath", ArgKind::text())};
}

// The body with the application data directory, or the platform's text when it is unknown.
template <class Body>
SyncBody with_app_data(Body body) {
  // The body is captured by value because the returned lambda outlives this call. The directory is
  // resolved again at each run, and if that fails the body is not entered.
  return [body](Args& a) -> base::Result<Json> {
    LINVO_ASSIGN_OR_RETURN(fs::path dir, app_data_dir(cfg(a)));
    return body(a, dir);
  };
}

}  // namespace

void register_rule_asset_library_commands(CommandTable& t) {
  // The string, the parameters and the body are taken by value so that they can be moved into the
  // table's entry.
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
        // Two outcomes are kept apart: a failed load returns its error, while a load that succeeds
        // but finds no library answers null on the next line.
        LINVO_ASSIGN_OR_RETURN(auto loaded, load_rulelib(dir, a.text("id")));
        if (!loaded) return Json();
        // The library travels as the text made by serialize_rule_library, with the digest from the
        // same load beside it.
        return record_json(LoadedRuleLibrary{RawJson{serialize_rule_library(loaded->lib)}, loaded->digest});
      }));
  add("save_rulelib",
      {app_param(), id_arg, arg("lib", record_arg(&rule_library_from_value)), arg("expectedRevision", ArgKind::u64())},
      with_app_data([](Args& a, const fs::path& dir) -> base::Result<Json> {
        // expectedRevision is only passed on; comparing it is left to write_rulelib. The number
        // that comes back is the reply.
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
        // dryRun is handed through unchanged, and the reply has the same shape whether it is set
        // or not.
        LINVO_ASSIGN_OR_RETURN(auto result, migrate_rulelibs_eager(dir, a.record<EagerInput>("input"), a.boolean("dryRun")));
        return record_json(result);
      }));
  add("migrate_rulelib_for_file",
      {app_param(), arg("path", ArgKind::text()), arg("input", record_arg(&asset_from_value)),
       arg("dryRun", ArgKind::boolean())},
      [](Args& a) -> base::Result<Json> {
        // Resolves the directory by hand because this command answers "unknown path" when that
        // fails, where with_app_data would pass on the resolver's own error.
        auto dir = app_data_dir(cfg(a));
        if (!dir) return base::Error{"unknown path"};
        LINVO_ASSIGN_OR_RETURN(auto result,
                               migrate_rulelib_for_file(*dir, a.text("path"), a.record<Asset>("input"), a.boolean("dryRun")));
        // An empty result is a success with nothing to report, so it answers null.
        if (!result) return Json();
        return record_json(*result);
      });

  // ---- asset layers, termbases, categories ----
  add("load_asset", layer_params(), [](Args& a) -> base::Result<Json> {
    LINVO_ASSIGN_OR_RETURN(auto asset, load_asset(cfg(a), layer_of(a)));
    // An absent asset is not an error here: the caller gets null and must be ready for it.
    if (!asset) return Json();
    return asset_to_value(*asset);
  });
  // Extending the same list keeps load_asset and save_asset addressing a layer by the same three
  // parameters, which layer_of relies on.
  std::vector<Param> save_params = layer_params();
  save_params.push_back(arg("asset", record_arg(&asset_from_value)));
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
        // The list goes into Json directly, without record_json for its items.
        return Json(list_category_files(dir));
      }));
  add("migrate_category_termbases", {app_param()}, with_app_data([](Args&, const fs::path& dir) -> base::Result<Json> {
        return records_reply(migrate_category_termbases(dir));
      }));

  // ---- local mining ----
  add("mine_candidates", {arg("pairs", record_arg(&pair_list_from_value))}, [](Args& a) -> base::Result<Json> {
    // Works on the pairs in the call alone, so the command declares no app parameter and needs
    // neither configuration nor directory.
    return records_reply(mine_candidates(a.record<std::vector<Pair>>("pairs")));
  });
  add("mine_corrections", {app_param(), arg("origPath", ArgKind::text()), arg("finalPath", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        // The paths go on as received, the original first; mine_corrections does the guarding and
        // reading.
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

}  // namespace linvo::app
