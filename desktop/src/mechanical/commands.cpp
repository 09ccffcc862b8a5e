#include "desktop/src/mechanical/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app {

namespace {

constexpr std::string_view kPreviewRule = "preview_rule";

base::Error arg_error(std::string_view key, std::string_view detail) {
  return base::Error{"invalid args `" + std::string(key) + "` for command `" +
                     std::string(kPreviewRule) + "`: " + std::string(detail)};
}

// A record argument, checked by the record's own reader and handed on as given.
template <class Reader>
ArgKind checked_record(Reader reader) {
  return ArgKind::record([reader](const Json& v) -> base::Result<Json> {
    auto r = reader(v);
    if (!r) return std::move(r).take_error();
    return v;
  });
}

// An object from text to text.
ArgKind text_map_kind() {
  return ArgKind::record([](const Json& v) -> base::Result<Json> {
    if (!v.is_object()) return base::Error{"invalid type: " + base::describe_found(v) + ", expected a map"};
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it.value().is_string())
        return base::Error{"invalid type: " + base::describe_found(it.value()) + ", expected a string"};
    return v;
  });
}

// The arguments were checked when they were taken, so reading them again cannot fail.
MechanicalCheckArgs mechanical_check_args(const Args& a) {
  MechanicalCheckArgs args;
  if (auto segs = mech_seg_list_from_value(a.json("segs"))) args.segs = std::move(segs.value());
  args.sourceLang = a.text("sourceLang");
  args.targetLang = a.text("targetLang");
  if (auto terms = term_list_from_value(a.json("terms"))) args.terms = std::move(terms.value());
  if (auto f = forbidden_term_list_from_value(a.json("forbidden"))) args.forbidden = std::move(f.value());
  if (auto r = required_pattern_list_from_value(a.json("requiredPatterns")))
    args.requiredPatterns = std::move(r.value());
  if (const Json* c = a.get("consistency"))
    if (auto cfg = consistency_config_from_value(*c)) args.consistency = std::move(cfg.value());
  if (const Json* v = a.get("variantAllowed"))
    for (const auto& t : *v) args.variantAllowed.push_back(t.get<std::string>());
  if (const Json* m = a.get("sectionMap")) {
    args.sectionMap.emplace();
    for (auto it = m->begin(); it != m->end(); ++it) (*args.sectionMap)[it.key()] = it.value().get<std::string>();
  }
  return args;
}

// A segment argument.
ArgKind mech_seg_kind() { return checked_record(mech_seg_from_value); }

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
  (void)table.add(CommandSpec::async_command(
      "mechanical_check",
      {state_param<RunLogStore>("store"), arg("segs", ArgKind::list(mech_seg_kind())),
       arg("sourceLang", ArgKind::text()), arg("targetLang", ArgKind::text()),
       arg("terms", ArgKind::list(checked_record(term_from_value))),
       arg("forbidden", ArgKind::list(checked_record(forbidden_term_from_value))),
       arg("requiredPatterns", ArgKind::list(checked_record(required_pattern_from_value))),
       opt_arg("consistency", checked_record(consistency_config_from_value)),
       opt_arg("variantAllowed", ArgKind::list(ArgKind::text())), opt_arg("sectionMap", text_map_kind())},
      [](Args a, Reply reply) {
        App& app = a.app();
        mechanical_check_command(
            a.state<RunLogStore>("store"), [&app](std::function<void()> work) { app.runtime().spawn(std::move(work)); },
            mechanical_check_args(a), std::move(reply));
      }));
  (void)table.add(
      {std::string(kPreviewRule), CommandKind::sync,
       {arg("kind", ArgKind::text()), arg("rule", ArgKind::any()),
        arg("segs", ArgKind::list(mech_seg_kind())), arg("sourceLang", ArgKind::text()),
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
