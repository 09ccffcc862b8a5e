/*
 * Sends one system and user prompt to a model provider over HTTP and returns the reply's text with
 * the reason it stopped. provider_api_call runs the whole chain: the provider's name is parsed,
 * its URL resolved, a body in its format built and sent, and the reply read by the same provider's
 * rules. A failure at any step ends the chain with an error text, and the outermost step blots the
 * key out of it. The async form hands this blocking chain to the runtime.
 */
#include "desktop/src/llm/provider_api.hpp"

#include <cstdlib>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/llm/call_limits.hpp"
#include "platform/http_client.hpp"
#include "desktop/src/shell/runtime.hpp"

namespace linvo::app::llm {

namespace {

// provider_endpoint completes this sentence with the variable's name, hence the space at the end.
constexpr std::string_view kEndpointRefused =
    "PROVIDER_ENDPOINT_REFUSED: 模型服务的地址只接受 https 地址或本机的 http 地址,密钥不会发往别处;请改正环境变量 ";
constexpr std::string_view kProviderRefused = "该模型服务尚未启用，请先在“模型与服务”中完成配置";
constexpr std::string_view kTruncated = "响应被输出上限截断,请在设置里调小批大小后重试";
constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com";
constexpr std::string_view kDeepSeekEndpoint = "https://api.deepseek.com";
constexpr std::string_view kAnthropicDefaultModel = "claude-opus-4-8";
constexpr std::string_view kDeepSeekDefaultModel = "deepseek-v4-flash";

// ---- reply records ----

struct RespBlock {
  std::string type;
  std::string text;
};
struct RespBody {
  std::vector<RespBlock> content;
  std::string stop_reason;
};
struct OaiRespMsg {
  std::string content;
  std::string reasoning_content;
};
struct OaiChoice {
  OaiRespMsg message;
  std::string finish_reason;
};
struct OaiResp {
  std::vector<OaiChoice> choices;
};

// Only type is required: a block without a text member must not make the whole reply unreadable.
const base::RecordMembers<RespBlock>& record_members(const RespBlock*) {
  static const auto m =
      base::RecordMembers<RespBlock>("RespBlock").required("type", &RespBlock::type).defaulted("text", &RespBlock::text).build();
  return m;
}
const base::RecordMembers<RespBody>& record_members(const RespBody*) {
  static const auto m = base::RecordMembers<RespBody>("RespBody")
                            .required("content", &RespBody::content)
                            .defaulted("stop_reason", &RespBody::stop_reason)
                            .build();
  return m;
}
const base::RecordMembers<OaiRespMsg>& record_members(const OaiRespMsg*) {
  static const auto m = base::RecordMembers<OaiRespMsg>("OaiRespMsg")
                            .defaulted("content", &OaiRespMsg::content)
                            .defaulted("reasoning_content", &OaiRespMsg::reasoning_content)
                            .build();
  return m;
}
const base::RecordMembers<OaiChoice>& record_members(const OaiChoice*) {
  static const auto m = base::RecordMembers<OaiChoice>("OaiChoice")
                            .required("message", &OaiChoice::message)
                            .defaulted("finish_reason", &OaiChoice::finish_reason)
                            .build();
  return m;
}
const base::RecordMembers<OaiResp>& record_members(const OaiResp*) {
  static const auto m = base::RecordMembers<OaiResp>("OaiResp").required("choices", &OaiResp::choices).build();
  return m;
}

// Removes all slashes at the end, not just one: "a//" becomes "a", and "/" becomes empty.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string status_text(int status) {
  std::string_view phrase = platform::http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// utf8_decode moves i past the character it reads, so the loop has no step of its own. An empty
// string gives false.
bool has_non_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!base::is_unicode_white_space(base::utf8_decode(s, i))) return true;
  return false;
}

void write_message(base::JsonWriter& w, std::string_view role, std::string_view content) {
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("content");
  w.string(content);
  w.end_object();
}

template <class T>
base::Result<T> read_reply(std::string_view body) {
  auto r = base::read_record_text<T>(body);
  // The parser's message comes first and the quoted body, which may be long, last, so the cause is
  // not buried.
  if (!r.ok()) return base::Error{"resp json: " + r.error() + " -- " + quoted_body(body)};
  return r;
}

}  // namespace

