// Module "skills": the skills the caller's agent can use, their enabled states, and an
// administrator's management of custom skills. Every write of a SKILL.md passes the strict
// validator, the static scanner and the screening model first, and is journalled.
#include <filesystem>

#include "base/error_message.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/extensions_document.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/skillinstall/installer.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"
#include "sidecar/kestrum/skillscan/scan.hpp"

namespace kestrum::gateway::routers {

namespace skill_routes {

namespace asio = boost::asio;

namespace fs = std::filesystem;
using linvo::base::Result;
using linvo::base::error_message;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using skills::Skill;
using skills::SkillCategory;
using Storage = skills::UserScopedSkillStorage;

constexpr const char* kLogger = "kestrum.gateway.routers.skills";

void log(http::LogLevel level, const std::string& message) { http::log_line(kLogger, level, message); }

// Path names arrive with line breaks removed, so a name never splits a log line.
std::string clean_name(std::string name) {
  // Both characters go, so a CRLF pair leaves nothing behind: "a\r\nb" becomes "ab". Handlers that
  // use this look up the cleaned name as well as log it.
  std::erase(name, '\r');
  std::erase(name, '\n');
  return name;
}

// The ordered type keeps the keys in this sequence in the reply. A missing license is sent as
// null, and only the category decides whether a skill is shown as editable.
OJson skill_json(const Skill& s) {
  return OJson{{"name", s.name},
               {"description", s.description},
               {"license", s.license ? OJson(*s.license) : OJson()},
               {"category", s.category_name()},
               {"enabled", s.enabled},
               {"editable", s.category == SkillCategory::CUSTOM}};
}

http::Response not_admin() { return http::detail_response(403, "Admin privileges required to manage skills."); }

// The storage is chosen by the effective user of the request, so the custom skills seen and
// changed are that user's.
Result<std::shared_ptr<Storage>> storage_of(const http::Request& r) {
  return skills::registry_user_skill_storage(effective_user_id(r));
}

// Either the refusal is set and ends the request, or the decision and the findings are filled.
// Callers must test the refusal first, since the decision is not set when an earlier check failed.
struct Screened {
  std::optional<http::Response> refusal;
  skillinstall::ContentScanResult decision;
  OJson static_findings = OJson::array();
};

// The validator, the static scan and the screening model over a new SKILL.md. A refusal of the
// first two is final; the screening's decision is left to the caller.
// The refusal of a content the static scan blocks; outside the coroutines (g++ 12 miscompiles
// braced JSON literals inside one).
http::Response blocked_answer(const std::string& message, const std::string& name, const OJson& findings) {
  // The findings are built in the ordered type and pass through text to become the plain JSON type
  // that the answer takes.
  return detail_object_response(400, Json::parse(OJson{{"message", message}, {"skill_name", name}, {"findings", findings}}.dump()));
}

// The arguments are taken by value, so the coroutine owns them across its suspension and does not
// depend on the caller's strings.
asio::awaitable<Screened> screen(std::string name, std::string content, SkillsAccess access) {
  Screened out;
  // This comes first because it needs no file, and because the name is used as a directory name
  // further down.
  if (auto v = skills::SkillStorage::validate_skill_markdown_content(name, content); !v) {
    out.refusal = http::detail_response(400, error_message(v));
    co_return out;
  }
  auto cfg = config::get_app_config();
  // Without a loadable configuration the scan is still run, with a null pointer in place of the
  // settings. The pointer is borrowed from the local above, so it may not outlive it.
  const config::AppConfig* app = cfg ? cfg->get() : nullptr;
  // The scan works on a directory, so the new text is laid out as a skill of its own in a
  // temporary place, away from the stored one. The random part keeps two edits of the same skill
  // apart.
  const fs::path tmp = fs::temp_directory_path() / ("skill-edit-" + linvo::base::random_hex(8));
  const fs::path dir = tmp / name;
  std::error_code ec;
  // The error is not examined here: when the directory could not be made, the write below fails
  // and that failure is carried on as the scan's result.
  fs::create_directories(dir, ec);
  // The directory is new, so appending yields a file with exactly this content.
  auto written = linvo::base::append_file(dir / skills::SKILL_MD_FILE, content);
  Result<skillscan::EnforceOutcome> scanned =
      written ? skillscan::enforce_static_scan(dir, name, app) : Result<skillscan::EnforceOutcome>(std::move(written).take_error());
  // The removal stands before the results are examined, so the refusals below leave no copy behind
  // either.
  fs::remove_all(tmp, ec);
  if (!scanned) {
    out.refusal = http::detail_response(400, "Static security scan failed for skill '" + name + "': " + scanned.error());
    co_return out;
  }
  // The scan ran but rejects the content. This differs from the failure above: the reply also
  // carries the findings, so the client can show what was hit.
  if (scanned->blocked) {
    OJson findings = OJson::array();
    for (const auto& f : scanned->blocked->findings) findings.push_back(skillscan::finding_to_json(f));
    out.refusal = blocked_answer(scanned->blocked->message, name, findings);
    co_return out;
  }
  // Findings that did not block are kept, to be written into the history record beside the
  // screening's decision.
  for (const auto& f : scanned->findings) out.static_findings.push_back(skillscan::finding_to_json(f));
  // The model gets the non-blocking findings along with the text, so the static scan has to come
  // first.
  auto screening = skillinstall::scan_skill_content(content, false, name + "/SKILL.md", scanned->findings,
                                                    access.moderation);
  out.decision = co_await std::move(screening);
  co_return out;
}

// The part of a history record that says how the content was judged; edits and rollbacks share it
// so that their records have the same shape.
OJson scanner_json(const Screened& s) {
  return OJson{{"decision", s.decision.decision}, {"reason", s.decision.reason}, {"static_findings", s.static_findings}};
}

// The history records of an edit and of a rollback.
OJson edit_record(const std::optional<std::string>& prev, const std::string& content, const Screened& screened) {
  // A previous content that could not be read is stored as null. Such a record cannot be chosen
  // for a rollback later, which needs a string there.
  return OJson{{"action", "human_edit"},        {"author", "human"},       {"thread_id", nullptr},
               {"file_path", "SKILL.md"},        {"prev_content", prev ? OJson(*prev) : OJson()},
               {"new_content", content},         {"scanner", scanner_json(screened)}};
}
// The target becomes the new content and the text it replaces the previous one, so a rollback is a
// record like an edit and can itself be rolled back.
OJson rollback_record(const std::optional<std::string>& current, const std::string& target, const OJson& from_ts,
                      const Screened& screened) {
  return OJson{{"action", "rollback"},
               {"author", "human"},
               {"thread_id", nullptr},
               {"file_path", "SKILL.md"},
               {"prev_content", current ? OJson(*current) : OJson()},
               {"new_content", target},
               {"rollback_from_ts", from_ts},
               {"scanner", scanner_json(screened)}};
}

// The content reply of the caller's custom skill.
http::Response content_answer(Storage& storage, const std::string& name, const char* failed_prefix) {
  // The skill is loaded again from storage, so after an edit or a rollback the reply shows what
  // was stored, not what was sent.
  auto all = storage.load_skills(false);
  if (!all) return http::detail_response(500, std::string(failed_prefix) + all.error());
  for (const Skill& s : *all) {
    // A skill of the same name in another category is passed over, since only custom ones have
    // content to edit here.
    if (s.name != name || s.category != SkillCategory::CUSTOM) continue;
    auto content = storage.read_custom_skill(name);
    // A skill that is listed but whose file cannot be read leaves the loop and gets the same 404
    // as an unknown one.
    if (!content) break;
    OJson reply = skill_json(s);
    reply["content"] = *content;
    return ordered_answer(200, reply);
  }
  return http::detail_response(404, "Custom skill '" + name + "' not found.");
}

// The storage's refusals of edits: a missing skill or file is 404, a value error 400.
template <class T>
std::optional<http::Response> storage_refusal(const Result<T>& failed) {
  // An empty result means the error is of neither kind; each caller then answers 500 with its own
  // prefix.
  if (failed.is("FILE_NOT_FOUND_ERROR")) return http::detail_response(404, error_message(failed));
  if (failed.is("VALUE_ERROR")) return http::detail_response(400, error_message(failed));
  return std::nullopt;
}

std::optional<bool> read_enabled(const http::Request& req, http::Response& refusal) {
  linvo::base::ValidationIssues issues;
  bool enabled = false;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    // The field is required: its absence is an issue and not a silent false, which would switch a
    // skill off.
    if (r.is_mapping()) r.boolean("enabled", enabled, true);
  }
  if (!issues.empty()) {
    refusal = http::validation_response(issues);
    return std::nullopt;
  }
  return enabled;
}

// Like the reader above, it fills the refusal only when it returns nothing. An empty string in the
// field is not refused here; judging it is left to the content's validator.
std::optional<std::string> read_text_field(const http::Request& req, const char* key, http::Response& refusal) {
  linvo::base::ValidationIssues issues;
  std::string value;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) r.string(key, value, true);
  }
  if (!issues.empty()) {
    refusal = http::validation_response(issues);
    return std::nullopt;
  }
  return value;
}

