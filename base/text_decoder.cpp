/*
 * Converts text in a named legacy charset to UTF-8 through one iconv descriptor: open creates it,
 * every decode on the object reuses it, and the shared Handle closes it with its last owner.
 */
#include "base/text_decoder.hpp"

#include <cerrno>
#include <iconv.h>

namespace linvo::base {

struct TextDecoder::Handle {
  explicit Handle(iconv_t c) : cd(c) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { iconv_close(cd); }
  iconv_t cd;
};

Result<TextDecoder> TextDecoder::open(const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return make_error("ENCODING_UNSUPPORTED", charset);
  return TextDecoder(std::make_shared<Handle>(cd));
}

std::string TextDecoder::decode(std::string_view bytes) {
  std::string out;
  iconv_t cd = handle_->cd;
  // Copies of a decoder share this descriptor, so shift state left by the previous text is cleared
  // first.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[1024];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc != static_cast<std::size_t>(-1)) break;
    // The output buffer is full but `in` has advanced, so the next pass carries on from there.
    if (errno == E2BIG) continue;
    out.append("\xEF\xBF\xBD");
    if (errno == EINVAL) break;  // cut off at the end
    ++in;                        // EILSEQ: step over one byte and resynchronise
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace linvo::base
