#pragma once
// The control-command vocabulary shared by the channels and the dispatcher.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::channels {

inline constexpr std::array<std::string_view, 7> KNOWN_CHANNEL_COMMANDS = {
    "/bootstrap", "/goal", "/help", "/memory", "/models", "/new", "/status"};

// Removes leading mention tokens ("<@...>" or "@" and at least one more character) with the white
// space after each; a text that begins with white space is returned unchanged.
std::string strip_leading_mentions(std::string_view text);
// The code of "/connect <code>" (case-insensitive command, leading mentions skipped), or nothing.
std::optional<std::string> extract_connect_code(std::string_view text);
// True when the text begins with "/" and its first word, lower-cased, is a control command.
bool is_known_channel_command(std::string_view text);

}  // namespace kestrum::channels
