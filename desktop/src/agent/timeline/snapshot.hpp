#pragma once
// The state snapshots ("values" events) of one conversation, read in journal order without
// parsing the history they repeat. Each snapshot holds the conversation's whole message list, so
// reading every snapshot in full would cost the square of the conversation's length. The
// journal stores payloads in canonical form, so a snapshot's text begins with the bytes of the
// messages the previous snapshot already held; those messages are recognised by their byte
// ranges and skipped unparsed, and only the rest is read.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace linvo::app::agent::timeline {

// A snapshot as read_known gives it: shared with the memo and never changed.
struct KnownSnapshot {
  nlohmann::json value;
  // The JSON text (base::to_json_text) of each element of value's "messages" list, in order,
  // made once when the snapshot was read: a reader that tells messages apart by their text
  // need not write them again at every read. Empty when it has no such list.
  std::vector<std::string> message_texts;
};

class SnapshotReader {
 public:
  // The snapshot as a value whose "messages" holds only the messages that follow the ones it
  // shares, byte for byte and at the same place, with the previous snapshot given here; the
  // other members whole. A text that is not JSON gives the JSON reader's error text.
  base::Result<nlohmann::json> read(std::string text);

  // The same read for a stored snapshot known by `id` (equal ids name equal texts: the stored
  // content's hash and size) and kept under `ref`, whose text `load(ref)` gives when it must be
  // read. A conversation's timeline is read again after every turn, and each read went through
  // every snapshot of the conversation, tens of MB; a read this process already made from the
  // same previous snapshot to the same one is taken from a memo shared by all readers instead,
  // without the text. The previous snapshot's text is loaded only when a later snapshot is not
  // in the memo.
  // The value is the memo's own: a snapshot's tree is handed out without a copy, which cost as
  // much as its parse.
  using Load = std::function<base::Result<std::string>(const std::string& ref)>;
  base::Result<std::shared_ptr<const KnownSnapshot>> read_known(const std::string& id, const std::string& ref,
                                                                const Load& load);

  // Lets go of what a reader kept between reads need not hold: the previous snapshot's text
  // where read_known can load it again (the next read that is not in the memo loads it), and
  // the buffer a read reuses. What the reader reads next is the same either way.
  void shed();
  // What the reader holds on the heap, roughly: its texts and offsets.
  std::size_t held_bytes() const;

 private:
  std::string prev_;                  // the previous snapshot's text (see prev_loaded_)
  std::size_t prev_array_ = kNone;    // just after the '[' of its "messages"; kNone: not known
  std::vector<std::size_t> prev_ends_;  // the end offset of each of its messages
  std::string partial_;                 // reused: the snapshot without its shared messages
  std::size_t parsed_bytes_ = 0;        // what the last read parsed (the memo's measure of it)
  std::string prev_id_;                 // the previous snapshot's id; empty when it had none
  std::string prev_ref_;                // and where its text is kept
  bool prev_loaded_ = true;             // false: prev_ is empty, its text still under prev_ref_
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

// What a string holds on the heap, roughly: its buffer beyond the inline capacity and that
// allocation's header; 0 within the inline buffer. The measure of what kept reads hold.
std::size_t string_heap_bytes(const std::string& s);

// Empties the memo shared by read_known, for tests that compare a first read with a later one,
// and bounds it to `max_bytes` from then on (0: its own bound), so that a test can fill it.
void TEST_snapshot_memo_clear(std::size_t max_bytes = 0);
// The reads the memo holds.
std::size_t TEST_snapshot_memo_size();

}  // namespace linvo::app::agent::timeline
