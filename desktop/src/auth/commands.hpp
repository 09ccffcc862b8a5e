#pragma once
// The cloud-account commands on the command surface.

namespace linvo::app::shell {
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::auth {

// Registers auth_sms_code, auth_login, auth_logout, auth_refresh, auth_me, auth_devices,
// auth_remove_device, get_wallet, get_usage, get_pricing, submit_feedback and open_feedback_admin.
void register_auth_commands(shell::CommandTable& table);

}  // namespace linvo::app::auth
