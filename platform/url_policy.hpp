#pragma once
// Which addresses the front end may open in the user's browser.
#include <string_view>

namespace linvo::platform {

// True only for "https://<host>/releases/<something>" (any depth below /releases/), where host
// is the download host fixed at build time. Refused: other schemes, hosts, ports, user
// information, backslashes, and escaped dots or separators that a browser would turn into path
// steps out of /releases/. Dot segments are resolved before the prefix is checked.
bool url_opener_allows(std::string_view url, std::string_view download_host);

// The download host this program was built with.
std::string_view download_host();

}  // namespace linvo::platform
