#pragma once
// A client of the gateway's thread and run routes, as any outside client would use them: every
// request carries the internal-token header, the CSRF header and the matching "csrf_token"
// cookie, plus the owner headers of the call. A 409 answer is "CONFLICT:<detail>", any other
// failed status "HTTP_<status>:<detail>".
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::channels {

using Headers = std::map<std::string, std::string>;

struct RunRequest {
  std::string assistant_id = "lead_agent";
  nlohmann::json input;    // {"messages": [...]}
  nlohmann::json config;   // run settings
  nlohmann::json context;  // run context
  std::vector<std::string> stream_mode;
};

class AgentRunsClient {
 public:
  // `base_url`: the agent-runs API, such as "http://127.0.0.1:8001/api".
  AgentRunsClient(std::string base_url, std::string csrf_token);

  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> create_thread(const nlohmann::json& metadata,
                                                                            const std::optional<std::string>& thread_id,
                                                                            const Headers& owner);
  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> get_thread(const std::string& thread_id,
                                                                         const Headers& owner);
  boost::asio::awaitable<linvo::base::Result<void>> update_thread_metadata(const std::string& thread_id,
                                                                           const nlohmann::json& metadata,
                                                                           const Headers& owner);
  // Streams a run with the "reject" strategy; `on_chunk` gets each event's name and parsed data.
  using ChunkSink = std::function<boost::asio::awaitable<void>(const std::string& event, const nlohmann::json& data)>;
  boost::asio::awaitable<linvo::base::Result<void>> stream_run(const std::string& thread_id, const RunRequest& run,
                                                               const Headers& owner, ChunkSink on_chunk);
  // Runs to the end and answers the thread's last state (the last "values" event).
  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> wait_run(const std::string& thread_id, RunRequest run,
                                                                       const Headers& owner);
  // Creates a run and returns once it is pending (the run's record).
  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> create_run(const std::string& thread_id,
                                                                         const RunRequest& run, const Headers& owner);

  // A plain request to a gateway URL with the fixed and the given headers; the parsed JSON body.
  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> request_json(const std::string& method,
                                                                           const std::string& url,
                                                                           const std::optional<nlohmann::json>& body,
                                                                           const Headers& extra);

 private:
  std::string base_url_;
  Headers fixed_;
};

// Percent-encodes every byte (for path segments that must not be read as paths).
std::string percent_encode_all(const std::string& text);

}  // namespace kestrum::channels
