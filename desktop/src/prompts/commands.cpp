#include "desktop/src/prompts/commands.hpp"

#include "base/record.hpp"
#include "desktop/src/prompts/preview.hpp"
#include "desktop/src/records/job_inputs.hpp"

namespace linvo::app::prompts {

void register_prompts_commands(shell::CommandTable& table) {
  // Written by the record's own writer, so the front end gets the keys in their declared order.
  (void)table.add(shell::CommandDefinition::sync_text_command(
      "preview_prompt", {shell::arg("input", shell::record_arg(&records::preview_prompt_input_from_value))},
      [](shell::Args& a) -> base::Result<std::string> {
        return base::to_compact(preview_prompt(a.record<records::PreviewPromptInput>("input")));
      }));
}

}  // namespace linvo::app::prompts