// The comparison is exact: "Anthropic" or an empty name is refused. A caller whose descriptor
// names no provider must fill in the default before this point.
base::Result<ApiProvider> api_provider_parse(std::string_view provider) {
  if (provider == "anthropic") return ApiProvider::Anthropic;
  if (provider == "deepseek") return ApiProvider::DeepSeek;
  return base::Error{std::string(kProviderRefused)};
}

const base::RecordMembers<ChatMessage>& record_members(const ChatMessage*) {
  static const auto m = base::RecordMembers<ChatMessage>("ChatMessage")
                            .required("role", &ChatMessage::role)
                            .required("content", &ChatMessage::content)
                            .build();
  return m;
}

base::Result<std::string> provider_endpoint(ApiProvider provider) {
  const bool anthropic = provider == ApiProvider::Anthropic;
  const char* name = anthropic ? "LINVO_ANTHROPIC_BASE_URL" : "LINVO_DEEPSEEK_BASE_URL";
  const char* env = std::getenv(name);
  // A variable set to an empty string counts as unset and gives the public endpoint.
  if (!env || !*env) return std::string(anthropic ? kAnthropicEndpoint : kDeepSeekEndpoint);
  // The translator's key travels with every call: an address in the provider's place is taken
  // only where the key cannot be read on the way. Any other is refused, never swapped for the
  // public endpoint: the translator chose not to send the text there.
  auto url = platform::parse_http_url(env);
  // The variable's own text is returned, less its trailing slashes, so a path prefix in it is
  // kept.
  if (url.ok() && (url->scheme == "https" || platform::is_loopback_host(url->host))) return trim_trailing_slashes(env);
  return base::Error{std::string(kEndpointRefused) + name};
}

// The version segment is appended without looking at what is there. A base address must therefore
// not contain it already: one ending in "/v1" would give "/v1/v1/messages".
base::Result<std::string> provider_call_url(ApiProvider provider) {
  LINVO_ASSIGN_OR_RETURN(std::string endpoint, provider_endpoint(provider));
  if (provider == ApiProvider::Anthropic) return endpoint + "/v1/messages";
  return trim_trailing_slashes(endpoint + "/v1") + "/chat/completions";
}

base::Result<std::shared_ptr<platform::HttpClient>> provider_http_client() {
  platform::HttpClientOptions o;
  // The key travels in a request header, so a redirect is followed only within the same origin;
  // otherwise another host could receive the key.
  o.redirects = platform::RedirectPolicy::same_origin;
  o.max_redirects = 10;
  // No overall limit (a long batch takes its time), but silence or an endless body ends the call.
  o.stall_timeout = engine_stall_timeout();
  // Both limits are read when the client is made. A client kept for several calls does not notice
  // a later change of the environment.
  o.max_body_bytes = engine_max_reply_bytes();
  return platform::HttpClient::create(o);
}

