#pragma once
// An entry as the store keeps it in memory. A small entry is kept as its record. A large one (a
// whole document's check makes a line of a hundred megabytes and more, and its record takes half
// as much again) is kept as its compact text, compressed, beside what the list shows of it; the
// record is read back from that text only when a detail, an export or a rewrite of the file
// needs it, and what it gives is what the record would give: the text is the record's own line,
// and only a line that reads back as the record it was written from is kept so (see keep).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/runlog/entry.hpp"

namespace linvo::app::runlog {

class KeptEntry {
 public:
  // `entry` as the store keeps it (already redacted, so every string value is UTF-8) and `line`,
  // its compact text. It is kept compressed when the line is long enough, is UTF-8 throughout and
  // holds no report nested past the text reader's depth; then `entry` is left as it was, for the
  // caller to let go of (a large record takes a while to free). Otherwise it is moved in.
  static KeptEntry keep(RunLogEntry& entry, std::string_view line);

  const std::string& id() const;
  const std::string& run_id() const;
  // The length of the compact text in bytes.
  std::uint64_t line_bytes() const { return line_bytes_; }
  // Whether the record is held as its compressed text.
  bool packed() const { return std::holds_alternative<Packed>(held_); }

  RunLogSummary summary() const;
  // A copy of the record. A compressed one is read from its text, which fails where the text
  // cannot be decoded (see line) or a record's text would not read back at all (never for a
  // record kept compressed, see keep).
  base::Result<RunLogEntry> entry() const;
  // The compact text. A compressed one fails when a piece does not decode (a want of memory).
  base::Result<std::string> line() const;

 private:
  // The compact text in pieces, each compressed on its own so that the pieces are made and read
  // on the piece threads.
  struct Piece {
    std::string data;
    std::size_t bytes = 0;  // of the text
  };
  struct Packed {
    RunLogSummary summary;
    std::shared_ptr<const std::vector<Piece>> pieces;
  };
  KeptEntry(std::variant<RunLogEntry, Packed> held, std::uint64_t line_bytes)
      : held_(std::move(held)), line_bytes_(line_bytes) {}
  static bool pack(std::string_view line, std::vector<Piece>& pieces);

  std::variant<RunLogEntry, Packed> held_;
  std::uint64_t line_bytes_ = 0;
};

// Test hook: the least line length that is kept compressed, and the length of a compressed
// piece, so that tests reach both forms and several pieces with small entries. Returns the
// values they replace; 0 leaves a value as it is.
struct PackSizes {
  std::size_t least_line_bytes;
  std::size_t piece_bytes;
};
PackSizes TEST_set_pack_sizes(PackSizes sizes);
// Test hook: while set, the pieces of entries kept compressed are spoiled so that they fail to
// decode. Returns the value it replaces.
bool TEST_spoil_kept_pieces(bool spoil);

}  // namespace linvo::app::runlog
