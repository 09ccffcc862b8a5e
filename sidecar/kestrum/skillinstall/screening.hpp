#pragma once
// Screening of skill content by a chat model acting as a security reviewer, with the scanner's
// findings of the same file as context. Fails closed: without a valid decision the answer is
// "block". Callers: the archive installer and skill writes; nothing in the sidecar starts it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/skillscan/findings.hpp"

namespace kestrum::skillinstall {

struct ContentScanResult {
  std::string decision;  // "allow", "warn" or "block"
  std::string reason;
};

// One model call: the two messages ({"role", "content"}) in, the reply's text out.
using ModerationCall =
    std::function<boost::asio::awaitable<linvo::base::Result<std::string>>(nlohmann::json messages)>;

// The model named by `skill_evolution.moderation_model_name` (else the default one), thinking off.
ModerationCall default_moderation_call(std::shared_ptr<const config::AppConfig> cfg);

// The two messages of a screening.
nlohmann::json screening_messages(const std::string& content, bool executable, const std::string& location,
                                  const std::vector<skillscan::SecurityFinding>& findings);
// The decision in a reply, or none (code fence, whole-text JSON, or the first balanced object).
std::optional<ContentScanResult> parse_screening_reply(const std::string& reply);

// Never fails.
boost::asio::awaitable<ContentScanResult> scan_skill_content(std::string content, bool executable = false,
                                                            std::string location = "SKILL.md",
                                                            std::vector<skillscan::SecurityFinding> findings = {},
                                                            ModerationCall model = {});

}  // namespace kestrum::skillinstall