// In this format the system prompt is a member of its own, outside messages, and is written even
// when empty.
std::string messages_request_body(const std::optional<std::string>& model, std::uint32_t max_tokens,
                                  const std::string& system, const std::string& user) {
  base::JsonWriter w;
  w.begin_object();
  w.key("model");
  // Only an absent model gets the default; an empty string is sent as it stands.
  w.string(model ? *model : kAnthropicDefaultModel);
  w.key("max_tokens");
  w.u64(max_tokens);
  w.key("system");
  w.string(system);
  w.key("messages");
  w.begin_array();
  write_message(w, "user", user);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string chat_completions_request_body(const std::optional<std::string>& model, std::uint32_t max_tokens,
                                          const std::string& system, const std::string& user) {
  base::JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(model ? *model : kDeepSeekDefaultModel);
  w.key("max_tokens");
  w.u64(max_tokens);
  w.key("messages");
  w.begin_array();
  // Here the system prompt is the first message. One that is empty or only white space is left
  // out, and the user message then stands alone.
  if (has_non_white_space(system)) write_message(w, "system", system);
  write_message(w, "user", user);
  w.end_array();
  w.key("stream");
  // The reply is parsed as one JSON document, which a streamed answer would not be.
  w.boolean(false);
  // The reasoning asked for here comes back as reasoning_content, which provider_reply_parse keeps
  // apart from the answer.
  w.key("thinking");
  w.begin_object();
  w.key("type");
  w.string("enabled");
  w.end_object();
  w.end_object();
  return w.take();
}

base::Result<ProviderReply> provider_reply_parse(ApiProvider provider, std::uint16_t status, std::string_view body) {
  ProviderReply out;
  out.meta.status = status;
  if (provider == ApiProvider::Anthropic) {
    LINVO_ASSIGN_OR_RETURN(RespBody r, read_reply<RespBody>(body));
    // Checked before any text is collected: a reply cut off at the token limit is an error, so
    // that half a batch cannot pass for a whole one.
    if (r.stop_reason == "max_tokens") return base::Error{std::string(kTruncated)};
    for (const auto& b : r.content) {
      // Text blocks are joined in reply order with nothing between them: "Hel" and "lo" give
      // "Hello".
      if (b.type == "text") out.text += b.text;
      if (b.type == "thinking") out.thinking += b.text;
    }
    out.meta.stopReason = std::move(r.stop_reason);
    return out;
  }
  LINVO_ASSIGN_OR_RETURN(OaiResp r, read_reply<OaiResp>(body));
  // Must come before front(), which is undefined on an empty vector. Choices after the first are
  // ignored.
  if (r.choices.empty()) return base::Error{"no choices"};
  OaiChoice& first = r.choices.front();
  if (first.finish_reason == "length") return base::Error{std::string(kTruncated)};
  out.text = std::move(first.message.content);
  out.thinking = std::move(first.message.reasoning_content);
  // The two formats report the reason in different fields; on this path stopReason is left alone.
  out.meta.finishReason = std::move(first.finish_reason);
  return out;
}

namespace {

// Errors returned from here may still contain the key, so this must be reached only through
// provider_api_call.
base::Result<ProviderReply> call_unredacted(const platform::HttpClient& client, const ProviderCall& call,
                                            const platform::AbortSignal* abort) {
  LINVO_ASSIGN_OR_RETURN(ApiProvider provider, api_provider_parse(call.provider));
  const bool anthropic = provider == ApiProvider::Anthropic;
  platform::HttpRequest req;
  req.method = "POST";
  LINVO_ASSIGN_OR_RETURN(req.url, provider_call_url(provider));
  if (anthropic) {
    req.headers = {{"x-api-key", call.key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    req.body = messages_request_body(call.model, call.max_tokens, call.system, call.user);
  } else {
    req.headers = {{"authorization", "Bearer " + call.key}, {"content-type", "application/json"}};
    req.body = chat_completions_request_body(call.model, call.max_tokens, call.system, call.user);
  }
  auto sent = client.send(req, abort);
  if (!sent.ok()) {
    const auto& f = sent.failure();
    // The prefix tells a failure of the request itself from one while the reply's body was being
    // read.
    return base::Error{(f.stage == platform::HttpFailure::Stage::request ? "request: " : "body: ") + f.description};
  }
  const int status = sent.value().head.status;
  // Invalid bytes are replaced before the body is parsed or quoted, so that the error texts built
  // from it are valid UTF-8.
  std::string body = base::utf8_lossy(sent.value().body);
  // A redirect that was not followed also ends here. A 429 from DeepSeek reads "deepseek 429 Too
  // Many Requests: " and then the body.
  if (status < 200 || status > 299)
    return base::Error{std::string(anthropic ? "anthropic " : "deepseek ") + status_text(status) + ": " +
                       quoted_body(body)};
  return provider_reply_parse(provider, static_cast<std::uint16_t>(status), body);
}

}  // namespace

base::Result<ProviderReply> provider_api_call(const platform::HttpClient& client, ProviderCall call,
                                              const platform::AbortSignal* abort) {
  // call is passed as a const reference, so its key is still intact for the redaction below.
  auto r = call_unredacted(client, call, abort);
  // Every error text goes on to job replies, events, the run log and standard error: a provider
  // that quotes the key back (a 401 body, a gateway's echo) must not carry it there.
  if (!r.ok()) return base::Error{redact_secret(r.error(), call.key)};
  return r;
}

void provider_api_call_async(shell::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client, ProviderCall call,
                             std::shared_ptr<const platform::AbortSignal> abort,
                             std::function<void(base::Result<ProviderReply>)> done) {
  // The task owns all it uses: the shared pointers keep the client and the abort signal alive even
  // if the caller drops its own. The lambda is mutable so that call can be moved out of it.
  runtime.spawn_blocking([client = std::move(client), call = std::move(call), abort = std::move(abort),
                          done = std::move(done)]() mutable {
    // done runs on the task's thread, not the caller's, and receives failures as well as replies.
    done(provider_api_call(*client, std::move(call), abort.get()));
  });
}

}  // namespace linvo::app::llm
