#include "desktop/src/mechanical/commands.hpp"

#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/shell/reply.hpp"

namespace linvo::app {

void register_mechanical_commands(CommandTable& table) {
  (void)table.add({"preview_rule", CommandKind::sync,
                   {arg("kind", ArgKind::text()), arg("rule", ArgKind::any()),
                    arg("segs", record_arg(&mech_seg_list_from_value)), arg("sourceLang", ArgKind::text()),
                    arg("targetLang", ArgKind::text()), opt_arg("sectionMap", record_arg(&base::read_as<SectionMap>))},
                   [](Args& a) -> base::Result<Json> {
                     std::optional<SectionMap> sections;
                     if (const auto* m = a.record_ptr<SectionMap>("sectionMap")) sections = *m;
                     return base::to_value(preview_rule_command(a.text("kind"), a.json("rule"),
                                                                a.record<std::vector<MechSeg>>("segs"),
                                                                a.text("sourceLang"), a.text("targetLang"), sections));
                   },
                   {}});
}

}  // namespace linvo::app
