/*
 * Builds the JSON body of a cloud batch and turns the reply into either a text or a classified
 * error. A success body is read through a record description, while an error body is searched
 * member by member, so that one odd field does not lose the others. job_error_from_cloud then
 * reduces the error to a display text and, for codes that end the job, a wire code and message.
 */
#include "desktop/src/llm/cloud_engine.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/record.hpp"

namespace linvo::app::llm {

namespace {

struct CloudRespBody {
  std::string content;
  nlohmann::json usage;  // read and dropped
  std::int64_t cost_points = 0;
};

const base::RecordMembers<CloudRespBody>& record_members(const CloudRespBody*) {
  static const auto m = base::RecordMembers<CloudRespBody>("CloudRespBody")
                            .required("content", &CloudRespBody::content)
                            .defaulted("usage", &CloudRespBody::usage)
                            .defaulted("cost_points", &CloudRespBody::cost_points)
                            .build();
  return m;
}

// Indexed by the numeric value of CloudErrorCode, so the order here must follow that enum.
constexpr std::string_view kVariantNames[] = {
    "Unauthorized",    "SessionRevoked", "AccountBanned",        "CloudSuspended", "QuotaInsufficient", "RateLimited",
    "PowRequired",     "PayloadInvalid", "PayloadTooLarge",      "UpstreamBusy",   "UpstreamTimeout",
    "RequestAlreadyRunning", "ResultExpired", "ClientUpdateRequired", "NetworkError", "Unknown"};

}  // namespace

nlohmann::ordered_json cloud_job_request_body(const CloudJobContext& ctx, std::string system, std::string user) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["request_id"] = ctx.request_id;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", std::move(system)}});
  messages.push_back({{"role", "user"}, {"content", std::move(user)}});
  body["messages"] = std::move(messages);
  body["client_job_id"] = ctx.client_job_id;
  body["batch_seq"] = ctx.batch_seq;
  body["source_units"] = ctx.source_units;
  return body;
}

CloudCallOutcome cloud_response_parse(std::uint16_t status, std::string_view body) {
  CloudCallOutcome out;
  auto r = base::read_record_text<CloudRespBody>(body);
  if (!r.ok()) {
    // The success status is kept, so an unreadable reply to a 200 gives a failure text that starts
    // with "cloud[200]".
    CloudJobError e;
    e.status = status;
    e.code = records::CloudErrorCode::unknown;
    out.error = std::move(e);
    return out;
  }
  ProviderReply reply;
  reply.text = std::move(r.value().content);
  reply.meta.status = status;
  out.reply = std::move(reply);
  return out;
}

CloudJobError cloud_error_body_deserialize(std::uint16_t status, std::string_view body) {
  CloudJobError e;
  e.status = status;
  auto parsed = base::parse_json(body);
  // A body that does not parse becomes a null value, fails the object test below and leaves the
  // code unknown.
  const nlohmann::json v = parsed.ok() ? std::move(parsed.value()) : nlohmann::json();
  if (v.is_object()) {
    if (auto it = v.find("code"); it != v.end()) {
      auto code = records::cloud_error_code_from_value(*it);
      e.code = code.ok() ? *code : records::CloudErrorCode::unknown;
    }
    if (auto it = v.find("retry_after"); it != v.end()) {
      // Tested before is_number_integer, which is also true for unsigned numbers. A value above
      // the int64 maximum is dropped rather than wrapped to a negative one, and a string or a
      // fraction leaves retry_after unset.
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          e.retry_after = static_cast<std::int64_t>(u);
      } else if (it->is_number_integer()) {
        e.retry_after = it->get<std::int64_t>();
      }
    }
    if (auto it = v.find("event_code"); it != v.end() && it->is_string()) e.event_code = it->get<std::string>();
  }
  // Derived once the code is settled, so that the flag and the code cannot disagree.
  e.pow_required = e.code == records::CloudErrorCode::pow_required;
  return e;
}

std::string_view cloud_error_variant_name(records::CloudErrorCode code) {
  auto k = static_cast<std::size_t>(code);
  return k < std::size(kVariantNames) ? kVariantNames[k] : "Unknown";
}

bool cloud_error_is_terminal(records::CloudErrorCode code) {
  switch (code) {
    case records::CloudErrorCode::session_revoked:
    case records::CloudErrorCode::account_banned:
    case records::CloudErrorCode::cloud_suspended:
    case records::CloudErrorCode::quota_insufficient:
    case records::CloudErrorCode::client_update_required:
      return true;
    // A code newly added to the enum lands here and does not end the job until it is listed above.
    default:
      return false;
  }
}

CloudJobFailure job_error_from_cloud(CloudJobError error) {
  CloudJobFailure f;
  f.text = "cloud[" + std::to_string(error.status) + "] " + std::string(cloud_error_variant_name(error.code));
  if (cloud_error_is_terminal(error.code)) {
    f.terminal_code = std::string(records::cloud_error_code_name(error.code));
    // The message is handed on for terminal codes alone; for the others the text with status and
    // name is all the job gets.
    f.terminal_message = std::move(error.message);
  }
  return f;
}

}  // namespace linvo::app::llm
