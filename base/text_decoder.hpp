#pragma once
// Decoding of legacy single- and multi-byte encodings (code pages such as GBK or windows-1252)
// into UTF-8 through the C library's iconv. Open once, decode many texts.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

class TextDecoder {
 public:
  // `charset` is an iconv name ("CP1252", "GBK", ...). Error: "ENCODING_UNSUPPORTED:<charset>".
  static Result<TextDecoder> open(const std::string& charset);

  // The text as UTF-8. A byte sequence the encoding does not define, or one cut off at the end,
  // becomes U+FFFD and decoding goes on after it; this never fails.
  std::string decode(std::string_view bytes);

 private:
  struct Handle;
  explicit TextDecoder(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace linvo::base
