/*
 * Reads KEY=VALUE lines one at a time and stores into the given view the keys it does not yet
 * have. load_dotenv splits a line at its first equals sign, then read_value undoes quoting and
 * escapes and valid_key checks the name. The first malformed line ends the load with its number,
 * and pairs stored before it remain.
 */
#include "sidecar/kestrum/config/dotenv.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace kestrum::config {

namespace {

using linvo::base::Error;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

bool valid_key(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The value part of a line; nothing when its quotes do not close.
std::optional<std::string> read_value(std::string_view raw) {
  const std::string v = trim(raw);
  if (v.empty()) return std::string();
  if (v[0] == '\'') {
    const auto end = v.find('\'', 1);
    if (end == std::string::npos) return std::nullopt;
    return v.substr(1, end - 1);
  }
  if (v[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '"') return out;
      if (v[i] == '\\' && i + 1 < v.size()) {
        const char n = v[++i];
        // A backslash before n gives a newline; before another character it gives that character
        // itself, so \t yields a plain t.
        out += n == 'n' ? '\n' : n;
        continue;
      }
      out += v[i];
    }
    return std::nullopt;
  }
  // The hash needs a space before it, so a#b stays whole while a #b becomes a.
  const auto comment = v.find(" #");
  return trim(comment == std::string::npos ? v : v.substr(0, comment));
}

}  // namespace

linvo::base::Result<void> load_dotenv(const std::filesystem::path& file, Environment& env) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("DOTENV_UNREADABLE", file.string());
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text.rfind("export ", 0) == 0) text = trim(std::string_view(text).substr(7));
    const auto eq = text.find('=');
    const std::string key = eq == std::string::npos ? "" : trim(std::string_view(text).substr(0, eq));
    auto value = eq == std::string::npos ? std::nullopt : read_value(std::string_view(text).substr(eq + 1));
    if (!valid_key(key) || !value) return Error("DOTENV_SYNTAX", file.string() + ":" + std::to_string(number));
    // A key set to an empty text counts as present, and when the file repeats a key its first
    // value wins.
    if (!env.get(key)) env.set(key, std::move(*value));
  }
  if (in.bad()) return Error("DOTENV_UNREADABLE", file.string());
  return {};
}

}  // namespace kestrum::config
