/*
 * Fetches the list of model ids a provider offers and reduces it to a tidy, bounded list. The
 * request resolves the key, sends one GET and collects the body under a size cap; the parser then
 * filters, sorts and shortens the ids. Failures come back as messages for the user, and a reason
 * found while reading the response takes precedence over the transport's own error.
 */
#include "desktop/src/model_catalog/catalog.hpp"

#include <algorithm>

#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/llm/provider_api.hpp"

namespace linvo::app::model_catalog {

namespace {

constexpr std::size_t kBodyCap = 1048576;
constexpr std::size_t kMaxIds = 500;
constexpr std::size_t kMaxIdChars = 200;

constexpr std::string_view kUnsupported = "该模型服务暂不支持读取模型目录";
constexpr std::string_view kClientFailed = "初始化模型目录连接失败";
constexpr std::string_view kSendFailed = "读取模型目录失败：";
constexpr std::string_view kKeyRefused = "API Key 未通过验证，请检查后重试";
constexpr std::string_view kRedirected = "模型服务返回了重定向，为保护 API Key 已停止请求";
constexpr std::string_view kTooLarge = "模型目录响应超过 1 MiB，请检查服务地址";
constexpr std::string_view kBadFormat = "服务返回的模型目录格式不正确";

struct ModelItem {
  std::string id;
};
struct ModelsEnvelope {
  std::vector<ModelItem> data;
};
// The pointer argument only selects the overload by type and is never read; the member table is
// built on the first call.
const base::RecordMembers<ModelItem>& record_members(const ModelItem*) {
  static const auto m = base::RecordMembers<ModelItem>("ModelItem").required("id", &ModelItem::id).build();
  return m;
}
const base::RecordMembers<ModelsEnvelope>& record_members(const ModelsEnvelope*) {
  static const auto m = base::RecordMembers<ModelsEnvelope>("ModelsEnvelope").required("data", &ModelsEnvelope::data).build();
  return m;
}

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool model_id_keep(std::string_view id) {
  std::string_view t = base::unicode_trim(id);
  std::size_t chars = 0;
  // utf8_decode moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < t.size();) {
    if (is_control(base::utf8_decode(t, i))) return false;
    // The limit counts characters, not bytes, after trimming: 200 pass, and the 201st rejects the
    // id.
    if (++chars > kMaxIdChars) return false;
  }
  return chars >= 1;
}

base::Result<std::vector<std::string>> model_catalog_parse(std::string_view body) {
  if (body.size() > kBodyCap) return base::Error{std::string(kTooLarge)};
  auto env = base::read_record_text<ModelsEnvelope>(body);
  if (!env.ok()) return base::Error{std::string(kBadFormat)};
  std::vector<std::string> ids;
  for (const auto& item : env.value().data)
    if (model_id_keep(item.id)) ids.emplace_back(base::unicode_trim(item.id));
  std::sort(ids.begin(), ids.end());  // byte order: a prefix sorts first
  // unique removes only neighbouring duplicates, so it depends on the sort above.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Cut after duplicates are gone, so 620 distinct ids leave the first 500 in byte order.
  if (ids.size() > kMaxIds) ids.resize(kMaxIds);
  return ids;
}

base::Result<std::vector<std::string>> provider_list_models(const std::string& provider,
                                                            const ProviderKeyResolver& resolve_key,
                                                            const platform::AbortSignal* abort) {
  std::optional<llm::ApiProvider> which;
  if (provider == "anthropic") which = llm::ApiProvider::Anthropic;
  if (provider == "deepseek") which = llm::ApiProvider::DeepSeek;
  if (!which) return base::Error{std::string(kUnsupported)};
  // The key is resolved before any connection is set up, and a failure here is returned as the
  // resolver gave it.
  LINVO_ASSIGN_OR_RETURN(std::string key, resolve_key(provider));

  platform::HttpClientOptions o;
  // Redirects are not followed, so the key header is not sent on to another address; a 3xx status
  // reaches on_head and is refused there.
  o.redirects = platform::RedirectPolicy::none;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(15);
  auto client = platform::HttpClient::create(o);
  if (!client.ok()) return base::Error{std::string(kClientFailed)};

  LINVO_ASSIGN_OR_RETURN(std::string endpoint, llm::provider_endpoint(*which));
  platform::HttpRequest req;
  req.method = "GET";
  if (*which == llm::ApiProvider::Anthropic) {
    req.url = endpoint + "/v1/models";
    req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  } else {
    req.url = endpoint + "/models";
    req.headers = {{"authorization", "Bearer " + key}};
  }

  // The status and the declared length are judged before any of the body is read.
  std::optional<std::string> refusal;
  std::string body;
  platform::HttpStreamHandlers h;
  h.on_head = [&](const platform::HttpResponseHead& head) {
    const int s = head.status;
    if (s == 401 || s == 403) refusal = std::string(kKeyRefused);
    else if (s >= 300 && s <= 399) refusal = std::string(kRedirected);
    else if (s < 200 || s > 299) refusal = "读取模型目录失败（HTTP " + std::to_string(s) + "）";
    else if (head.content_length && *head.content_length > kBodyCap) refusal = std::string(kTooLarge);
    // Returning false stops the transfer, so a refused response leaves body empty.
    return !refusal;
  };
  // The declared length may be absent, so the cap is applied to the bytes received as well. The
  // test comes before the append, and body never grows beyond kBodyCap.
  h.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kBodyCap) {
      refusal = std::string(kTooLarge);
      return false;
    }
    body.append(piece);
    return true;
  };
  auto sent = client.value()->stream(req, h, abort);
  // Checked before the result of stream, because a transfer stopped by a handler may also count as
  // failed, and refusal holds the precise reason.
  if (refusal) return base::Error{*refusal};
  if (!sent.ok()) return base::Error{std::string(kSendFailed) + sent.failure().description};
  return model_catalog_parse(body);
}

}  // namespace linvo::app::model_catalog
