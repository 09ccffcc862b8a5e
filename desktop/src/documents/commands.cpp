#include "desktop/src/documents/commands.hpp"

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/documents/side_files.hpp"

namespace linvo::app {

namespace {

Json to_reply(const OJson& v) { return Json(v); }

base::Result<Json> null_or_error(base::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Json();
}

ExtractedSegment to_record(const engine::ExtractedSegment& s) {
  return ExtractedSegment{s.mid, s.locked, s.conf,    s.tag,           s.src,          s.plain,      s.tgt,
                          s.tgt_plain, s.origin, s.origin_system, s.percent, s.struct_match, s.text_match};
}

Json segments_reply(const std::vector<engine::ExtractedSegment>& segs) {
  OJson a = OJson::array();
  for (const auto& s : segs) a.push_back(to_json_value(to_record(s)));
  return to_reply(a);
}

SectionDetection to_record(const engine::SectionReport& r) {
  SectionDetection d;
  for (const auto& v : r.verdicts)
    d.verdicts.push_back({v.mid, v.is_spec ? PatentSection::Spec : PatentSection::Claims,
                          v.suspect ? SectionConfidence::Low : SectionConfidence::High, v.reason});
  d.claims_count = r.claimsCount;
  d.spec_count = r.specCount;
  d.mode = r.mode;
  d.available = r.available;
  d.anomaly_codes = r.anomalyCodes;
  d.has_title_evidence = r.hasTitleEvidence;
  return d;
}

std::vector<std::pair<std::string, std::string>> text_pairs(const Json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list) out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  return out;
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.get<std::string>());
  return out;
}

Json parse_compact(const std::string& text) { return Json::parse(text); }

const AppConfig& cfg(Args& a) { return a.app().config(); }

Param path_arg() { return arg("path", ArgKind::text()); }

}  // namespace

