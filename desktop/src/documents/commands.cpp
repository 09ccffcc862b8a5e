#include "desktop/src/documents/commands.hpp"

#include "base/record.hpp"

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/documents/side_files.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/blocking.hpp"
#include "desktop/src/shell/reply.hpp"

namespace linvo::app::documents {

namespace {

std::vector<std::pair<std::string, std::string>> text_pairs(const shell::Json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list) out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  return out;
}

std::vector<std::string> texts(const shell::Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.get<std::string>());
  return out;
}

// A side file's record answered as its writer wrote it: members in declaration order.
shell::Json parse_compact(std::string text) { return base::written_json(std::move(text)); }

const shell::AppConfig& cfg(shell::Args& a) { return a.app().config(); }

shell::Param path_arg() { return shell::arg("path", shell::ArgKind::text()); }

// A side-file save answers null as ever; when it had to move an unreadable file aside first, the
// page hears where that file went, since the translator may want what was in it.
base::Result<shell::Json> side_save_reply(shell::Args& a, base::Result<SideFileSaved> saved) {
  if (!saved) return std::move(saved).take_error();
  if (saved->kept_aside)
    a.app().emit(kEventSideFileKeptAside, shell::Json{{"path", a.text("path")},
                                                      {"sideFile", files::path_text_lossy(saved->side_file)},
                                                      {"keptAs", files::path_text_lossy(*saved->kept_aside)}});
  return shell::Json();
}

}  // namespace

