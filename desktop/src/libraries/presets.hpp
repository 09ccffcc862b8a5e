#pragma once
// Translation presets: named pairs of user instructions (translate, review), one file each in
// "presets" of the application data directory. A preset is usable when its name is not blank and
// at least one instruction is not blank.
//
// File name for a name N, with T = N trimmed of Unicode white space: S + "-" + H + ".qzprompt",
// where S keeps of T only the letters and digits of any script (Unicode Alphabetic and Numeric),
// the space, "-" and "_", and H is the FNV-1a 32 hash of T as eight lower-case hex digits. So two
// names that differ after trimming (case included) get two files, barring a hash collision.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/records/preset.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

// The folder of the presets in the application data directory `app_data`.
std::filesystem::path presets_dir(const std::filesystem::path& app_data);
std::string preset_file_name(std::string_view name);
// The save dialog's suggestion: S + ".qzprompt", or "preset-" + H + ".qzprompt" when S is blank.
std::string preset_export_file_name(std::string_view name);

// Every usable preset, sorted by name (bytes; equal names keep directory order), and one warning
// "<stem>: <reason>" per file that could not be listed. A missing folder lists nothing.
base::Result<records::PresetListResult> list_presets(const shell::AppConfig& config);
// Creates or updates the preset of the trimmed name; returns it as saved.
base::Result<records::Preset> save_preset(const shell::AppConfig& config, records::Preset preset);
base::Result<records::Preset> rename_preset(const shell::AppConfig& config, std::string_view old_name, std::string_view new_name);
// A preset that does not exist counts as deleted.
base::Result<void> delete_preset(const shell::AppConfig& config, std::string_view name);

// Reads a preset from a file the user chose (through the read guard); stores nothing.
base::Result<records::Preset> read_preset_file(const shell::AppConfig& config, const std::string& path);
// The checks of an import on an already guarded path: extension, size, content, name.
base::Result<records::Preset> parse_preset_file(const std::filesystem::path& path);

// Asks where to export: none when the user cancelled, else the chosen path; an error text when
// the dialog failed.
using PresetSaveDialog = std::function<base::Result<std::optional<std::string>>(const std::string& default_name)>;
// Copies the stored file text, byte for byte, to the place the user chose. False when cancelled.
base::Result<bool> export_preset(const shell::AppConfig& config, std::string_view name, const PresetSaveDialog& ask);
// The guarded write of an export (exclusive random-name temporary file, then a rename). A target
// of a kind the translator keeps (a bilingual document, a memory, a spreadsheet...) is refused
// and left as it was.
base::Result<void> write_preset_export(const files::ProtectedRoots& roots, const std::string& chosen, std::string_view text);

}  // namespace linvo::app::libraries
