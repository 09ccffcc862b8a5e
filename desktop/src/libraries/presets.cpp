/*
 * Maps each preset name to one file name and does all storage through that mapping, so no index is
 * kept. Save, rename, delete and export compute the path from the trimmed name, while listing
 * scans the folder and takes each name from the file's content. Text read from disk goes through
 * the UTF-8 reader and then the record reader, and changes to stored presets are written by a
 * temporary file and a rename. Import and export deal with paths the user chose, which pass the
 * path guard before a file is opened.
 */
#include "desktop/src/libraries/presets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

fs::path presets_dir(const fs::path& app_data) { return app_data / "presets"; }

namespace {

// Two different names led to the same file name; save and rename both answer with this.
constexpr std::string_view kNameClash = "与现有预设的文件名冲突,请换一个名称";
// In bytes. The test is strictly greater, so a file of exactly 1048576 bytes is still accepted.
constexpr std::uintmax_t kImportLimit = 1048576;

std::string trimmed(std::string_view s) { return std::string(base::unicode_trim(s)); }

// One instruction is enough: a preset with a name and only a review text passes, one with two
// blank texts does not.
bool usable(const records::Preset& p) {
  return !base::unicode_blank(p.name) && (!base::unicode_blank(p.translateInstructions) || !base::unicode_blank(p.reviewInstructions));
}

// The letters and digits of any script, the space, "-" and "_"; everything else is dropped.
std::string safe_stem(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    // utf8_decode moves i past the character, so the loop has no step of its own and [at, i) are
    // that character's bytes. They are copied unchanged: "A/B 1" becomes "AB 1".
    std::size_t at = i;
    char32_t c = base::utf8_decode(t, i);
    if (base::unicode_is_alphabetic(c) || base::unicode_is_numeral(c) || c == U' ' || c == U'-' || c == U'_')
      out.append(t.substr(at, i - at));
  }
  return out;
}

base::Result<fs::path> presets_dir(const shell::AppConfig& config) {
  auto dir = shell::app_data_dir(config);
  if (!dir) return std::move(dir).take_error();
  // The qualified name is needed: inside the unnamed namespace this overload hides the public one
  // that takes a path.
  return libraries::presets_dir(*dir);
}

// The name may come untrimmed, because preset_file_name trims it; delete and export rely on that.
base::Result<fs::path> preset_path(const shell::AppConfig& config, std::string_view name) {
  auto dir = presets_dir(config);
  if (!dir) return std::move(dir).take_error();
  return *dir / preset_file_name(name);
}

// True when the file system can tell us about `p` (it exists, whatever it is).
bool has_status(const fs::path& p) {
  // status follows links, so a link to nothing counts as absent, and so does a path whose status
  // cannot be read.
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The preset file write: parent folders made, a uniquely named temporary sibling, a rename.
base::Result<void> write_preset_file(const fs::path& path, std::string_view text) {
  return files::write_json_atomic(path, text, "qzprompt.tmp");
}

// The kinds of file a translator keeps (bilingual documents, memories, term lists, spreadsheets,
// documents and the backups beside them): an export chosen over one in the save dialog would
// replace it whole with the preset's text. An export over an earlier export (.qzprompt) is what
// the dialog offers, and stays allowed.
base::Result<void> refuse_kept_kind(const fs::path& target) {
  static constexpr std::string_view kKept[] = {"sdlxliff", "xlf", "xliff", "tmx", "tbx", "xlsx", "xlsm",
                                               "xls",      "ods", "docx",  "doc", "bak"};
  // The text after the last dot decides, in lower case: "memo.v2.TMX" is refused as "tmx". Unlike
  // path::extension, this also sees an extension in a bare ".bak".
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  // A name without a dot, or ending in one, has no kind to refuse.
  if (dot == std::string::npos || dot + 1 == name.size()) return {};
  const std::string ext = base::ascii_lower(std::string_view(name).substr(dot + 1));
  if (std::find(std::begin(kKept), std::end(kKept), ext) == std::end(kKept)) return {};
  // The words the page says when its own exports are pointed at such a file.
  return base::Error{"未保存:所选的“" + name + "”是双语文件或资源文件(." + ext +
                     "),保存会用预设把它整个覆盖,其中的内容将丢失。请另选一个文件名后再保存。"};
}

}  // namespace

