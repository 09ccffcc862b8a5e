#pragma once
// The cloud-account commands' bodies: each takes what its command took and answers through
// `reply` from the blocking pool, where the exchange with the cloud runs.
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/command.hpp"

namespace linvo::app::runlog {
class RunLogStore;
}  // namespace linvo::app::runlog

namespace linvo::app::shell {
struct RuntimeService;
}  // namespace linvo::app::shell

namespace linvo::app::auth {

class SessionState;

void auth_sms_code(shell::App& app, SessionState& session, std::string phone, shell::Reply reply);
// `args`: phone, code, challengeId, deviceName, platform, agreementVersion.
void auth_login(shell::App& app, SessionState& session, shell::Json args, shell::Reply reply);
// Stops the agent runtime first: it runs on this session's token.
void auth_logout(shell::App& app, SessionState& session, shell::RuntimeService& runtime, shell::Reply reply);
void auth_refresh(shell::App& app, SessionState& session, shell::Reply reply);
// A view of the account: `method` on `path`, the cloud's reply as the value. `null_result`
// answers null instead (a removal).
void account_view(shell::App& app, SessionState& session, std::string method, std::string path, bool null_result,
                  shell::Reply reply);
std::string usage_path(const std::optional<std::string>& cursor);
std::string pricing_path(const std::optional<std::string>& price_version);
std::string device_path(const std::string& id);
// With `include_logs` the redacted export of the whole run log goes along. Each screenshot path
// passes the read guard and goes as {"name", "content_base64"} (at most 10 MiB a file); a refused
// or unreadable one fails the whole feedback with its text, and nothing is sent.
void submit_feedback(shell::App& app, SessionState& session, runlog::RunLogStore& store, std::string category, std::string body,
                     bool include_logs, std::vector<std::string> screenshots, shell::Reply reply);

}  // namespace linvo::app::auth
