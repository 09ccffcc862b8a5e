#pragma once
// The state snapshots ("values" events) of one conversation, read in journal order without
// parsing the history they repeat. Each snapshot holds the conversation's whole message list, so
// reading every snapshot in full would cost the square of the conversation's length. The
// journal stores payloads in canonical form, so a snapshot's text begins with the bytes of the
// messages the previous snapshot already held; those messages are recognised by their byte
// ranges and skipped unparsed, and only the rest is read.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace linvo::app::agent::timeline {

class SnapshotReader {
 public:
  // The snapshot as a value whose "messages" holds only the messages that follow the ones it
  // shares, byte for byte and at the same place, with the previous snapshot given here; the
  // other members whole. A text that is not JSON gives the JSON reader's error text.
  base::Result<nlohmann::json> read(std::string text);

 private:
  std::string prev_;                  // the previous snapshot's text
  std::size_t prev_array_ = kNone;    // just after the '[' of its "messages"; kNone: not known
  std::vector<std::size_t> prev_ends_;  // the end offset of each of its messages
  std::string partial_;                 // reused: the snapshot without its shared messages
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

}  // namespace linvo::app::agent::timeline
