#pragma once
// The failure of a domain command as the agent receives it: an UPPER_SNAKE code and a message.
#include <string>
#include <string_view>

namespace linvo::app::agent::domain_commands {

struct DomainCommandError {
  std::string code;
  std::string message;
  bool operator==(const DomainCommandError&) const = default;
};

DomainCommandError domain_error_new(std::string_view code, std::string_view message);

// An operation's error text as a domain error: "draft item body purged" is DRAFT_BODY_PURGED; a
// leading [0-9A-Z_]+ before the first ":" is the code and the trimmed rest the message (the whole
// text when the rest is blank); anything else is DOMAIN_COMMAND_FAILED with the whole text.
DomainCommandError domain_error_from_text(std::string_view text);

}  // namespace linvo::app::agent::domain_commands
