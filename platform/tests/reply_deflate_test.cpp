// A compressed reply inflates to the reply exactly, whether it was compressed in one piece or in
// several joined ones.
#include "platform/reply_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// Inflates one raw DEFLATE stream as the page's engine does; "" on any error or trailing bytes.
std::string inflate_raw(const std::string& in, bool* ended) {
  z_stream z{};
  *ended = false;
  if (inflateInit2(&z, -15) != Z_OK) return "";
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  *ended = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// A reply-like text of about `bytes` bytes: JSON objects with Chinese and markup, numbered so
// that no two pieces are alike.
std::string reply_like(std::size_t bytes) {
  std::string s = "{\"segments\":[";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s.push_back(',');
    s += "{\"mid\":\"" + std::to_string(i) + "\",\"src\":\"第" + std::to_string(i) +
         "项<g id=\\\"" + std::to_string(i) + "\\\">紧固装置</g>\",\"tgt\":\"The device " + std::to_string(i * 7) + "\"}";
  }
  return s + "]}";
}

TEST(ReplyDeflate, InflatesToTheReplyExactly) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"short reply", "{\"segments\":[],\"sourceLanguage\":null}"},
      {"Chinese and escapes", "[\"段落\\u2028\",\"\\\"quoted\\\"\"]"},
      {"below one piece", reply_like(3u << 20)},
      // Larger than two pieces: compressed in several where the machine has the threads.
      {"several pieces", reply_like(21u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packed = linvo::platform::deflate_reply(c.text);
    bool ended = false;
    const std::string back = inflate_raw(packed, &ended);
    EXPECT_TRUE(ended) << "the stream must end once, at its end";
    EXPECT_EQ(back.size(), c.text.size());
    EXPECT_TRUE(back == c.text);
  }
}

TEST(ReplyDeflate, ADocumentReplyShrinksManyTimes) {
  // The point of compressing: far fewer bytes to hand over than the reply holds.
  const std::string text = reply_like(9u << 20);
  EXPECT_LT(linvo::platform::deflate_reply(text).size(), text.size() / 8);
}

}  // namespace
