#pragma once
// Which models a provider key can reach: one GET of the provider's model list, read into a
// sorted list of at most 500 ids. Every call builds its own client, which follows no redirect,
// so the key is never sent on; the reply is capped at 1 MiB.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::model_catalog {

// The user's own key for a provider text, or the failure text meant for the user.
using ProviderKeyResolver = std::function<base::Result<std::string>(const std::string& provider)>;

// The body of the command `provider_list_models` (blocks; run it on the blocking pool). Fails
// with one text for the user: the unsupported provider, the resolver's text, the connection,
// key, redirect, status, size and format texts.
base::Result<std::vector<std::string>> provider_list_models(const std::string& provider,
                                                            const ProviderKeyResolver& resolve_key,
                                                            const platform::AbortSignal* abort = nullptr);

// Body bytes to the sorted, de-duplicated ids that model_id_keep accepts (trimmed), at most 500.
base::Result<std::vector<std::string>> model_catalog_parse(std::string_view body);
// An id, once trimmed of Unicode white space, of 1 to 200 characters and no control character.
bool model_id_keep(std::string_view id);

}  // namespace linvo::app::model_catalog