std::string preset_file_name(std::string_view name) {
  std::string t = trimmed(name);
  // The hash is taken of the trimmed name, not of the stem: "A/B" and "AB" share the stem "AB" and
  // still get different files, because their hashes differ.
  return safe_stem(t) + "-" + base::fnv1a_32_hex(t) + ".qzprompt";
}

std::string preset_export_file_name(std::string_view name) {
  std::string t = trimmed(name);
  std::string s = safe_stem(t);
  if (!base::unicode_blank(s)) return s + ".qzprompt";
  return "preset-" + base::fnv1a_32_hex(t) + ".qzprompt";
}

base::Result<records::PresetListResult> list_presets(const shell::AppConfig& config) {
  auto dir = presets_dir(config);
  if (!dir) return std::move(dir).take_error();
  records::PresetListResult out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A folder that cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure while advancing ends the scan, and what was read so far is still returned.
    if (ec) break;
    const fs::path& p = it->path();
    std::string ext = p.extension().native();
    // Case matters here: a file ending in ".QZPROMPT" is passed over without a warning, though an
    // import would take it.
    if (ext != ".qzprompt") continue;
    std::string stem = p.stem().native();
    // File names can be arbitrary bytes, but the warning is text, so an undecodable stem is shown
    // as "?".
    if (!base::utf8_valid(stem)) stem = "?";
    auto text = documents::read_utf8_file(p);
    if (!text) {
      out.warnings.push_back(stem + ": " + text.error());
      continue;
    }
    auto preset = base::read_record_text<records::Preset>(*text);
    if (!preset) {
      out.warnings.push_back(stem + ": " + preset.error());
      continue;
    }
    if (!usable(*preset)) {
      out.warnings.push_back(stem + ": 空名或无指令内容");
      continue;
    }
    out.presets.push_back(std::move(preset.value()));
  }
  std::stable_sort(out.presets.begin(), out.presets.end(),
                   [](const records::Preset& a, const records::Preset& b) { return a.name < b.name; });
  return out;
}

base::Result<records::Preset> save_preset(const shell::AppConfig& config, records::Preset preset) {
  // Trimmed first, because the path, the clash test below and the stored name must all use the
  // same form.
  preset.name = trimmed(preset.name);
  if (preset.name.empty()) return base::Error{"预设名不能为空"};
  if (base::unicode_blank(preset.translateInstructions) && base::unicode_blank(preset.reviewInstructions))
    return base::Error{"预设至少包含一段指令"};
  auto path = preset_path(config, preset.name);
  if (!path) return std::move(path).take_error();
  // An existing file is read before it is replaced. One that cannot be read or parsed stops the
  // save, since it cannot be shown to hold this preset.
  if (has_status(*path)) {
    auto text = documents::read_utf8_file(*path);
    if (!text) return std::move(text).take_error();
    auto existing = base::read_record_text<records::Preset>(*text);
    if (!existing) return base::Error{"目标位置已有损坏的预设文件"};
    // Another name whose file name came out the same (a hash collision) must not be overwritten.
    if (trimmed(existing->name) != preset.name) return base::Error{std::string(kNameClash)};
  }
  if (auto w = write_preset_file(*path, records::serialize_preset_pretty(preset)); !w) return std::move(w).take_error();
  return preset;
}