// Writes the public skill's state into the extensions document: the servers as stored (their
// environment references unexpanded) and the skill-state map; no other key is kept.
Result<void> save_public_state(const std::string& name, bool enabled) {
  const std::string path = extensions_document_path(kLogger);
  OJson servers = OJson::object();
  if (auto stored = read_extensions_document(path); stored && stored->contains("mcpServers") &&
                                                      (*stored)["mcpServers"].is_object())
    servers = (*stored)["mcpServers"];
  // The whole map of states is taken and one entry replaced, so writing the section back keeps the
  // other skills' states.
  OJson states = loaded_skill_states();
  states[name] = {{"enabled", enabled}};
  LINVO_TRY(write_extensions_document(path, OJson{{"mcpServers", servers}, {"skills", states}}));
  log(http::LogLevel::info, "Skills configuration updated and saved to: " + path);
  return {};
}

http::Response list_skills(http::Request& req, bool custom_only) {
  // Both list routes share this code; the prefix tells in the error text which of them failed.
  const char* prefix = custom_only ? "Failed to list custom skills: " : "Failed to load skills: ";
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, prefix + storage.error());
  auto all = (*storage)->load_skills(false);
  if (!all) return http::detail_response(500, prefix + all.error());
  OJson list = OJson::array();
  for (const Skill& s : *all)
    if (!custom_only || s.category == SkillCategory::CUSTOM) list.push_back(skill_json(s));
  return ordered_answer(200, OJson{{"skills", list}});
}

