#pragma once
// An Aho-Corasick automaton over UTF-8 characters: every occurrence of every needle in one pass
// over a text.
//
// Needles and texts are UTF-8; a valid UTF-8 needle can only occur in a valid UTF-8 text at a
// character boundary, so stepping by character finds exactly the byte occurrences. Reported ends
// are byte offsets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linvo::app::mech {

class AhoCorasick {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // States up to this depth (in characters) get a full transition row over the character
  // classes; most of a scan is spent near the root.
  static constexpr std::uint32_t kDefaultRowDepth = 2;

  // The rows take at most this many bytes (the root's row is always kept). A Latin alphabet
  // gets every row to depth 2 within it; thousands of CJK characters leave the root's row alone,
  // since a row per ideograph would be read once per text character and miss the cache.
  static constexpr std::size_t kDefaultRowBytes = std::size_t{1} << 17;

  // row_depth 0 keeps only the root's row (the packed edges and failure links everywhere else).
  explicit AhoCorasick(std::uint32_t row_depth = kDefaultRowDepth, std::size_t row_bytes = kDefaultRowBytes)
      : row_depth_(row_depth), row_bytes_(row_bytes) {}

  // Adds a non-empty needle and returns its id; the same bytes always give the same id.
  std::uint32_t add(std::string_view needle);
  // Builds the tables; call once after the last add().
  void build();

  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  std::uint32_t length(std::uint32_t id) const { return lengths_[id]; }

  // Calls on_match(id, end) for every occurrence, in increasing order of its end byte offset.
  template <class F>
  void scan(std::string_view text, F&& on_match) const {
    if (lengths_.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::uint32_t* delta = delta_.data();
    std::uint32_t s = 0;
    std::size_t i = 0;
    while (i < n) {
      const std::uint32_t c = class_at(p, n, i);
      // Shallow states step through their row; the others through their packed node, whose
      // header and edges share a cache line. The tag bit says whether any needle ends there.
      const std::uint32_t t = s < rows_ ? delta[std::size_t{s} * classes_ + c] : step(s, c);
      s = t & kIdMask;
      if (!(t & kOutputBit)) continue;
      // A deep state lists its needles at the end of its node, so reading them brings in the
      // node the next character steps from.
      const std::uint32_t* out;
      std::uint32_t count;
      if (s < rows_) {
        out = out_ids_.data() + row_out_[s];
        count = *out++;
      } else {
        const std::uint32_t* node = nodes_.data() + s;
        count = node[2];
        out = node + 3 + 2 * node[1];
      }
      for (std::uint32_t k = 0; k < count; ++k) on_match(out[k], i);
    }
  }

  std::size_t state_count() const { return state_count_; }
  // Bytes held by the automaton's tables.
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kOutputBit = 0x80000000u;
  static constexpr std::uint32_t kIdMask = 0x7FFFFFFFu;
  // A byte that does not start a well-formed sequence is a character of its own, past Unicode.
  static constexpr std::uint32_t kLoneByteBase = 0x110000;
  static constexpr std::uint32_t kPageBits = 7;

  // The character at p[i] as a class (0: in no needle), i moved past it.
  std::uint32_t class_at(const unsigned char* p, std::size_t n, std::size_t& i) const {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      return ascii_class_[b];
    }
    const std::uint32_t u = decode_unit(p, n, i);
    return pages_[(std::size_t{page_of_[u >> kPageBits]} << kPageBits) | (u & ((1u << kPageBits) - 1))];
  }

  // One non-ASCII character (or a lone byte) as a number below kLoneByteBase + 256.
  static std::uint32_t decode_unit(const unsigned char* p, std::size_t n, std::size_t& i) {
    const unsigned char b = p[i];
    const std::size_t len = b >= 0xF0 ? (b < 0xF8 ? 4 : 0) : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > n) {
      ++i;
      return kLoneByteBase + b;
    }
    std::uint32_t u = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cb = p[i + k];
      if ((cb & 0xC0) != 0x80) {
        ++i;
        return kLoneByteBase + b;
      }
      u = (u << 6) | (cb & 0x3F);
    }
    i += len;
    return u < kLoneByteBase ? u : kLoneByteBase + b;
  }

  // A deep state's node at nodes_[s]: failure state, edge count, needle count, the edges'
  // classes (ascending), their tagged targets, then the ids of the needles that end in the state
  // (its own first, then those of its dictionary chain).
  std::uint32_t step(std::uint32_t s, std::uint32_t c) const {
    for (;;) {
      if (s < rows_) return delta_[std::size_t{s} * classes_ + c];
      const std::uint32_t* node = nodes_.data() + s;
      const std::uint32_t k = node[1];
      const std::uint32_t* cls = node + 3;
      if (k <= 8) {
        for (std::uint32_t j = 0; j < k; ++j) {
          if (cls[j] == c) return cls[k + j];
        }
      } else {
        std::uint32_t lo = 0, hi = k;
        while (lo < hi) {
          const std::uint32_t mid = (lo + hi) / 2;
          if (cls[mid] < c) lo = mid + 1;
          else hi = mid;
        }
        if (lo < k && cls[lo] == c) return cls[k + lo];
      }
      s = node[0];
    }
  }

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> needles_;  // until build()
  std::vector<std::uint32_t> lengths_;
  std::size_t state_count_ = 0;

  std::uint32_t row_depth_;
  std::size_t row_bytes_;
  // Character classes: ASCII directly, other characters through pages of 128 code points
  // (page 0 of pages_ is all zeros, the page of every character no needle holds).
  std::uint32_t ascii_class_[128] = {};
  std::vector<std::uint16_t> page_of_;
  std::vector<std::uint32_t> pages_;
  std::uint32_t classes_ = 1;
  // States with an id below rows_ (the root always) have a row of tagged targets, one per class;
  // the others' ids are the offsets of their nodes.
  std::uint32_t rows_ = 0;
  std::vector<std::uint32_t> delta_;
  std::vector<std::uint32_t> row_out_;
  std::vector<std::uint32_t> nodes_;
  // Per row state with needles (row_out_ gives where): their count, then their ids, as in a node.
  std::vector<std::uint32_t> out_ids_;
};

}  // namespace linvo::app::mech
