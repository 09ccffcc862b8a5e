#pragma once
// The update checks against the cloud (no session needed):
//   client:    GET /v1/client/update?channel=<channel>&current=<version>
//              -> {"latest": text, "minimum": text (optional), "download_url": text (optional)}
//   front end: GET /v1/frontend/latest?client_version=<version>
//              -> {"version": number, ...}
// Both send "X-Linvo-Client-Version".
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::update {

enum class UpdateGate { checking, compatible, available, required };
std::span<const std::string_view> enum_names(const UpdateGate*);

struct UpdateNotice {
  UpdateGate gate = UpdateGate::checking;
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::string> download_url;
  bool soft_notice_visible = false;
};
const base::RecordMembers<UpdateNotice>& record_members(const UpdateNotice*);

// Dotted versions compared number by number ("0.10.0" > "0.9.1"); a missing part counts as 0
// and a part that is not a number as 0. A pre-release label after "-" ranks below the same
// numbers without one ("0.1.0-beta.2" < "0.1.0"); build data after "+" is ignored.
int compare_versions(std::string_view a, std::string_view b);

// The notice for the cloud's answer `reply` to the client check. The soft notice shows for an
// available update unless the user dismissed exactly that version.
UpdateNotice update_notice_from(const std::string& current, const nlohmann::json& reply,
                                const std::optional<std::string>& dismissed);

// The bodies, on the blocking pool; failures reject with the request client's text or
// "UPDATE_CHECK_BAD_REPLY:<status>".
void check_update(shell::App& app, std::optional<std::string> dismissed, shell::Reply reply);
// {"available": bool, "current": the active bundle's version or null, "latest": number}.
void fe_update_check(shell::App& app, shell::Reply reply);

}  // namespace linvo::app::update