void register_document_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add({std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };

  // ---- documents ----
  add("open_sdlxliff", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    auto r = open_sdlxliff(cfg(a), a.text("path"));
    if (!r) return std::move(r).take_error();
    return segments_reply(*r);
  });
  add("open_sdlxliff_document", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    auto r = open_sdlxliff_document(cfg(a), a.text("path"));
    if (!r) return std::move(r).take_error();
    OpenedDocument d;
    for (const auto& s : r->segments) d.segments.push_back(to_record(s));
    d.source_language = r->source_language;
    d.target_language = r->target_language;
    return to_reply(to_json_value(d));
  });
  add("save_plain",
      {app_param(), path_arg(), arg("trans", ArgKind::map()), opt_arg("confMap", ArgKind::map()),
       opt_arg("unlockedMids", ArgKind::list(ArgKind::text()))},
      [](Args& a) -> base::Result<Json> {
        std::optional<Json> conf;
        if (const Json* c = a.get("confMap")) conf = *c;
        std::optional<std::vector<std::string>> unlocked;
        if (const Json* u = a.get("unlockedMids")) unlocked = texts(*u);
        return null_or_error(save_plain(cfg(a), a.text("path"), a.json("trans"), conf, unlocked));
      });
  add("verify_file", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    auto r = verify_file(cfg(a), a.text("path"));
    if (!r) return std::move(r).take_error();
    return to_reply(to_json_value(*r));
  });
  add("apply_fixes", {app_param(), path_arg(), arg("fixes", ArgKind::map())}, [](Args& a) -> base::Result<Json> {
    auto r = apply_fixes(cfg(a), a.text("path"), a.json("fixes"));
    if (!r) return std::move(r).take_error();
    return to_reply(to_json_value(*r));
  });
  add("export_target", {app_param(), path_arg(), arg("outPath", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    return null_or_error(export_target(cfg(a), a.text("path"), a.text("outPath")));
  });
  add("file_fingerprint", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    auto r = file_fingerprint(cfg(a), a.text("path"));
    if (!r) return std::move(r).take_error();
    return Json(*r);
  });
  add("detect_sections",
      {arg("segs", ArgKind::list(checked_record(section_seg_from_value))), opt_arg("claimsSourceRegex", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        std::vector<engine::SectionSeg> segs;
        for (const auto& v : a.json("segs")) {
          auto s = section_seg_from_value(v);
          if (!s) return std::move(s).take_error();
          segs.push_back({s->mid, s->src});
        }
        return to_reply(to_json_value(to_record(detect_sections(segs, a.opt_text("claimsSourceRegex")))));
      });
  add("draft_fingerprint", {arg("pairs", ArgKind::list(ArgKind::text_pair()))},
      [](Args& a) -> base::Result<Json> { return Json(draft_fingerprint(text_pairs(a.json("pairs")))); });

  // ---- drafts ----
  add("save_draft", {app_param(), path_arg(), arg("file", checked_record(draft_file_from_value))},
      [](Args& a) -> base::Result<Json> {
        auto f = draft_file_from_value(a.json("file"));
        if (!f) return std::move(f).take_error();
        return null_or_error(save_draft(cfg(a), a.text("path"), *f));
      });
  add("load_draft", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    auto d = load_draft(cfg(a), a.text("path"));
    if (!d) return Json();
    return parse_compact(serialize_draft_file(*d));
  });
  add("clear_draft", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    clear_draft(cfg(a), a.text("path"));
    return Json();
  });

  // ---- side files ----
  add("load_term_settings", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    return parse_compact(serialize_term_settings_file(load_term_settings(cfg(a), a.text("path"))));
  });
  add("save_term_settings", {app_param(), path_arg(), arg("file", checked_record(arg_term_settings))},
      [](Args& a) -> base::Result<Json> {
        auto f = arg_term_settings(a.json("file"));
        if (!f) return std::move(f).take_error();
        return null_or_error(save_term_settings(cfg(a), a.text("path"), *f));
      });
  add("update_file_asset_settings", {app_param(), path_arg(), arg("patch", checked_record(arg_file_asset_settings_patch))},
      [](Args& a) -> base::Result<Json> {
        auto p = arg_file_asset_settings_patch(a.json("patch"));
        if (!p) return std::move(p).take_error();
        auto r = update_file_asset_settings(cfg(a), a.text("path"), *p);
        if (!r) return std::move(r).take_error();
        return parse_compact(serialize_term_settings_file(*r));
      });
  add("load_section_override", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    return parse_compact(serialize_section_override_file(load_section_override(cfg(a), a.text("path"))));
  });
  add("save_section_override", {app_param(), path_arg(), arg("file", checked_record(section_override_file_from_value))},
      [](Args& a) -> base::Result<Json> {
        auto f = section_override_file_from_value(a.json("file"));
        if (!f) return std::move(f).take_error();
        return null_or_error(save_section_override(cfg(a), a.text("path"), std::move(f.value())));
      });
  add("load_mech_ignore", {app_param(), path_arg()},
      [](Args& a) -> base::Result<Json> { return Json(load_mech_ignore(cfg(a), a.text("path"))); });
  add("save_mech_ignore", {app_param(), path_arg(), arg("fingerprints", ArgKind::list(ArgKind::text()))},
      [](Args& a) -> base::Result<Json> {
        return null_or_error(save_mech_ignore(cfg(a), a.text("path"), texts(a.json("fingerprints"))));
      });
  struct Opaque {
    const char* load;
    const char* save;
    Json (*loader)(const AppConfig&, const std::string&);
    base::Result<void> (*saver)(const AppConfig&, const std::string&, const Json&);
  };
  for (const Opaque& o : {Opaque{"load_rule_drafts", "save_rule_drafts", &load_rule_drafts, &save_rule_drafts},
                          Opaque{"load_queries", "save_queries", &load_queries, &save_queries},
                          Opaque{"load_correction_groups", "save_correction_groups", &load_correction_groups,
                                 &save_correction_groups}}) {
    add(o.load, {app_param(), path_arg()},
        [loader = o.loader](Args& a) -> base::Result<Json> { return loader(cfg(a), a.text("path")); });
    add(o.save, {app_param(), path_arg(), arg("data", ArgKind::any())}, [saver = o.saver](Args& a) -> base::Result<Json> {
      return null_or_error(saver(cfg(a), a.text("path"), a.json("data")));
    });
  }
}

}  // namespace linvo::app
