/*
 * Reads chat text as words separated by ASCII white space to find mentions and slash commands.
 * words and is_mention do the splitting and the recognising; the public functions build on them,
 * and each call works on its argument alone, with no shared state.
 */
#include "sidecar/kestrum/channels/commands.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::ascii_lower;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first form also accepts "<@>", which has no name inside; a lone "@" is an ordinary word.
bool is_mention(std::string_view token) {
  if (token.size() >= 3 && token.substr(0, 2) == "<@" && token.back() == '>') return true;
  return token.size() >= 2 && token[0] == '@';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string strip_leading_mentions(std::string_view text) {
  while (!text.empty() && !is_space(text[0])) {
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    // The first word that is no mention ends the loop, so in "@bot hi @ann" only "@bot " goes.
    if (!is_mention(text.substr(0, end))) break;
    while (end < text.size() && is_space(text[end])) ++end;
    text.remove_prefix(end);
  }
  return std::string(text);
}

std::optional<std::string> extract_connect_code(std::string_view text) {
  auto tokens = words(text);
  std::size_t i = 0;
  while (i < tokens.size() && is_mention(tokens[i])) ++i;
  // The subtraction cannot wrap, since i never passes tokens.size(). Words after the code are
  // ignored, and the code keeps its letter case.
  if (tokens.size() - i < 2 || ascii_lower(tokens[i]) != "/connect") return std::nullopt;
  return std::string(tokens[i + 1]);
}

bool is_known_channel_command(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  const auto tokens = words(text);
  if (tokens.empty()) return false;
  // The whole first word must match: "/new chat" is a command, "/newer" is not.
  const std::string first = ascii_lower(tokens[0]);
  return std::find(KNOWN_CHANNEL_COMMANDS.begin(), KNOWN_CHANNEL_COMMANDS.end(), first) != KNOWN_CHANNEL_COMMANDS.end();
}

}  // namespace kestrum::channels
