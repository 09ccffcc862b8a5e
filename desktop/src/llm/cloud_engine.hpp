#pragma once
// The cloud side of a translation or review batch sent to the cloud service: the request body,
// the reading of its success and error replies, and what a job makes of a failure. The exchange
// itself (base URL, session, one refresh on 401) is cloud_job_call (auth/cloud_client.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/llm/provider_api.hpp"
#include "desktop/src/records/tagged.hpp"

namespace linvo::app::llm {

// What a job supplies for each cloud call.
struct CloudJobContext {
  std::string path;           // "translate" or "review"
  std::string request_id;     // the batch's request id, sent unchanged
  std::string client_job_id;  // the job's clientJobId, else its jobId
  std::int64_t source_units = 0;
  std::int32_t batch_seq = 0;  // the batch's index within the job, from 0
};

// The failure of one cloud request.
struct CloudJobError {
  std::optional<std::int64_t> retry_after;  // seconds; never waited for
  std::optional<std::string> event_code;
  std::uint16_t status = 0;  // 0: no reply arrived
  bool pow_required = false;
  records::CloudErrorCode code = records::CloudErrorCode::unknown;
  std::optional<std::string> message;  // at most 512 characters
  bool operator==(const CloudJobError&) const = default;
};

// What a job receives for a failed cloud call: a terminal code ends the whole job.
struct CloudJobFailure {
  std::optional<std::string> terminal_code;     // the wire string of a terminal code
  std::optional<std::string> terminal_message;  // that error's message, when it had one
  std::string text;                             // "cloud[<status>] <Name>"
  bool operator==(const CloudJobFailure&) const = default;
};

// Either the reply of a cloud call or its error.
struct CloudCallOutcome {
  std::optional<ProviderReply> reply;
  std::optional<CloudJobError> error;
  bool ok() const { return reply.has_value(); }
};

// The body {request_id, messages: [system, user], client_job_id, batch_seq, source_units}; no
// model or token limit is sent.
nlohmann::ordered_json cloud_job_request_body(const CloudJobContext& ctx, std::string system, std::string user);

// A 2xx reply: {"content": text, "usage": any, "cost_points": integer}; only content is used.
// An unreadable one gives an error with that status and code unknown.
CloudCallOutcome cloud_response_parse(std::uint16_t status, std::string_view body);

// A reply outside 2xx: code, retry_after and event_code from a JSON object body (anything else
// reads as code unknown); no message (cloud_job_call adds it).
CloudJobError cloud_error_body_deserialize(std::uint16_t status, std::string_view body);

// The code's name as failure texts show it ("RateLimited").
std::string_view cloud_error_variant_name(records::CloudErrorCode code);
// The five codes that end a job: session_revoked, account_banned, cloud_suspended,
// quota_insufficient, client_update_required.
bool cloud_error_is_terminal(records::CloudErrorCode code);

CloudJobFailure job_error_from_cloud(CloudJobError error);

}  // namespace linvo::app::llm