// An empty result has two causes: with an error text the load failed, without one there is no such
// skill. Callers must look at the text first, or a broken storage would be reported as 404.
std::optional<Skill> find_skill(Storage& storage, const std::string& name, std::string& error) {
  auto all = storage.load_skills(false);
  if (!all) {
    error = all.error();
    return std::nullopt;
  }
  for (const Skill& s : *all)
    if (s.name == name) return s;
  return std::nullopt;
}

http::Response get_skill(http::Request& req) {
  const std::string name = clean_name(req.path_params["skill_name"]);
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, "Failed to get skill: " + storage.error());
  std::string error;
  auto skill = find_skill(**storage, name, error);
  if (!error.empty()) return http::detail_response(500, "Failed to get skill: " + error);
  if (!skill) return http::detail_response(404, "Skill '" + name + "' not found");
  return ordered_answer(200, skill_json(*skill));
}

http::Response set_skill_enabled(http::Request& req) {
  // The check stands before the body is read, so a caller without the role learns nothing about
  // its validity. The route itself asks only for a signed-in user.
  if (!is_admin(req)) return not_admin();
  const std::string name = clean_name(req.path_params["skill_name"]);
  http::Response refusal;
  auto enabled = read_enabled(req, refusal);
  // This tests whether a value was read, not what it is: a request to disable holds false and must
  // go on.
  if (!enabled) return refusal;
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, "Failed to update skill: " + storage.error());
  std::string error;
  auto skill = find_skill(**storage, name, error);
  if (!error.empty()) return http::detail_response(500, "Failed to update skill: " + error);
  if (!skill) return http::detail_response(404, "Skill '" + name + "' not found");
  // Public skills have their state in the extensions document, other skills in the user's own
  // storage. The caches follow the same split: the first case clears the system prompt cache as a
  // whole, the second only that of one user.
  if (skill->category == SkillCategory::PUBLIC) {
    if (auto saved = save_public_state(name, *enabled); !saved)
      return http::detail_response(500, "Failed to update skill: " + saved.error());
    agents::clear_skills_system_prompt_cache();
  } else {
    if (auto saved = (*storage)->set_skill_enabled_state(name, *enabled); !saved)
      return http::detail_response(500, "Failed to update skill: " + saved.error());
    agents::invalidate_user_skill_cache((*storage)->user_id());
  }
  // The skill is read once more after the write, so the reply shows the state as storage now
  // reports it.
  auto again = find_skill(**storage, name, error);
  if (!again) return http::detail_response(500, "Failed to reload skill '" + name + "' after update");
  log(http::LogLevel::info, "Skill '" + name + "' enabled status updated to " + (*enabled ? "true" : "false"));
  return ordered_answer(200, skill_json(*again));
}

