/*
 * Registers the command that lists a provider's models. The handler hands the work and the reply
 * to the blocking pool, since key lookup and the listing may wait, and the task answers with
 * either the error or the ids as JSON.
 */
#include "desktop/src/model_catalog/commands.hpp"

#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/model_catalog/catalog.hpp"
#include "desktop/src/shell/app.hpp"

namespace linvo::app::model_catalog {

void register_model_catalog_commands(shell::CommandTable& t) {
  (void)t.add(shell::CommandDefinition::async_command(
      "provider_list_models", {shell::app_param(), shell::arg("provider", shell::ArgKind::text())}, [](shell::Args a, shell::Reply reply) {
        shell::App& app = a.app();
        // The config outlives every task: the App is destroyed only after the runtime has stopped.
        const shell::AppConfig* config = &app.config();
        app.runtime().spawn_blocking([config, provider = a.text("provider"), reply = std::move(reply)] {
          auto ids = provider_list_models(
              provider, [config](const std::string& p) { return libraries::byok_resolve_key(*config, p); });
          // Returning here keeps the reply to one call and stops a failed result from being
          // dereferenced below.
          if (!ids) return reply(std::move(ids).take_error());
          reply(shell::Json(*ids));
        });
      }));
}

}  // namespace linvo::app::model_catalog
