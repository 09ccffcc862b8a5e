/*
 * Enters two commands in the command table, pairing each one's parameter list with a handler that
 * fetches the converted values by name. For mechanical_check the handler gathers them into one
 * struct and passes it on with a way to start background work and the reply object, through which
 * the answer comes later. For preview_rule the handler runs synchronously and its return value is
 * the answer.
 */
#include "desktop/src/mechanical/commands.hpp"

#include "base/record.hpp"

#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "platform/process.hpp"

namespace linvo::app::mechanical {

// The names and record types in a parameter list must agree with those its handler asks for; the
// compiler does not tie the two together.
void register_mechanical_commands(shell::CommandTable& table) {
  (void)table.add(shell::CommandDefinition::async_command(
      "mechanical_check",
      {shell::state_param<runlog::RunLogStore>("store"), shell::arg("segs", shell::record_arg(&records::mech_seg_list_from_value)),
       shell::arg("sourceLang", shell::ArgKind::text()), shell::arg("targetLang", shell::ArgKind::text()),
       shell::arg("terms", shell::record_arg(&base::read_as<std::vector<records::Term>>)), shell::arg("forbidden", shell::record_arg(&base::read_as<std::vector<records::ForbiddenTerm>>)),
       shell::arg("requiredPatterns", shell::record_arg(&base::read_as<std::vector<records::RequiredPattern>>)),
       shell::opt_arg("consistency", shell::record_arg(&base::read_record<records::ConsistencyConfig>)),
       shell::opt_arg("variantAllowed", shell::ArgKind::list(shell::ArgKind::text())),
       shell::opt_arg("sectionMap", shell::record_arg(&base::read_as<SectionMap>))},
      [](shell::Args a, shell::Reply reply) {
        MechanicalCheckArgs args;
        args.segs = a.record<std::vector<records::MechSeg>>("segs");
        args.sourceLang = a.text("sourceLang");
        args.targetLang = a.text("targetLang");
        args.terms = a.record<std::vector<records::Term>>("terms");
        args.forbidden = a.record<std::vector<records::ForbiddenTerm>>("forbidden");
        args.requiredPatterns = a.record<std::vector<records::RequiredPattern>>("requiredPatterns");
        // An absent setting leaves the optional empty, and run_mechanical_checks then skips the
        // consistency pass.
        if (const auto* c = a.record_ptr<records::ConsistencyConfig>("consistency")) args.consistency = *c;
        // Left empty when absent, so no source text is exempt from the consistency groups.
        if (const shell::Json* v = a.get("variantAllowed")) args.variantAllowed = v->get<std::vector<std::string>>();
        // Without a map, segment_section counts every segment as description.
        if (const auto* m = a.record_ptr<SectionMap>("sectionMap")) args.sectionMap = *m;
        shell::App& app = a.app();
        // A whole document's check frees hundreds of megabytes when it ends (its texts, automata
        // and report copies); they go back to the system rather than staying with the process.
        const auto spawn = [&app](std::function<void()> work) {
          // Mutable because the task clears its own copy of the work below.
          app.runtime().spawn([work = std::move(work)]() mutable {
            work();
            // Destroys the callable and whatever it captured before the heap is handed back;
            // otherwise those captures would live on until the task object itself goes, after
            // return_free_heap has run.
            work = nullptr;
            platform::return_free_heap();
          });
        };
        mechanical_check_command(a.state<runlog::RunLogStore>("store"), spawn, std::move(args), std::move(reply));
      }));
  (void)table.add({"preview_rule", shell::CommandKind::sync,
                   {shell::arg("kind", shell::ArgKind::text()), shell::arg("rule", shell::ArgKind::any()),
                    shell::arg("segs", shell::record_arg(&records::mech_seg_list_from_value)), shell::arg("sourceLang", shell::ArgKind::text()),
                    shell::arg("targetLang", shell::ArgKind::text()), shell::opt_arg("sectionMap", shell::record_arg(&base::read_as<SectionMap>))},
                   [](shell::Args& a) -> base::Result<shell::Json> {
                     std::optional<SectionMap> sections;
                     if (const auto* m = a.record_ptr<SectionMap>("sectionMap")) sections = *m;
                     // The rule is passed on as plain JSON beside its kind, so decoding it is left
                     // to preview_rule_command.
                     return shell::record_json(preview_rule_command(a.text("kind"), a.json("rule"),
                                                                a.record<std::vector<records::MechSeg>>("segs"),
                                                                a.text("sourceLang"), a.text("targetLang"), sections));
                   },
                   {}});
}

}  // namespace linvo::app::mechanical