http::Response get_custom(http::Request& req) {
  if (!is_admin(req)) return not_admin();
  const std::string name = clean_name(req.path_params["skill_name"]);
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, "Failed to get custom skill: " + storage.error());
  return content_answer(**storage, name, "Failed to get custom skill: ");
}

// The order is permission, body, storage, editability, screening, write, history, cache. Nothing
// is stored until the screening has let the content through.
asio::awaitable<http::Response> edit_custom(http::Request& req, const SkillsAccess& access) {
  if (!is_admin(req)) co_return not_admin();
  const std::string name = clean_name(req.path_params["skill_name"]);
  const char* failed = "Failed to update custom skill: ";
  http::Response refusal;
  auto content = read_text_field(req, "content", refusal);
  if (!content) co_return refusal;
  auto storage = storage_of(req);
  if (!storage) co_return http::detail_response(500, failed + storage.error());
  // This is asked before the screening, so no model call is spent on a skill that cannot be
  // edited.
  if (auto editable = (*storage)->ensure_custom_skill_is_editable(name); !editable) {
    if (editable.is("FILE_NOT_FOUND_ERROR"))
      co_return http::detail_response(404, "Custom skill '" + name + "' not found.");
    if (auto r = storage_refusal(editable)) co_return *r;
    co_return http::detail_response(500, failed + editable.error());
  }
  auto screening = screen(name, *content, access);
  Screened screened = co_await std::move(screening);
  if (screened.refusal) co_return *screened.refusal;
  // Only "block" stops an edit. Any other decision lets it through, and the decision with its
  // reason stays visible in the history record.
  if (screened.decision.decision == "block")
    co_return http::detail_response(400, "Security scan blocked the edit: " + screened.decision.reason);
  // This has to be read before the write, which replaces it; the history record is the place where
  // it is kept for a rollback.
  auto prev = (*storage)->read_custom_skill(name);
  if (auto w = (*storage)->write_custom_skill(name, skills::SKILL_MD_FILE, *content); !w) {
    if (auto r = storage_refusal(w)) co_return *r;
    co_return http::detail_response(500, failed + w.error());
  }
  const OJson record = edit_record(prev ? std::optional<std::string>(*prev) : std::nullopt, *content, screened);
  if (auto h = (*storage)->append_history(name, record); !h) co_return http::detail_response(500, failed + h.error());
  // The cache is dropped after the write, since dropping it earlier could let a run fill it again
  // with the old content.
  agents::invalidate_user_skill_cache((*storage)->user_id());
  co_return content_answer(**storage, name, failed);
}