base::Result<records::Preset> rename_preset(const shell::AppConfig& config, std::string_view old_name, std::string_view new_name) {
  std::string from = trimmed(old_name);
  std::string to = trimmed(new_name);
  if (to.empty()) return base::Error{"新名不能为空"};
  auto old_path = preset_path(config, from);
  if (!old_path) return std::move(old_path).take_error();
  auto text = documents::read_utf8_file(*old_path);
  // Whatever made the read fail, the caller is told that the preset does not exist.
  if (!text) return base::Error{"预设不存在"};
  auto preset = base::read_record_text<records::Preset>(*text);
  if (!preset) return std::move(preset).take_error();
  // Names that differ only in outer white space are the same preset: nothing is written, and the
  // returned copy carries the trimmed name. Going on would find the preset's own file and report a
  // clash.
  if (from == to) {
    preset->name = to;
    return std::move(preset.value());
  }
  auto new_path = preset_path(config, to);
  if (!new_path) return std::move(new_path).take_error();
  if (has_status(*new_path)) {
    // Different names with one path mean that stem and hash both agree. Writing and then unlinking
    // would delete the file just written.
    if (*new_path == *old_path) return base::Error{std::string(kNameClash)};
    return base::Error{"已存在同名预设"};
  }
  preset->name = to;
  // The new file is written before the old one is removed, so a failed write leaves the preset
  // under its old name.
  if (auto w = write_preset_file(*new_path, records::serialize_preset_pretty(*preset)); !w) return std::move(w).take_error();
  ::unlink(old_path->c_str());  // a stale old file only shows up once more in the list
  return std::move(preset.value());
}

base::Result<void> delete_preset(const shell::AppConfig& config, std::string_view name) {
  auto path = preset_path(config, name);
  if (!path) return std::move(path).take_error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Error{std::strerror(errno)};
  return {};
}

base::Result<records::Preset> parse_preset_file(const fs::path& path) {
  std::string ext = path.extension().native();
  // extension() includes the dot, so ".JSON" becomes "JSON" here and "json" on the next line.
  if (!ext.empty()) ext.erase(0, 1);
  ext = base::ascii_lower(ext);
  if (ext != "qzprompt" && ext != "json") return base::Error{"仅支持 .qzprompt/.json 文件"};
  struct stat st {};
  // The size is checked before the read, so an oversized file is not loaded into memory. stat
  // follows links and measures the target.
  if (::stat(path.c_str(), &st) != 0) return base::Error{std::strerror(errno)};
  if (static_cast<std::uintmax_t>(st.st_size) > kImportLimit) return base::Error{"文件过大(>1MB)"};
  auto text = documents::read_utf8_file(path);
  if (!text) return std::move(text).take_error();
  auto preset = base::read_record_text<records::Preset>(*text);
  if (!preset) return base::Error{"预设文件格式无效(需含 name 字段)"};
  preset->name = trimmed(preset->name);
  // Blank instructions are not refused here; save_preset does that when the import is stored.
  if (preset->name.empty()) return base::Error{"预设缺少 name"};
  return std::move(preset.value());
}

base::Result<records::Preset> read_preset_file(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = files::guard_read_path(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  // The test is on the guard's result, which is the path that gets opened.
  if (!files::path_is_utf8(*resolved)) return base::Error{std::string(files::kPathNotUtf8)};
  return parse_preset_file(*resolved);
}

base::Result<void> write_preset_export(const files::ProtectedRoots& roots, const std::string& chosen, std::string_view text) {
  if (!base::utf8_valid(chosen)) return base::Error{std::string(files::kPathNotUtf8)};
  auto target = files::guard_write_target(roots, chosen);
  if (!target) return std::move(target).take_error();
  // The kind is judged on the guarded target, the same path that is written next, not on the text
  // the dialog returned.
  LINVO_TRY(refuse_kept_kind(*target));
  return files::write_file_atomic(*target, ".linvo-preset-", text);
}

base::Result<bool> export_preset(const shell::AppConfig& config, std::string_view name, const PresetSaveDialog& ask) {
  auto path = preset_path(config, name);
  if (!path) return std::move(path).take_error();
  // The stored text goes out as it is, not a fresh serialisation of it.
  auto text = documents::read_utf8_file(*path);
  if (!text) return base::Error{"预设不存在"};
  // The preset is read before the dialog opens, so a missing one fails without asking. The text
  // stays in memory meanwhile, and a save made while the dialog is open does not reach the export.
  auto chosen = ask(preset_export_file_name(name));
  if (!chosen) return std::move(chosen).take_error();
  // Cancelling is a normal outcome, false, and is kept apart from a dialog that failed, which
  // returned its error above.
  if (!*chosen) return false;
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  if (auto w = write_preset_export(*roots, **chosen, *text); !w) return std::move(w).take_error();
  return true;
}

}  // namespace linvo::app::libraries
