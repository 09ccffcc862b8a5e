// The form in which the window hands a large reply to its page: raw DEFLATE (RFC 1951), which the
// page's engine inflates natively (DecompressionStream "deflate-raw") as the bytes arrive.
#pragma once

#include <string>
#include <string_view>

namespace linvo::platform {

// `text` compressed as one raw DEFLATE stream. A large text is compressed in pieces on several
// threads; the pieces join into one stream that inflates to `text` exactly. Throws
// std::bad_alloc when memory runs out.
std::string deflate_reply(std::string_view text);

}  // namespace linvo::platform
