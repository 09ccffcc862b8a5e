/*
 * Builds preview replies for stored artifacts and lets the user keep an output file on the host.
 * The previews acquire the agent context, load data through the store and shape it into JSON;
 * artifact_preview_rows does the parsing alone and needs no app or database. Saving takes two
 * calls: pet_prepare_artifact_save asks for a destination and prepares a grant, then
 * pet_save_artifact presents the token. Both reach the grants through the same PetAgentState, so
 * the second call relies on state left by the first.
 */
#include "desktop/src/agent/commands/artifacts.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/shell/app.hpp"
#include "platform/shell.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

namespace {

// The replies carry texts of artifacts and paths, which may hold any bytes: nlohmann's writer
// finishes them (ill-formed UTF-8 replaced), the members in their declared order.
using base::Emit;
using base::RecordMembers;

// One row of an artifact's preview; no extra text is written null.
struct PreviewRow {
  std::string source;
  std::string target;
  std::optional<std::string> extra;
};
// The unused pointer only selects the overload by type. The member table is built at the first
// call and shared by later ones.
const RecordMembers<PreviewRow>& record_members(const PreviewRow*) {
  static const auto members = RecordMembers<PreviewRow>("PreviewRow")
                                  .required("source", &PreviewRow::source)
                                  .required("target", &PreviewRow::target)
                                  .optional("extra", &PreviewRow::extra, Emit::always)
                                  .build();
  return members;
}

struct FilePreviewReply {
  std::string path;
  std::string text;
  bool truncated = false;
};
const RecordMembers<FilePreviewReply>& record_members(const FilePreviewReply*) {
  using R = FilePreviewReply;
  static const auto members = RecordMembers<R>("FilePreviewReply")
                                  .required("path", &R::path)
                                  .required("text", &R::text)
                                  .required("truncated", &R::truncated)
                                  .build();
  return members;
}

// The caller hands the token back to pet_save_artifact. The destination only informs, since that
// call has no parameter for one.
struct SaveGrantReply {
  std::string token;
  std::string destination;
};
const RecordMembers<SaveGrantReply>& record_members(const SaveGrantReply*) {
  using R = SaveGrantReply;
  static const auto members = RecordMembers<R>("SaveGrantReply")
                                  .required("token", &R::token)
                                  .required("destination", &R::destination)
                                  .build();
  return members;
}

PreviewRow make_row(std::string source, std::string target, std::optional<std::string> extra) {
  return PreviewRow{std::move(source), std::move(target), std::move(extra)};
}

// An unknown type falls through to a neutral label, so its row is still shown instead of failing
// the preview.
std::string item_type_label(std::string_view t) {
  if (t == "review_rule") return "审阅规则";
  if (t == "forbidden_term") return "禁用词";
  if (t == "correction_term") return "客户改动";
  return "候选内容";
}

// Returns a reference, so the listed optionals must outlive its use. A present but empty string
// counts as found and stops the search. The static none gives the no-match case something that
// stays valid.
const std::optional<std::string>& first_present(std::initializer_list<const std::optional<std::string>*> list) {
  static const std::optional<std::string> none;
  for (const auto* v : list)
    if (*v) return *v;
  return none;
}

// Converts only the first n items. With 5 items and n = 3, indexes 0 to 2 are written; no items
// give an empty array.
template <class Items, class F>
std::string rows_json(const Items& items, std::uint32_t n, F&& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < items.size() && i < n; ++i) out.push_back(base::to_ordered_value(map(items[i])));
  return base::dump_replacing_invalid(out);
}

}  // namespace

// The limit counts characters, not bytes. A text of exactly 200 characters comes back unchanged;
// one of 201 becomes the first 200 plus the ellipsis.
std::string preview_clip(std::string_view text) {
  if (base::utf8_count(text) <= kPreviewClipChars) return std::string(text);
  return std::string(base::utf8_first_chars(text, kPreviewClipChars)) + "…";
}

std::uint32_t preview_row_count(std::optional<std::uint32_t> limit) {
  if (!limit) return 3;
  if (*limit == 0) return 1;
  return std::min<std::uint32_t>(*limit, 20);
}

