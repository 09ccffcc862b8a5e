#pragma once
// What the agent produced, for the translator to look at and keep: the first rows of a
// registered artifact, the text of a file in the sidecar thread's outputs folder, and saving such
// a file to a place the user chose in the program's own save dialog under a one-time grant (a
// destination never comes from the caller).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

inline constexpr std::size_t kPreviewClipChars = 200;
inline constexpr const char* kPreviewReadFailed = "预览内容读取失败,请重新打开会话后再试。";

// The first 200 characters, "…" appended when that cut something.
std::string preview_clip(std::string_view text);
// 3 when absent, 1 for 0, at most 20.
std::uint32_t preview_row_count(std::optional<std::uint32_t> limit);
// The rows of an artifact of `kind` whose content is `bytes`, as a JSON array text.
base::Result<std::string> artifact_preview_rows(std::string_view kind, std::string_view bytes, std::uint32_t rows);

base::Result<std::string> pet_artifact_preview(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view artifact_id, std::optional<std::uint32_t> limit);
base::Result<std::string> pet_preview_artifact(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view path);

// The native save dialog: the suggested file name in, the chosen path out (none: cancelled).
using SaveDialog = std::function<base::Result<std::optional<std::string>>(shell::App& app, const std::string& suggested)>;
SaveDialog shell_save_dialog();
// The name the dialog suggests: the part after the last "/", "artifact" when that is empty.
std::string artifact_suggested_name(std::string_view artifact_path);
// {"token","destination"}, or "null" when the dialog was cancelled. Blocks on the dialog.
base::Result<std::string> pet_prepare_artifact_save(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                    std::string_view path, const SaveDialog& dialog,
                                                    std::int64_t now_ms);
base::Result<void> pet_save_artifact(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                     std::string_view path, const std::optional<std::string>& token,
                                     std::int64_t now_ms);

}  // namespace linvo::app::agent::commands
