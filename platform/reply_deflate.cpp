#include "platform/reply_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace linvo::platform {

namespace {

// A piece as small as this compresses in about a millisecond; smaller pieces would only lose
// ratio (each starts without a dictionary) and pay a thread each.
constexpr std::size_t kMinPieceBytes = 4u << 20;
// zlib counts a call's input in 32 bits.
constexpr std::size_t kMaxPieceBytes = 1u << 30;

// Level 1: the reply crosses a pipe to the page's process in small chunks, each costing far more
// than the bytes it carries, so nearly all of the gain is in the first level; higher levels only
// add time on the window's thread.
constexpr int kLevel = 1;

// One piece as raw DEFLATE blocks. A piece that is not the last ends on a sync flush (an empty
// stored block, byte-aligned, no final-block bit), so the next piece's blocks follow it directly.
bool deflate_piece(std::string_view in, bool last, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // Enough for the whole piece in one call; the loop only guards the flush's few extra bytes.
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END || rc < 0 || (!last && z.avail_out > 0)) break;
    out.resize(out.size() * 2);
  }
  const bool ok = last ? rc == Z_STREAM_END : rc >= 0;
  out.resize(ok ? z.total_out : 0);
  deflateEnd(&z);
  return ok;
}

}  // namespace

std::string deflate_reply(std::string_view text) {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t n = std::max({std::size_t{1}, std::min(hw, text.size() / kMinPieceBytes),
                                  (text.size() + kMaxPieceBytes - 1) / kMaxPieceBytes});
  std::vector<std::string> parts(n);
  std::vector<char> ok(n, 0);
  // A piece that runs out of memory fails like a zlib failure: an exception must not leave a
  // helper thread, which would end the program.
  auto piece = [&](std::size_t i) {
    const std::size_t begin = text.size() * i / n;
    const std::size_t end = text.size() * (i + 1) / n;
    try {
      ok[i] = deflate_piece(text.substr(begin, end - begin), i + 1 == n, parts[i]);
    } catch (const std::bad_alloc&) {
      ok[i] = 0;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(n - 1);
  std::size_t started = 1;
  try {
    for (; started < n; ++started) helpers.emplace_back(piece, started);
  } catch (const std::system_error&) {
    // No thread to be had: the pieces not started are compressed on this one.
  }
  for (std::size_t i = started; i < n; ++i) piece(i);
  piece(0);
  for (auto& t : helpers) t.join();
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // zlib fails only for want of memory (the arguments are fixed).
    if (!ok[i]) throw std::bad_alloc();
    total += parts[i].size();
  }
  std::string out;
  out.reserve(total);
  for (auto& p : parts) {
    out.append(p);
    std::string().swap(p);
  }
  return out;
}

}  // namespace linvo::platform
