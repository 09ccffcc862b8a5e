#include "desktop/src/model_catalog/commands.hpp"

#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/model_catalog/catalog.hpp"
#include "desktop/src/shell/app.hpp"

namespace linvo::app::model_catalog {

void register_model_catalog_commands(CommandTable& t) {
  (void)t.add(CommandDefinition::async_command(
      "provider_list_models", {app_param(), arg("provider", ArgKind::text())}, [](Args a, Reply reply) {
        App& app = a.app();
        // The config outlives every task: the App is destroyed only after the runtime has stopped.
        const AppConfig* config = &app.config();
        app.runtime().spawn_blocking([config, provider = a.text("provider"), reply = std::move(reply)] {
          auto ids = provider_list_models(
              provider, [config](const std::string& p) { return libraries::byok_resolve_key(*config, p); });
          if (!ids) return reply(std::move(ids).take_error());
          reply(Json(*ids));
        });
      }));
}

}  // namespace linvo::app::model_catalog
