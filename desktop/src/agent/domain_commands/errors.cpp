/*
 * Builds the code and message of a failed domain command, either from given parts or by splitting
 * an operation's error text at its first colon.
 */
#include "desktop/src/agent/domain_commands/errors.hpp"

#include "base/unicode.hpp"

namespace linvo::app::agent::domain_commands {

DomainCommandError domain_error_new(std::string_view code, std::string_view message) {
  return DomainCommandError{std::string(code), std::string(message)};
}

DomainCommandError domain_error_from_text(std::string_view text) {
  if (text == "draft item body purged") return domain_error_new("DRAFT_BODY_PURGED", text);
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const auto head = text.substr(0, colon);
    bool code_like = true;
    for (char c : head)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')) code_like = false;
    // "UNKNOWN_TOOL: x" gives code UNKNOWN_TOOL and message "x", but "disk: full" has a lowercase
    // head and stays whole under DOMAIN_COMMAND_FAILED.
    if (code_like) {
      const auto rest = base::unicode_trim(text.substr(colon + 1));
      return domain_error_new(head, rest.empty() ? text : rest);
    }
  }
  return domain_error_new("DOMAIN_COMMAND_FAILED", text);
}

}  // namespace linvo::app::agent::domain_commands
