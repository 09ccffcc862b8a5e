#include "desktop/src/mechanical/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app {

namespace {

constexpr std::string_view kPreviewRule = "preview_rule";

base::Error arg_error(std::string_view key, std::string_view detail) {
  return base::Error{"invalid args `" + std::string(key) + "` for command `" +
                     std::string(kPreviewRule) + "`: " + std::string(detail)};
}

template <class T>
base::Result<PreviewRule> as_rule(base::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return PreviewRule(std::move(r.value()));
}

}  // namespace

RulePreviewResult preview_rule_command(std::string_view kind, const nlohmann::json& rule,
                                       const std::vector<MechSeg>& segs,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::optional<SectionMap>& sectionMap) {
  auto reader = [&rule](std::string_view k) -> base::Result<PreviewRule> {
    if (k == "forbidden") return as_rule(forbidden_term_from_value(rule));
    if (k == "required") return as_rule(required_pattern_from_value(rule));
    return as_rule(term_from_value(rule));
  };
  return preview_rule(kind, reader, segs, sourceLang, targetLang, sectionMap);
}

namespace {

nlohmann::json rule_preview_to_value(const RulePreviewResult& r) {
  nlohmann::json o = nlohmann::json::object();
  o["sourceHits"] = r.source_hits;
  o["violations"] = r.violations;
  o["sampleMids"] = r.sample_mids;
  o["error"] = r.error;
  return o;
}

}  // namespace

void register_mechanical_commands(CommandTable& table) {
  (void)table.add(
      {std::string(kPreviewRule), CommandKind::sync,
       {arg("kind", ArgKind::text()), arg("rule", ArgKind::any()),
        arg("segs", ArgKind::list(checked_record(mech_seg_from_value))), arg("sourceLang", ArgKind::text()),
        arg("targetLang", ArgKind::text()), opt_arg("sectionMap", ArgKind::map())},
       [](Args& a) -> base::Result<Json> {
         auto segs = mech_seg_list_from_value(a.json("segs"));
         if (!segs) return arg_error("segs", segs.error());
         std::optional<SectionMap> sections;
         if (const Json* m = a.get("sectionMap")) {
           sections.emplace();
           for (auto it = m->begin(); it != m->end(); ++it) {
             if (!it.value().is_string()) {
               return arg_error("sectionMap", "invalid type: " + base::describe_found(it.value()) +
                                                  ", expected a string");
             }
             (*sections)[it.key()] = it.value().get<std::string>();
           }
         }
         return rule_preview_to_value(preview_rule_command(a.text("kind"), a.json("rule"), segs.value(),
                                                           a.text("sourceLang"),
                                                           a.text("targetLang"), sections));
       },
       {}});
}

}  // namespace linvo::app
