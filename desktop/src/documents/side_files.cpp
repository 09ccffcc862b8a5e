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

// The readers of the loads, one per kind of content; a save asks the same reader whether the file
// it is about to replace would load.
std::optional<Json> parse_opaque(const std::string& text) {
  auto v = base::parse_json(text);
  if (!v) return std::nullopt;
  return std::move(v.value());
}

std::optional<std::vector<std::string>> parse_mech_ignore(const std::string& text) {
  auto v = parse_opaque(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<records::SectionOverrideFile> parse_section_override(const std::string& text) {
  auto parsed = base::read_record_text<records::SectionOverrideFile>(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value());
}

template <auto Parse>
bool loads(const std::string& text) {
  return Parse(text).has_value();
}

using Accepts = bool (*)(const std::string& text);

// A side file that its load does not accept (not UTF-8, not JSON, not of its kind) loads as the
// default, so the page shows nothing of it, and the next save would replace what the translator
// once saved there for good. Before that save it is moved aside, as a draft that does not read
// is. A missing or empty file holds nothing to keep; a link or anything but a regular file is left
// to the write, which replaces only the name.
base::Result<std::optional<fs::path>> keep_unreadable_aside(const fs::path& target, Accepts accepts) {
  using Kept = std::optional<fs::path>;
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::regular) return Kept{};
  if (fs::file_size(target, ec) == 0 && !ec) return Kept{};
  if (auto text = read_utf8_file(target); text && accepts(*text)) return Kept{};
  auto aside = files::move_aside_corrupt(target);
  if (aside) return Kept{std::move(*aside)};
  // Another save moved it first: nothing of it is left here to lose.
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return Kept{};
  return base::Error{"SIDE_FILE_KEEP_FAILED:" + files::path_text_lossy(target) + " 无法读取,另存其原内容失败,为免覆盖未保存: " +
                     aside.error()};
}

base::Result<SideFileSaved> save_bytes(const shell::AppConfig& config, const std::string& path, std::string_view suffix,
                                       Accepts accepts, std::string_view bytes) {
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(auto target, files::guard_side_file_path(roots, path + std::string(suffix)));
  SideFileSaved saved{target, std::nullopt};
  LINVO_ASSIGN_OR_RETURN(saved.kept_aside, keep_unreadable_aside(target, accepts));
  auto written = files::write_side_file_atomic(target, bytes);
  if (!written) {
    // A save that fails changes nothing: the file moved aside goes back under its own name, where
    // the translator and the next save find it as before. When even that fails, it stays under
    // the name it was given, which the error then says, so that the translator can find it.
    if (saved.kept_aside) {
      auto back = base::rename_no_replace(*saved.kept_aside, target);
      if (!back || *back != base::NoReplace::moved) {
        const std::string why = back ? std::string("原名已被占用") : back.error();
        return base::Error{written.error() + ";原文件未能移回原名(" + why + "),其内容保留在 " +
                           files::path_text_lossy(*saved.kept_aside)};
      }
    }
    return std::move(written).take_error();
  }
  return saved;
}

base::Result<SideFileSaved> save_value(const shell::AppConfig& config, const std::string& path, std::string_view suffix,
                                       Accepts accepts, const Json& data) {
  std::string bytes;
  try {
    bytes = base::to_json_text(data, base::JsonStyle::compact);
  } catch (const std::exception& e) {
    return base::Error{e.what()};
  }
  return save_bytes(config, path, suffix, accepts, bytes);
}

std::optional<Json> load_value(const shell::AppConfig& config, const std::string& path, std::string_view suffix) {
  auto text = load_text(config, path, suffix);
  if (!text) return std::nullopt;
  return parse_opaque(*text);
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
    if (auto parsed = parse_section_override(*text)) {
      records::keep_known_sections(*parsed);
      return std::move(*parsed);
    }
  return records::SectionOverrideFile{};
}

std::vector<std::string> load_mech_ignore(const shell::AppConfig& config, const std::string& path) {
  if (auto text = load_text(config, path, ".mechignore.json"))
    if (auto parsed = parse_mech_ignore(*text)) return std::move(*parsed);
  return {};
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

base::Result<SideFileSaved> save_section_override(const shell::AppConfig& config, const std::string& path,
                                                  records::SectionOverrideFile file) {
  records::keep_known_sections(file);
  return save_bytes(config, path, ".sectionoverride.json", &loads<parse_section_override>,
                    records::serialize_section_override_file(file));
}

base::Result<SideFileSaved> save_mech_ignore(const shell::AppConfig& config, const std::string& path,
                                             const std::vector<std::string>& fingerprints) {
  return save_value(config, path, ".mechignore.json", &loads<parse_mech_ignore>, Json(fingerprints));
}

base::Result<SideFileSaved> save_rule_drafts(const shell::AppConfig& config, const std::string& path, const Json& data) {
  return save_value(config, path, ".ruledrafts.json", &loads<parse_opaque>, data);
}

base::Result<SideFileSaved> save_queries(const shell::AppConfig& config, const std::string& path, const Json& data) {
  return save_value(config, path, ".queries.json", &loads<parse_opaque>, data);
}

base::Result<SideFileSaved> save_correction_groups(const shell::AppConfig& config, const std::string& path,
                                                   const Json& data) {
  return save_value(config, path, ".correctiongroups.json", &loads<parse_opaque>, data);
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
