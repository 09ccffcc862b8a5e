#include "desktop/src/documents/commands.hpp"

#include "base/record.hpp"

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/documents/side_files.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"

namespace linvo::app::documents {

namespace {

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

// A side file's record answered as its writer wrote it: members in declaration order.
Json parse_compact(std::string text) { return base::written_json(std::move(text)); }

const AppConfig& cfg(Args& a) { return a.app().config(); }

Param path_arg() { return arg("path", ArgKind::text()); }

}  // namespace

void register_document_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add({std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };

  // ---- documents ----
  (void)t.add(CommandDefinition::sync_text_command(
      "open_sdlxliff", {app_param(), path_arg()},
      [](Args& a) { return open_sdlxliff_json(cfg(a), a.text("path")); }));
  (void)t.add(CommandDefinition::sync_text_command(
      "open_sdlxliff_document", {app_param(), path_arg()},
      [](Args& a) { return open_sdlxliff_document_json(cfg(a), a.text("path")); }));
  add("save_plain",
      {app_param(), path_arg(), arg("trans", ArgKind::map()), opt_arg("confMap", ArgKind::map()),
       opt_arg("unlockedMids", ArgKind::list(ArgKind::text()))},
      [](Args& a) -> base::Result<Json> {
        std::optional<Json> conf;
        if (const Json* c = a.get("confMap")) conf = *c;
        std::optional<std::vector<std::string>> unlocked;
        if (const Json* u = a.get("unlockedMids")) unlocked = texts(*u);
        return null_reply(save_plain(cfg(a), a.text("path"), a.json("trans"), conf, unlocked));
      });
  add("verify_file", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    return record_reply(verify_file(cfg(a), a.text("path")));
  });
  add("apply_fixes", {app_param(), path_arg(), arg("fixes", ArgKind::map())}, [](Args& a) -> base::Result<Json> {
    return record_reply(apply_fixes(cfg(a), a.text("path"), a.json("fixes")));
  });
  add("export_target", {app_param(), path_arg(), arg("outPath", ArgKind::text())}, [](Args& a) -> base::Result<Json> {
    return null_reply(export_target(cfg(a), a.text("path"), a.text("outPath")));
  });
  add("file_fingerprint", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    return record_reply(file_fingerprint(cfg(a), a.text("path")));
  });
  add("detect_sections",
      {arg("segs", record_arg(&section_seg_list_from_value)), opt_arg("claimsSourceRegex", ArgKind::text())},
      [](Args& a) -> base::Result<Json> {
        std::vector<engine::SectionSeg> segs;
        for (const auto& s : a.record<std::vector<SectionSeg>>("segs")) segs.push_back({s.mid, s.src});
        return record_json(detect_sections(segs, a.opt_text("claimsSourceRegex")));
      });
  add("draft_fingerprint", {arg("pairs", ArgKind::list(ArgKind::text_pair()))},
      [](Args& a) -> base::Result<Json> { return Json(draft_fingerprint(text_pairs(a.json("pairs")))); });

  // ---- drafts ----
  add("save_draft", {app_param(), path_arg(), arg("file", record_arg(&base::read_record<DraftFile>))},
      [](Args& a) -> base::Result<Json> {
        return null_reply(save_draft(cfg(a), a.text("path"), a.record<DraftFile>("file")));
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
  add("save_term_settings", {app_param(), path_arg(), arg("file", record_arg(&arg_term_settings))},
      [](Args& a) -> base::Result<Json> {
        return null_reply(save_term_settings(cfg(a), a.text("path"), a.record<TermSettingsFile>("file")));
      });
  add("update_file_asset_settings", {app_param(), path_arg(), arg("patch", record_arg(&arg_file_asset_settings_patch))},
      [](Args& a) -> base::Result<Json> {
        LINVO_ASSIGN_OR_RETURN(auto updated,
                               update_file_asset_settings(cfg(a), a.text("path"), a.record<FasPatch>("patch")));
        return parse_compact(serialize_term_settings_file(updated));
      });
  add("load_section_override", {app_param(), path_arg()}, [](Args& a) -> base::Result<Json> {
    return parse_compact(serialize_section_override_file(load_section_override(cfg(a), a.text("path"))));
  });
  add("save_section_override", {app_param(), path_arg(), arg("file", record_arg(&base::read_record<SectionOverrideFile>))},
      [](Args& a) -> base::Result<Json> {
        return null_reply(save_section_override(cfg(a), a.text("path"), a.record<SectionOverrideFile>("file")));
      });
  add("load_mech_ignore", {app_param(), path_arg()},
      [](Args& a) -> base::Result<Json> { return Json(load_mech_ignore(cfg(a), a.text("path"))); });
  add("save_mech_ignore", {app_param(), path_arg(), arg("fingerprints", ArgKind::list(ArgKind::text()))},
      [](Args& a) -> base::Result<Json> {
        return null_reply(save_mech_ignore(cfg(a), a.text("path"), texts(a.json("fingerprints"))));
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
      return null_reply(saver(cfg(a), a.text("path"), a.json("data")));
    });
  }
}

}  // namespace linvo::app::documents