http::Response delete_custom(http::Request& req) {
  if (!is_admin(req)) return not_admin();
  const std::string name = clean_name(req.path_params["skill_name"]);
  const char* failed = "Failed to delete custom skill: ";
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, failed + storage.error());
  // A skill that is absent or may not be changed is refused here, before a deletion record is
  // made.
  if (auto editable = (*storage)->ensure_custom_skill_is_editable(name); !editable) {
    if (auto r = storage_refusal(editable)) return *r;
    return http::detail_response(500, failed + editable.error());
  }
  // A deletion adds no content, so nothing is screened and the scanner part is fixed. The shape
  // matches the records of edits, so readers of the history need no special case.
  OJson record{{"action", "human_delete"},
               {"author", "human"},
               {"thread_id", nullptr},
               {"file_path", "SKILL.md"},
               {"prev_content", nullptr},
               {"new_content", nullptr},
               {"scanner", {{"decision", "allow"}, {"reason", "Deletion requested."}}}};
  // The record goes in with the call, so writing it to the history is the storage's part here,
  // unlike an edit, which appends its own.
  if (auto d = (*storage)->delete_custom_skill(name, record); !d) {
    if (auto r = storage_refusal(d)) return *r;
    return http::detail_response(500, failed + d.error());
  }
  agents::invalidate_user_skill_cache((*storage)->user_id());
  return json_answer(200, Json{{"success", true}});
}

// Tells a name that once was a skill from one that never was. A failed lookup of the path and a
// failed test on the disk both count as no history.
bool has_history_file(const Storage& storage, const std::string& name) {
  auto file = storage.get_skill_history_file(name);
  std::error_code ec;
  return file && fs::exists(*file, ec);
}

http::Response history(http::Request& req) {
  if (!is_admin(req)) return not_admin();
  const std::string name = clean_name(req.path_params["skill_name"]);
  auto storage = storage_of(req);
  if (!storage) return http::detail_response(500, "Failed to read history: " + storage.error());
  // One of the two is enough: the history of a deleted skill can still be read as long as its file
  // exists.
  if (!(*storage)->custom_skill_exists(name) && !has_history_file(**storage, name))
    return http::detail_response(404, "Custom skill '" + name + "' not found");
  auto records = (*storage)->read_history(name);
  if (!records) {
    if (auto r = storage_refusal(records)) return *r;
    return http::detail_response(500, "Failed to read history: " + records.error());
  }
  return ordered_answer(200, OJson{{"history", OJson(*records)}});
}

