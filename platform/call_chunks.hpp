#pragma once
// The chunks of a page's call arguments that come as several request bodies, kept until each body
// is whole. A call whose chunks cannot be kept (too many bodies at once, a chunk that disagrees on
// their number) is refused from then on, so that its page sends the arguments inline rather than
// wait for a body that never comes whole; a call whose chunks pass the bytes a body or all of them
// may hold is refused as too large, and is not to be sent at all. Loop thread; no I/O.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace linvo::platform {

class CallChunks {
 public:
  struct Limits {
    std::size_t bodies = 8;  // bodies gathered at once; past it the one fed last longest ago gives way
    std::size_t body_bytes = std::size_t{1} << 29;  // bytes held for one body
    std::size_t all_bytes = std::size_t{1} << 30;   // bytes held for all of them
  };

  // A chunk as it is held: shared with a reader of the body's chunks in their order, which may
  // read it while more of them come (see in_order).
  using Chunk = std::shared_ptr<const std::string>;

  enum class Verdict {
    kept,     // the chunk is held; more are to come
    whole,    // the chunk completed its body: `whole` holds the chunks in order, to be joined
    refused,    // the call's chunks are refused: the page must send its arguments inline
    too_large,  // the call's chunks pass a bound of bytes: the call is to be refused as too large
    dropped,    // a chunk already had, or one of a body being joined
  };

  CallChunks() = default;
  explicit CallChunks(Limits limits) : limits_(limits) {}

  // Chunk `k` (from 0) of the `n` that the body of call `key` ("<page>/<id>") was cut into; one
  // past the count refuses the call. `n` is kMoreFollow for a chunk sent while its body was still
  // being written, before its count was known: more chunks follow it, and one of them (the last)
  // tells the count; chunks whose claims disagree refuse the call as a wrong count does. After
  // `whole`, the call's later chunks are dropped until joined(key).
  static constexpr std::size_t kMoreFollow = 0;
  Verdict add(const std::string& key, std::size_t k, std::size_t n, std::string chunk, std::vector<Chunk>& whole);

  // The chunks of `key`'s body being gathered from index `from` on, as far as they are held
  // without a gap; none once its body is whole (`whole` had them) or gone.
  std::vector<Chunk> in_order(const std::string& key, std::size_t from) const;

  // Whether `key`'s body is being gathered: it was neither completed nor let go (refused, settled,
  // pushed out by others, or of another page).
  bool gathering(const std::string& key) const;

  // The join of `key`'s chunks has ended with its body taken. (A join that fails answers its
  // request 500, and the page's arguments sent inline then forget it.)
  void joined(const std::string& key);

  // The call needs no chunks any more (its arguments came inline, or it was answered as too
  // large): its chunks and its refusal are forgotten.
  void settled(const std::string& key);

  // A chunk of `key` being read has passed room(key): the call is refused as too large, and what
  // it held is let go. False (nothing refused) when its body is being joined: the chunk is a late
  // copy, to be dropped.
  bool refuse_too_large(const std::string& key);

  // The bytes a further chunk of `key` may have before its call is too large: what is left of its
  // body's bound and of the bound of all bodies (a body being joined takes its late chunks as a
  // new body would). Zero for a call refused as too large.
  std::size_t room(const std::string& key) const;

  const Limits& limits() const { return limits_; }

  // Everything of pages other than `page` is forgotten.
  void keep_page(std::string_view page);

  // The bytes of the chunks held.
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Body {
    std::uint64_t fed = 0;  // when it last got a chunk
    std::size_t count = 0;     // kMoreFollow until a chunk tells it
    std::size_t at_least = 0;  // the count the chunks had so far claim at the least
    std::size_t bytes = 0;
    bool joining = false;
    std::map<std::size_t, Chunk> chunks;  // by index, as they came
  };

  void refuse(const std::string& key, Verdict why = Verdict::refused);
  void forget(std::map<std::string, Body>::iterator it);
  void make_room();

  Limits limits_;
  std::map<std::string, Body> bodies_;
  std::map<std::string, Verdict> refused_;  // refused or too_large
  std::uint64_t clock_ = 0;
  std::size_t held_bytes_ = 0;
};

}  // namespace linvo::platform
