#pragma once
// The cloud-account commands' bodies: each takes what its command took and answers through
// `reply` from the blocking pool, where the exchange with the cloud runs.
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/command.hpp"

namespace linvo::app {

class SessionState;
class RunLogStore;
struct RuntimeService;

void auth_sms_code(App& app, SessionState& session, std::string phone, Reply reply);
// `args`: phone, code, challengeId, deviceName, platform, agreementVersion.
void auth_login(App& app, SessionState& session, Json args, Reply reply);
// Stops the agent runtime first: it runs on this session's token.
void auth_logout(App& app, SessionState& session, RuntimeService& runtime, Reply reply);
void auth_refresh(App& app, SessionState& session, Reply reply);
// A view of the account: `method` on `path`, the cloud's reply as the value. `null_result`
// answers null instead (a removal).
void account_view(App& app, SessionState& session, std::string method, std::string path, bool null_result,
                  Reply reply);
std::string usage_path(const std::optional<std::string>& cursor);
std::string pricing_path(const std::optional<std::string>& price_version);
std::string device_path(const std::string& id);
// With `include_logs` the redacted export of the whole run log goes along.
void submit_feedback(App& app, SessionState& session, RunLogStore& store, std::string category, std::string body,
                     bool include_logs, std::vector<std::string> screenshots, Reply reply);

}  // namespace linvo::app
