#pragma once
// The client of the model providers' public APIs, called with the user's own key: Anthropic's
// Messages API and DeepSeek's chat completions. One call is one HTTPS request: no streaming, no
// retry, no fallback to the other provider; retrying and splitting batches are the callers'.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/llm/reply_meta.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::shell {
class AsyncRuntime;
}  // namespace linvo::app::shell

namespace linvo::app::llm {

enum class ApiProvider { Anthropic, DeepSeek };

// Exactly "anthropic" or "deepseek"; anything else fails with the text meant for the user.
base::Result<ApiProvider> api_provider_parse(std::string_view provider);

// One prompt message of the provider and cloud request bodies: {"role", "content"}.
struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};
const base::RecordMembers<ChatMessage>& record_members(const ChatMessage*);

// The answer of one engine call; all three engines answer in this form.
struct ProviderReply {
  std::string text;
  std::string thinking;
  MetaJson meta;
};

// The provider's API endpoint: LINVO_ANTHROPIC_BASE_URL or LINVO_DEEPSEEK_BASE_URL when set (for
// a gateway, or a test peer), else the public endpoint; trailing "/" removed. Read at each call.
// A set address that is neither https nor plain http to this machine fails with
// "PROVIDER_ENDPOINT_REFUSED: ..." naming the variable.
base::Result<std::string> provider_endpoint(ApiProvider provider);
// Where a call is posted: <endpoint>/v1/messages, or the chat base <endpoint>/v1 followed by
// /chat/completions.
base::Result<std::string> provider_call_url(ApiProvider provider);

// The HTTP client a job creates once and uses for all its provider calls: no time-outs, up to 10
// redirects, and only within the origin the request went to, so the key never travels elsewhere.
base::Result<std::shared_ptr<platform::HttpClient>> provider_http_client();

struct ProviderCall {
  std::string key;                   // from byok_resolve_key; sent untrimmed
  std::string provider;              // the engine's provider text
  std::optional<std::string> model;  // the provider's default when absent; an empty one is sent
  std::uint32_t max_tokens = 0;      // sent as is
  std::string system;
  std::string user;
};

// The request bodies (compact JSON).
std::string messages_request_body(const std::optional<std::string>& model, std::uint32_t max_tokens,
                                  const std::string& system, const std::string& user);
std::string chat_completions_request_body(const std::optional<std::string>& model, std::uint32_t max_tokens,
                                          const std::string& system, const std::string& user);

// Reads a 2xx reply body (already valid UTF-8) of the provider into a ProviderReply.
base::Result<ProviderReply> provider_reply_parse(ApiProvider provider, std::uint16_t status, std::string_view body);

// One call; blocks its thread (run it on the blocking pool). An aborted signal ends the request
// at once with a "request: " or "body: " failure. Error texts:
//   the provider text refused by api_provider_parse;
//   "request: <description>"   nothing answered (connection, TLS, redirect refused, bad header);
//   "body: <description>"      the answer's body could not be read;
//   "anthropic 401 Unauthorized: <body>" / "deepseek 529 <unknown status code>: <body>";
//   "resp json: <reader message> -- <body>";
//   "no choices";
//   "响应被输出上限截断,请在设置里调小批大小后重试" (cut at the output limit).
base::Result<ProviderReply> provider_api_call(const platform::HttpClient& client, ProviderCall call,
                                              const platform::AbortSignal* abort = nullptr);

// The same on the runtime's blocking pool; `done` is called there with the outcome.
void provider_api_call_async(shell::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client, ProviderCall call,
                             std::shared_ptr<const platform::AbortSignal> abort,
                             std::function<void(base::Result<ProviderReply>)> done);

}  // namespace linvo::app::llm