// Takes the previous content of a chosen history record and puts it through the same screening and
// write as an edit. Being in the history does not exempt a text, because it is judged by the rules
// in force now.
asio::awaitable<http::Response> rollback(http::Request& req, const SkillsAccess& access) {
  if (!is_admin(req)) co_return not_admin();
  const std::string name = req.path_params["skill_name"];
  const char* failed = "Failed to roll back custom skill: ";
  linvo::base::ValidationIssues issues;
  // Without a body, or without the field, this default picks the newest record.
  std::int64_t index = -1;
  if (!req.body.empty()) {
    if (auto v = http::read_json_body(req, issues)) {
      linvo::base::ObjectReader r(issues, *v, {std::string("body")});
      if (r.is_mapping()) r.integer("history_index", index);
    }
  }
  if (!issues.empty()) co_return http::validation_response(issues);
  auto storage = storage_of(req);
  if (!storage) co_return http::detail_response(500, failed + storage.error());
  // A deleted skill with a remaining history is let through, so it can be brought back from there.
  if (!(*storage)->custom_skill_exists(name) && !has_history_file(**storage, name))
    co_return http::detail_response(404, "Custom skill '" + name + "' not found");
  auto records = (*storage)->read_history(name);
  if (!records) {
    if (auto r = storage_refusal(records)) co_return *r;
    co_return http::detail_response(500, failed + records.error());
  }
  if (records->empty()) co_return http::detail_response(400, "Custom skill '" + name + "' has no history");
  const auto count = static_cast<std::int64_t>(records->size());
  // Negative indexes count from the end. With 3 records, -1 gives 2 and -3 gives 0, while -4 gives
  // -1 and is refused like 3, which lies past the end.
  const std::int64_t at = index < 0 ? count + index : index;
  if (at < 0 || at >= count) co_return http::detail_response(400, "history_index is out of range");
  // This refers into the list of records, which must stay unchanged while the entry is in use; its
  // timestamp is read after the screening.
  const OJson& chosen = (*records)[static_cast<std::size_t>(at)];
  // Records with a null previous content, such as those written when there was none to read, hold
  // nothing to return to.
  if (!chosen.contains("prev_content") || !chosen["prev_content"].is_string())
    co_return http::detail_response(400, "Selected history entry has no previous content to roll back to");
  const std::string target = chosen["prev_content"].get<std::string>();
  auto screening = screen(name, target, access);
  Screened screened = co_await std::move(screening);
  if (screened.refusal) co_return *screened.refusal;
  // Read before the write, so the record keeps the text being replaced; it is null when the
  // skill's file no longer exists.
  auto current = (*storage)->read_custom_skill(name);
  const OJson record = rollback_record(current ? std::optional<std::string>(*current) : std::nullopt, target,
                                       chosen.value("ts", OJson()), screened);
  // A blocked rollback is entered in the history although nothing is written to the skill. A
  // blocked edit, by contrast, returns without a record.
  if (screened.decision.decision == "block") {
    if (auto h = (*storage)->append_history(name, record); !h) co_return http::detail_response(500, failed + h.error());
    co_return http::detail_response(400, "Rollback blocked by security scanner: " + screened.decision.reason);
  }
  if (auto w = (*storage)->write_custom_skill(name, skills::SKILL_MD_FILE, target); !w) {
    if (auto r = storage_refusal(w)) co_return *r;
    co_return http::detail_response(500, failed + w.error());
  }
  // The same record serves both outcomes; here it is added after the write, so it stands for a
  // rollback that took place.
  if (auto h = (*storage)->append_history(name, record); !h) co_return http::detail_response(500, failed + h.error());
  agents::invalidate_user_skill_cache((*storage)->user_id());
  co_return content_answer(**storage, name, failed);
}

// The counterpart of the edit's blocked answer for an archive: the same three keys, with a null
// name when the installer had not found one. Each finding is converted through text to the plain
// JSON type.
http::Response install_blocked_answer(const skillinstall::InstallError& e) {
  Json findings = Json::array();
  for (const auto& f : e.findings) findings.push_back(Json::parse(skillscan::finding_to_json(f).dump()));
  return detail_object_response(400, Json{{"message", e.message}, {"skill_name", e.skill_name ? Json(*e.skill_name) : Json()},
                                          {"findings", findings}});
}

asio::awaitable<http::Response> install(http::Request& req, const SkillsAccess& access) {
  if (!is_admin(req)) co_return not_admin();
  const char* failed = "Failed to install skill: ";
  linvo::base::ValidationIssues issues;
  std::string thread_id, path;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      r.string("thread_id", thread_id, true);
      r.string("path", path, true);
    }
  }
  if (!issues.empty()) co_return http::validation_response(issues);
  const std::string user = effective_user_id(req);
  // The client's path is virtual and is resolved within the given thread and user, so it is not
  // used as a path of the host.
  auto archive = config::Paths().resolve_virtual_path(thread_id, path, user);
  // A path that leads out of the permitted area is 403, any other path that cannot be resolved
  // 400.
  if (!archive) co_return http::detail_response(archive.is("PATH_TRAVERSAL_ERROR") ? 403 : 400, error_message(archive));
  auto storage = storage_of(req);
  if (!storage) co_return http::detail_response(500, failed + storage.error());
  skillinstall::InstallRequest rq;
  rq.archive = *archive;
  // The target directory and the user id come from the same storage object, so the skill lands
  // where that user's skills are loaded from.
  rq.custom_dir = (*storage)->get_user_custom_root();
  rq.user_id = (*storage)->user_id();
  rq.moderation = access.moderation;
  auto installing = skillinstall::ainstall_skill_from_archive(rq);
  skillinstall::InstallOutcome outcome = co_await std::move(installing);
  if (outcome.error) {
    const auto& e = *outcome.error;
    if (e.kind == skillinstall::kFileNotFoundError) co_return http::detail_response(404, e.message);
    if (e.kind == skillinstall::kSkillAlreadyExistsError) co_return http::detail_response(409, e.message);
    // A scan error with findings gets the detailed reply. This test must stand before the next
    // one, which takes the same kind without findings and answers with the message alone.
    if (e.kind == skillinstall::kSkillSecurityScanError && !e.findings.empty()) {
      co_return install_blocked_answer(e);
    }
    if (e.kind == skillinstall::kSkillSecurityScanError || e.kind == skillinstall::kValueError)
      co_return http::detail_response(400, e.message);
    co_return http::detail_response(500, failed + e.message);
  }
  agents::invalidate_user_skill_cache((*storage)->user_id());
  // A success without a result object is answered with an empty one rather than with null.
  co_return json_answer(200, outcome.result.value_or(Json::object()));
}

