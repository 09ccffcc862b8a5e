#include "desktop/src/documents/side_files.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/documents/documents.hpp"

namespace linvo::app::documents {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The guarded side-file path, or none when the roots or the guard refuse.
std::optional<fs::path> side_path_for_load(const shell::AppConfig& config, const std::string& path, std::string_view suffix) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::nullopt;
  auto r = files::guard_side_file_path(*roots, path + std::string(suffix));
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::string> load_text(const shell::AppConfig& config, const std::string& path, std::string_view suffix) {
  auto p = side_path_for_load(config, path, suffix);
  if (!p) return std::nullopt;
  auto text = read_utf8_file(*p);
  if (!text) return std::nullopt;
  return std::move(text.value());
}

std::optional<Json> load_value(const shell::AppConfig& config, const std::string& path, std::string_view suffix) {
  auto text = load_text(config, path, suffix);
  if (!text) return std::nullopt;
  auto v = base::parse_json(*text);
  if (!v) return std::nullopt;
  return std::move(v.value());
}

base::Result<void> save_bytes(const shell::AppConfig& config, const std::string& path, std::string_view suffix,
                              std::string_view bytes) {
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(auto target, files::guard_side_file_path(roots, path + std::string(suffix)));
  return files::write_side_file_atomic(target, bytes);
}

base::Result<void> save_value(const shell::AppConfig& config, const std::string& path, std::string_view suffix,
                              const Json& data) {
  std::string bytes;
  try {
    bytes = base::to_json_text(data, base::JsonStyle::compact);
  } catch (const std::exception& e) {
    return base::Error{e.what()};
  }
  return save_bytes(config, path, suffix, bytes);
}

// One lock per document key (canonical path text, else the path as received); never removed.
std::shared_ptr<std::mutex> settings_lock_for(const std::string& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  std::string key = ec ? path : files::path_text_lossy(canon);
  std::lock_guard lk(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

records::TermSettingsFile load_term_settings(const shell::AppConfig& config, const std::string& path) {
  records::TermSettingsFile f;
  if (auto text = load_text(config, path, ".termsettings.json"))
    if (auto parsed = records::term_settings_file_from_json(*text)) f = std::move(parsed.value());
  records::normalise_term_settings(f);
  return f;
}

records::SectionOverrideFile load_section_override(const shell::AppConfig& config, const std::string& path) {
  if (auto text = load_text(config, path, ".sectionoverride.json"))
    if (auto parsed = base::read_record_text<records::SectionOverrideFile>(*text)) {
      records::SectionOverrideFile f = std::move(parsed.value());
      records::keep_known_sections(f);
      return f;
    }
  return records::SectionOverrideFile{};
}

std::vector<std::string> load_mech_ignore(const shell::AppConfig& config, const std::string& path) {
  auto v = load_value(config, path, ".mechignore.json");
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Json load_rule_drafts(const shell::AppConfig& config, const std::string& path) {
  if (auto v = load_value(config, path, ".ruledrafts.json")) return std::move(*v);
  return Json{{"drafts", Json::array()}};
}

Json load_queries(const shell::AppConfig& config, const std::string& path) {
  if (auto v = load_value(config, path, ".queries.json")) return std::move(*v);
  return Json{{"fileFingerprint", ""}, {"queries", Json::array()}};
}

Json load_correction_groups(const shell::AppConfig& config, const std::string& path) {
  if (auto v = load_value(config, path, ".correctiongroups.json")) return std::move(*v);
  return Json();
}

base::Result<void> save_section_override(const shell::AppConfig& config, const std::string& path, records::SectionOverrideFile file) {
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(auto target, files::guard_side_file_path(roots, path + ".sectionoverride.json"));
  records::keep_known_sections(file);
  return files::write_side_file_atomic(target, records::serialize_section_override_file(file));
}

base::Result<void> save_mech_ignore(const shell::AppConfig& config, const std::string& path,
                                    const std::vector<std::string>& fingerprints) {
  return save_value(config, path, ".mechignore.json", Json(fingerprints));
}

base::Result<void> save_rule_drafts(const shell::AppConfig& config, const std::string& path, const Json& data) {
  return save_value(config, path, ".ruledrafts.json", data);
}

base::Result<void> save_queries(const shell::AppConfig& config, const std::string& path, const Json& data) {
  return save_value(config, path, ".queries.json", data);
}

base::Result<void> save_correction_groups(const shell::AppConfig& config, const std::string& path, const Json& data) {
  return save_value(config, path, ".correctiongroups.json", data);
}

base::Result<records::TermSettingsFile> write_file_asset_settings(const files::ProtectedRoots& roots, const std::string& path,
                                                         const records::FasPatch& patch) {
  auto lock = settings_lock_for(path);
  std::lock_guard held(*lock);
  LINVO_ASSIGN_OR_RETURN(auto target, files::guard_side_file_path(roots, path + ".termsettings.json"));
  records::TermSettingsFile f;
  std::error_code ec;
  if (fs::status(target, ec).type() != fs::file_type::not_found) {
    LINVO_ASSIGN_OR_RETURN(auto text, read_utf8_file(target));
    auto parsed = records::term_settings_file_from_json(text);
    if (!parsed) return base::Error{"文件资产设置 JSON 解析失败,拒绝覆盖: " + parsed.error()};
    f = std::move(parsed.value());
  }
  records::apply_fas_patch(f, patch);
  records::normalise_term_settings(f);
  LINVO_TRY(files::write_side_file_atomic(target, records::serialize_term_settings_file(f)));
  return f;
}

base::Result<void> save_term_settings(const shell::AppConfig& config, const std::string& path, const records::TermSettingsFile& file) {
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  LINVO_TRY(write_file_asset_settings(roots, path, records::save_term_settings_patch(file)));
  return {};
}

base::Result<records::TermSettingsFile> update_file_asset_settings(const shell::AppConfig& config, const std::string& path,
                                                          const records::FasPatch& patch) {
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  return write_file_asset_settings(roots, path, patch);
}

}  // namespace linvo::app::documents
