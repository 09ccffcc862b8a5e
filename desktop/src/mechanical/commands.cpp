#include "desktop/src/mechanical/commands.hpp"

#include "base/record.hpp"

#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"

namespace linvo::app::mechanical {

void register_mechanical_commands(CommandTable& table) {
  (void)table.add(CommandDefinition::async_command(
      "mechanical_check",
      {state_param<RunLogStore>("store"), arg("segs", record_arg(&mech_seg_list_from_value)),
       arg("sourceLang", ArgKind::text()), arg("targetLang", ArgKind::text()),
       arg("terms", record_arg(&base::read_as<std::vector<Term>>)), arg("forbidden", record_arg(&base::read_as<std::vector<ForbiddenTerm>>)),
       arg("requiredPatterns", record_arg(&base::read_as<std::vector<RequiredPattern>>)),
       opt_arg("consistency", record_arg(&base::read_record<ConsistencyConfig>)),
       opt_arg("variantAllowed", ArgKind::list(ArgKind::text())),
       opt_arg("sectionMap", record_arg(&base::read_as<SectionMap>))},
      [](Args a, Reply reply) {
        MechanicalCheckArgs args;
        args.segs = a.record<std::vector<MechSeg>>("segs");
        args.sourceLang = a.text("sourceLang");
        args.targetLang = a.text("targetLang");
        args.terms = a.record<std::vector<Term>>("terms");
        args.forbidden = a.record<std::vector<ForbiddenTerm>>("forbidden");
        args.requiredPatterns = a.record<std::vector<RequiredPattern>>("requiredPatterns");
        if (const auto* c = a.record_ptr<ConsistencyConfig>("consistency")) args.consistency = *c;
        if (const Json* v = a.get("variantAllowed")) args.variantAllowed = v->get<std::vector<std::string>>();
        if (const auto* m = a.record_ptr<SectionMap>("sectionMap")) args.sectionMap = *m;
        App& app = a.app();
        mechanical_check_command(
            a.state<RunLogStore>("store"), [&app](std::function<void()> work) { app.runtime().spawn(std::move(work)); },
            std::move(args), std::move(reply));
      }));
  (void)table.add({"preview_rule", CommandKind::sync,
                   {arg("kind", ArgKind::text()), arg("rule", ArgKind::any()),
                    arg("segs", record_arg(&mech_seg_list_from_value)), arg("sourceLang", ArgKind::text()),
                    arg("targetLang", ArgKind::text()), opt_arg("sectionMap", record_arg(&base::read_as<SectionMap>))},
                   [](Args& a) -> base::Result<Json> {
                     std::optional<SectionMap> sections;
                     if (const auto* m = a.record_ptr<SectionMap>("sectionMap")) sections = *m;
                     return record_json(preview_rule_command(a.text("kind"), a.json("rule"),
                                                                a.record<std::vector<MechSeg>>("segs"),
                                                                a.text("sourceLang"), a.text("targetLang"), sections));
                   },
                   {}});
}

}  // namespace linvo::app::mechanical