void register_document_commands(shell::CommandTable& t) {
  auto add = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add({std::move(name), shell::CommandKind::sync, std::move(params), std::move(body), {}});
  };
  // The section scan over every segment takes up to seconds at 100k segments and touches no
  // file: on the blocking pool, so the window keeps answering keys meanwhile.
  auto add_blocking = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add(shell::blocking_command(std::move(name), std::move(params), std::move(body)));
  };
  // The whole-document reads (the open, its fingerprint, a check of the file) and writes (a save
  // rewrites all of it) take from a tenth of a second to seconds at 100k segments: off the window's
  // thread too, yet in the window's order of calls, so each write still follows the writes called
  // before it and a read sees what was written before it was called.
  const shell::FileAccess reads{false, {"path"}};
  const shell::FileAccess writes{true, {"path"}};
  auto add_file = [&t](std::string name, std::vector<shell::Param> params, const shell::FileAccess& files,
                       shell::SyncBody body) {
    (void)t.add(shell::file_command(std::move(name), std::move(params), files, std::move(body)));
  };

  // ---- documents ----
  (void)t.add(shell::file_text_command(
      "open_sdlxliff", {shell::app_param(), path_arg()}, reads,
      [](shell::Args& a) { return open_sdlxliff_json(cfg(a), a.text("path")); }));
  (void)t.add(shell::file_text_command(
      "open_sdlxliff_document", {shell::app_param(), path_arg()}, reads,
      [](shell::Args& a) { return open_sdlxliff_document_json(cfg(a), a.text("path")); }));
  add_file("save_plain",
      {shell::app_param(), path_arg(), shell::arg("trans", shell::ArgKind::map()), shell::opt_arg("confMap", shell::ArgKind::map()),
       shell::opt_arg("unlockedMids", shell::ArgKind::list(shell::ArgKind::text()))},
      writes, [](shell::Args& a) -> base::Result<shell::Json> {
        std::optional<shell::Json> conf;
        if (const shell::Json* c = a.get("confMap")) conf = *c;
        std::optional<std::vector<std::string>> unlocked;
        if (const shell::Json* u = a.get("unlockedMids")) unlocked = texts(*u);
        return shell::null_reply(save_plain(cfg(a), a.text("path"), a.json("trans"), conf, unlocked));
      });
  add_file("verify_file", {shell::app_param(), path_arg()}, reads, [](shell::Args& a) -> base::Result<shell::Json> {
    return shell::record_reply(verify_file(cfg(a), a.text("path")));
  });
  add_file("apply_fixes", {shell::app_param(), path_arg(), shell::arg("fixes", shell::ArgKind::map())}, writes,
           [](shell::Args& a) -> base::Result<shell::Json> {
             return shell::record_reply(apply_fixes(cfg(a), a.text("path"), a.json("fixes")));
           });
  // The export reads the document and writes its copy: a write of both, so a save called before
  // it is in the copy and an open of the copy called after it reads it whole.
  add_file("export_target", {shell::app_param(), path_arg(), shell::arg("outPath", shell::ArgKind::text())},
           shell::FileAccess{true, {"path", "outPath"}}, [](shell::Args& a) -> base::Result<shell::Json> {
             return shell::null_reply(export_target(cfg(a), a.text("path"), a.text("outPath")));
           });
  add_file("file_fingerprint", {shell::app_param(), path_arg()}, reads, [](shell::Args& a) -> base::Result<shell::Json> {
    return shell::record_reply(file_fingerprint(cfg(a), a.text("path")));
  });
  add_blocking("detect_sections",
      {shell::arg("segs", shell::record_arg(&records::section_seg_list_from_value)), shell::opt_arg("claimsSourceRegex", shell::ArgKind::text())},
      [](shell::Args& a) -> base::Result<shell::Json> {
        std::vector<engine::SectionSeg> segs;
        for (const auto& s : a.record<std::vector<records::SectionSeg>>("segs")) segs.push_back({s.mid, s.src});
        return shell::record_json(detect_sections(segs, a.opt_text("claimsSourceRegex")));
      });
  add("draft_fingerprint", {shell::arg("pairs", shell::ArgKind::list(shell::ArgKind::text_pair()))},
      [](shell::Args& a) -> base::Result<shell::Json> { return shell::Json(draft_fingerprint(text_pairs(a.json("pairs")))); });

  // ---- drafts ----
  add("save_draft", {shell::app_param(), path_arg(), shell::arg("file", shell::record_arg(&base::read_record<records::DraftFile>))},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return shell::null_reply(save_draft(cfg(a), a.text("path"), a.record<records::DraftFile>("file")));
      });
  add("load_draft", {shell::app_param(), path_arg()}, [](shell::Args& a) -> base::Result<shell::Json> {
    auto d = load_draft(cfg(a), a.text("path"));
    if (!d) return shell::Json();
    return parse_compact(records::serialize_draft_file(*d));
  });
  add("clear_draft", {shell::app_param(), path_arg()}, [](shell::Args& a) -> base::Result<shell::Json> {
    clear_draft(cfg(a), a.text("path"));
    return shell::Json();
  });

  // ---- side files ----
  add("load_term_settings", {shell::app_param(), path_arg()}, [](shell::Args& a) -> base::Result<shell::Json> {
    return parse_compact(records::serialize_term_settings_file(load_term_settings(cfg(a), a.text("path"))));
  });
  add("save_term_settings", {shell::app_param(), path_arg(), shell::arg("file", shell::record_arg(&records::arg_term_settings))},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return shell::null_reply(save_term_settings(cfg(a), a.text("path"), a.record<records::TermSettingsFile>("file")));
      });
  add("update_file_asset_settings", {shell::app_param(), path_arg(), shell::arg("patch", shell::record_arg(&records::arg_file_asset_settings_patch))},
      [](shell::Args& a) -> base::Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto updated,
                               update_file_asset_settings(cfg(a), a.text("path"), a.record<records::FasPatch>("patch")));
        return parse_compact(records::serialize_term_settings_file(updated));
      });
  add("load_section_override", {shell::app_param(), path_arg()}, [](shell::Args& a) -> base::Result<shell::Json> {
    return parse_compact(records::serialize_section_override_file(load_section_override(cfg(a), a.text("path"))));
  });
  add("save_section_override", {shell::app_param(), path_arg(), shell::arg("file", shell::record_arg(&base::read_record<records::SectionOverrideFile>))},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return side_save_reply(a, save_section_override(cfg(a), a.text("path"), a.record<records::SectionOverrideFile>("file")));
      });
  add("load_mech_ignore", {shell::app_param(), path_arg()},
      [](shell::Args& a) -> base::Result<shell::Json> { return shell::Json(load_mech_ignore(cfg(a), a.text("path"))); });
  add("save_mech_ignore", {shell::app_param(), path_arg(), shell::arg("fingerprints", shell::ArgKind::list(shell::ArgKind::text()))},
      [](shell::Args& a) -> base::Result<shell::Json> {
        return side_save_reply(a, save_mech_ignore(cfg(a), a.text("path"), texts(a.json("fingerprints"))));
      });
  struct Opaque {
    const char* load;
    const char* save;
    shell::Json (*loader)(const shell::AppConfig&, const std::string&);
    base::Result<SideFileSaved> (*saver)(const shell::AppConfig&, const std::string&, const shell::Json&);
  };
  for (const Opaque& o : {Opaque{"load_rule_drafts", "save_rule_drafts", &load_rule_drafts, &save_rule_drafts},
                          Opaque{"load_queries", "save_queries", &load_queries, &save_queries},
                          Opaque{"load_correction_groups", "save_correction_groups", &load_correction_groups,
                                 &save_correction_groups}}) {
    add(o.load, {shell::app_param(), path_arg()},
        [loader = o.loader](shell::Args& a) -> base::Result<shell::Json> { return loader(cfg(a), a.text("path")); });
    add(o.save, {shell::app_param(), path_arg(), shell::arg("data", shell::ArgKind::any())}, [saver = o.saver](shell::Args& a) -> base::Result<shell::Json> {
      return side_save_reply(a, saver(cfg(a), a.text("path"), a.json("data")));
    });
  }
}

}  // namespace linvo::app::documents