http::Response reload(http::Request& req) {
  if (!is_admin(req)) return not_admin();
  // The storage is not touched; only cached data is renewed. The error's text goes to the log, and
  // the client gets a fixed sentence.
  if (auto r = agents::refresh_skills_system_prompt_cache(); !r) {
    log(http::LogLevel::error, "Failed to invalidate skills cache: " + r.error());
    return http::detail_response(500, "Failed to invalidate skills cache.");
  }
  return ordered_answer(200, OJson{{"success", true},
                                   {"scope", "process"},
                                   {"message", "Skill caches invalidated; subsequent runs in this Gateway process will "
                                               "rescan the latest skills."}});
}

}  // namespace skill_routes

void mount_skills(http::App& app, const services::RuntimeAccess&, const SkillsAccess& access) {
  using namespace skill_routes;
  // This asks only for a signed-in caller. The administrator's check sits in the handlers, so a
  // new managing route has to make it itself.
  auto signed_in = [](http::SyncHandler h) { return auth::require_auth(std::move(h)); };
  app.add_route({"GET"}, "/api/skills", signed_in([](http::Request& r) { return list_skills(r, false); }));
  // The routes that screen or unpack run whole on the blocking pool: their steps between the
  // model calls read and write the disk.
  auto screened = [](http::Handler h) { return auth::require_auth(std::move(h)); };
  // The access object is copied into the handler, which is called after this function has
  // returned.
  app.add_route({"POST"}, "/api/skills/install",
                screened([access](http::Request& r) { return off_loop(r, install(r, access)); }));
  app.add_route({"POST"}, "/api/skills/reload", signed_in(reload));
  // The custom routes come before /api/skills/{skill_name}, so "custom" is never a skill name.
  app.add_route({"GET"}, "/api/skills/custom", signed_in([](http::Request& r) { return list_skills(r, true); }));
  app.add_route({"GET"}, "/api/skills/custom/{skill_name}", signed_in(get_custom));
  app.add_route({"PUT"}, "/api/skills/custom/{skill_name}",
                screened([access](http::Request& r) { return off_loop(r, edit_custom(r, access)); }));
  app.add_route({"DELETE"}, "/api/skills/custom/{skill_name}", signed_in(delete_custom));
  app.add_route({"GET"}, "/api/skills/custom/{skill_name}/history", signed_in(history));
  app.add_route({"POST"}, "/api/skills/custom/{skill_name}/rollback",
                screened([access](http::Request& r) { return off_loop(r, rollback(r, access)); }));
  // Placed last because the parameter would match "custom" too. Reading one skill needs no
  // administrator, while the PUT on the same path checks for one in its handler.
  app.add_route({"GET"}, "/api/skills/{skill_name}", signed_in(get_skill));
  app.add_route({"PUT"}, "/api/skills/{skill_name}", signed_in(set_skill_enabled));
}

}  // namespace kestrum::gateway::routers