// A kind that matches no branch is read as an array of units, so it must parse as one or the
// preview fails. Parse failures share one text, and the parser's own error is dropped.
base::Result<std::string> artifact_preview_rows(std::string_view kind, std::string_view bytes, std::uint32_t n) {
  auto failed = [] { return base::Error{kPreviewReadFailed}; };
  if (kind == "correction_candidates") {
    auto doc = records::correction_candidates_payload_from_json(bytes);
    if (!doc) return failed();
    return rows_json(doc->rows, n, [](const records::CorrectionCandidateItem& c) {
      const auto& src = first_present({&c.old, &c.term, &c.rule_label, &c.rule_text});
      std::string source = src ? *src : "改动候选";
      std::string target;
      // The comparison uses the unclipped source, so a rule text already shown as the source isn't
      // repeated. With only rule_text set, the source is that text and the target stays empty.
      if (c.new_) target = preview_clip(*c.new_);
      else if (c.rule_text && *c.rule_text != source) target = preview_clip(*c.rule_text);
      return make_row(src ? preview_clip(source) : source, target, item_type_label(c.item_type));
    });
  }
  if (kind == "rule_source_doc") {
    auto doc = records::rule_source_doc_payload_from_json(bytes);
    if (!doc) return failed();
    return rows_json(doc->rows, n, [](const records::RuleSourceSegment& s) {
      std::string extra;
      // A section of blanks only is treated like a missing one, which keeps the label from
      // starting with a bare separator.
      if (s.section && !base::unicode_trim(*s.section).empty())
        extra = preview_clip(*s.section) + " · 第 " + std::to_string(s.pos) + " 段";
      else
        extra = "第 " + std::to_string(s.pos) + " 段";
      return make_row(preview_clip(s.text), "", extra);
    });
  }
  if (kind == "rule_candidates") {
    auto doc = records::rule_candidates_payload_from_json(bytes);
    if (!doc) return failed();
    return rows_json(doc->rows, n, [](const records::RuleCandidateItem& c) {
      // Unlike in correction candidates, the label outranks the term here. A rule text standing
      // alone moves to the source and leaves the target empty.
      const auto& src = first_present({&c.rule_label, &c.term, &c.rule_text});
      std::string source = src ? *src : "规则候选";
      std::string target = c.rule_text && *c.rule_text != source ? preview_clip(*c.rule_text) : "";
      return make_row(src ? preview_clip(source) : source, target, item_type_label(c.item_type));
    });
  }
  if (kind == "candidates") {
    auto doc = records::candidates_artifact_from_json(bytes);
    if (!doc) return failed();
    return rows_json(*doc, n, [](const records::PetCandidate& c) {
      return make_row(preview_clip(c.sourceDisplay), preview_clip(c.target), c.kind);
    });
  }
  auto doc = records::units_array_from_json(bytes);
  if (!doc) return failed();
  return rows_json(*doc, n, [](const records::UnitRecord& u) {
    std::optional<std::string> extra;
    if (u.rawMap.is_object()) {
      // The old wording wins over the note, and a value that isn't a string is passed over: "old"
      // = 5 with "note" = "x" yields "x". With neither, extra is written as null.
      if (auto it = u.rawMap.find("old"); it != u.rawMap.end() && it->is_string()) extra = preview_clip(it->get<std::string>());
      else if (auto nt = u.rawMap.find("note"); nt != u.rawMap.end() && nt->is_string())
        extra = preview_clip(nt->get<std::string>());
    }
    return make_row(preview_clip(u.source), preview_clip(u.target), extra);
  });
}

base::Result<std::string> pet_artifact_preview(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view artifact_id, std::optional<std::uint32_t> limit) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto record, store::artifact_load(ctx->db_path, conversation_id, artifact_id));
  // Parsing starts only after the verifying read has succeeded; its failure ends the call.
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(record));
  return artifact_preview_rows(record.kind, bytes, preview_row_count(limit));
}

base::Result<std::string> pet_preview_artifact(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view path) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto preview, store::artifact_preview(ctx->db_path, conversation_id, path));
  return base::dump_replacing_invalid(
      base::to_ordered_value(FilePreviewReply{preview.path, preview.text, preview.truncated}));
}

// The returned function waits for a closure posted to the shell, so it must not run on the thread
// that executes posted closures: get() would then wait for work that cannot start.
SaveDialog shell_save_dialog() {
  return [](shell::App& app, const std::string& suggested) -> base::Result<std::optional<std::string>> {
    platform::Shell* shell = app.shell();
    if (!shell) return base::Error{"保存对话框不可用:没有窗口"};
    platform::DialogOptions options;
    options.default_path = suggested;
    // A promise can't be copied, so it is held by a shared pointer; the closure owns a share and
    // keeps it alive until the dialog has answered.
    auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = chosen->get_future();
    shell->post([shell, options, chosen] { chosen->set_value(shell->save_file_dialog(options)); });
    return answer.get();
  };
}

std::string artifact_suggested_name(std::string_view artifact_path) {
  auto slash = artifact_path.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? artifact_path : artifact_path.substr(slash + 1);
  return tail.empty() ? std::string("artifact") : std::string(tail);
}

base::Result<std::string> pet_prepare_artifact_save(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                    std::string_view path, const SaveDialog& dialog,
                                                    std::int64_t now_ms) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto chosen, dialog(app, artifact_suggested_name(path)));
  // Cancelling the dialog is a success, answered with JSON null, and no grant is prepared.
  if (!chosen) return std::string("null");
  std::string dest = *chosen;
  if (dest.rfind("file://", 0) == 0) dest = dest.substr(7);
  else if (dest.find("://") != std::string::npos) return base::Error{"URL is not a valid path"};
  LINVO_ASSIGN_OR_RETURN(auto grants, pet_host_write_grants(state));
  LINVO_ASSIGN_OR_RETURN(auto grant, store::artifact_save_grant_prepare(ctx->db_path, *grants, conversation_id, path,
                                                                        std::filesystem::path(dest), now_ms));
  // Ill-formed UTF-8 is replaced only in the reply; the grant was prepared with the path before
  // that.
  return base::dump_replacing_invalid(base::to_ordered_value(
      SaveGrantReply{grant.token, base::utf8_replace_invalid(grant.destination.string())}));
}

base::Result<void> pet_save_artifact(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                     std::string_view path, const std::optional<std::string>& token,
                                     std::int64_t now_ms) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto grants, pet_host_write_grants(state));
  // An absent token is passed on as absent, which leaves the decision to the store.
  LINVO_TRY(store::artifact_save_to_host(ctx->db_path, *grants, conversation_id, path, token, now_ms));
  return {};
}

}  // namespace linvo::app::agent::commands
