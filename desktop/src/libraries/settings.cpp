#include "desktop/src/libraries/settings.hpp"

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/auth/byok_keys.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::optional<json> parse_object(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(doc.value());
}

base::Result<void> write_settings(const fs::path& path, std::string_view text) {
  // Older builds kept keys in it, and a torn one may still hold them: for the user alone.
  return files::write_json_atomic(path, text, "json.tmp", /*private_file=*/true);
}

// The legacy key members of the stored file that the new text lacks, added to it. Only members
// holding a non-blank text count: nothing else can be a key worth keeping.
std::string with_stored_keys(std::string_view incoming, const fs::path& path) {
  auto stored_text = shell::read_settings_text(path);
  if (!stored_text) return std::string(incoming);
  auto stored = parse_object(*stored_text);
  auto next = parse_object(incoming);
  if (!stored || !next) return std::string(incoming);
  bool added = false;
  for (const auto& k : auth::kLegacyKeyMembers) {
    std::string member(k.member);
    auto it = stored->find(member);
    if (it == stored->end() || !it->is_string() || next->contains(member)) continue;
    if (base::unicode_trim(it->get_ref<const std::string&>()).empty()) continue;
    (*next)[member] = *it;
    added = true;
  }
  return added ? base::to_json_text(*next) : std::string(incoming);
}

// A text that does not parse as JSON but names a legacy key member: a torn or hand-edited file
// that may hold a key in the clear, which no reader here can take out of it.
bool unreadable_with_key(std::string_view text) {
  if (base::parse_json(text).ok()) return false;
  for (const auto& k : auth::kLegacyKeyMembers)
    if (text.find("\"" + std::string(k.member) + "\"") != std::string_view::npos) return true;
  return false;
}

}  // namespace

base::Result<fs::path> settings_json_path(const shell::AppConfig& config) {
  auto dir = shell::app_data_dir(config);
  if (!dir) return std::move(dir).take_error();
  return *dir / "settings.json";
}

std::string settings_text_without_keys(std::string text) {
  auto doc = parse_object(text);
  if (!doc) return text;
  bool removed = false;
  for (const auto& k : auth::kLegacyKeyMembers) {
    auto it = doc->find(std::string(k.member));
    if (it == doc->end() || !it->is_string()) continue;
    doc->erase(it);
    removed = true;
  }
  return removed ? base::to_json_text(*doc) : text;
}

base::Result<std::optional<std::string>> load_settings(const shell::AppConfig& config) {
  auto path = settings_json_path(config);
  if (!path) return std::move(path).take_error();
  auto text = shell::read_settings_text(*path);
  // Only a missing file is no settings. One that is there but cannot be used is answered with a
  // text no JSON reader takes: a page that read "nothing" would start from empty settings and its
  // next save would replace every setting the file holds.
  if (!text) {
    std::error_code ec;
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return std::optional<std::string>();
    return std::optional<std::string>(std::string(kUnusableSettingsText));
  }
  // The page would get the key with the rest.
  if (unreadable_with_key(*text)) return std::optional<std::string>(std::string(kUnusableSettingsText));
  return std::optional<std::string>(settings_text_without_keys(std::move(*text)));
}

base::Result<void> save_settings(const shell::AppConfig& config, std::string_view json_text) {
  auto path = settings_json_path(config);
  if (!path) return std::move(path).take_error();
  return write_settings(*path, with_stored_keys(json_text, *path));
}

bool byok_migrate_at(const fs::path& settings_path, platform::CredentialStore& store, const SettingsWriter& write) {
  auto text = shell::read_settings_text(settings_path);
  if (!text) return true;
  if (unreadable_with_key(*text)) {
    // Nothing can be moved out of it, and a key may still lie in it in the clear: not done.
    base::diagnostic_line("[app_lib] BYOK 迁移失败:settings.json 无法解析且含旧 key 字段,未改动");
    return false;
  }
  auto doc = base::parse_json(*text);
  if (!doc) return true;
  auto moved = auth::byok_migrate_from_settings(store, *doc);
  if (moved.error) base::diagnostic_line("[app_lib] BYOK 迁移失败(源值保留): " + *moved.error);
  // A key verified in the store before the failure leaves the file all the same: kept in both, it
  // would stay in the clear and every later save would carry it along.
  if (moved.removable.empty()) return !moved.error;
  for (const auto& member : moved.removable) doc->erase(member);
  if (auto w = write(settings_path, base::to_json_text(*doc)); !w) {
    base::diagnostic_line("[app_lib] BYOK 迁移:settings 重写失败(key 已入 keyring,下次启动再删残留字段): " +
                          w.error());
    // The keys are still in the file in the clear: that is not a finished move.
    return false;
  }
  return !moved.error;
}

bool byok_migrate(const shell::AppConfig& config, platform::CredentialStore& store) {
  auto path = settings_json_path(config);
  if (!path) return true;
  return byok_migrate_at(*path, store, write_settings);
}

}  // namespace linvo::app::libraries
