#include "desktop/src/runlog/kept_entry.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "engine/src/parallel_read.hpp"

namespace linvo::app::runlog {

namespace {

// Below this a line is a model call or an agent event: its record costs little more than its text.
std::atomic<std::size_t> kept_least_packed_bytes{64u << 10};
// A piece of this size compresses in a few milliseconds; a whole document's check makes a few
// dozen of them, spread over the piece threads.
std::atomic<std::size_t> kept_piece_bytes{4u << 20};

// The fastest of Brotli's levels that still finds the repeats across records (keys, the segment
// copies' shapes): the log's text is mostly such repeats. Higher levels only cost the store time.
constexpr int kKeptQuality = 1;
constexpr int kKeptWindowBits = 22;

// The nesting the text reader takes: an entry's report sits two levels below the entry, and the
// reader refuses the 128th level. A report nested deeper is kept as its record, since its text
// would not read back.
constexpr std::size_t kMaxReportDepth = 120;

bool report_nested_within(const nlohmann::json& v, std::size_t levels) {
  if (!v.is_structured()) return true;
  if (levels == 0) return false;
  for (const auto& e : v)
    if (!report_nested_within(e, levels - 1)) return false;
  return true;
}

// Whether the record's compact text reads back as the record. It does whenever the text is UTF-8
// (the redaction makes every string value UTF-8, but keys of a report or a handle map stay as
// they came) and a report value is not nested beyond the reader's depth; the UTF-8 is checked
// piece by piece as the pieces are made.
bool reads_back_if_utf8(const RunLogEntry& e) {
  const auto* mech = std::get_if<MechanicalPayload>(&e.payload);
  if (!mech || mech->report.source()) return true;
  return report_nested_within(mech->report.value(), kMaxReportDepth);
}

// Where the piece that begins near `at` begins: never inside a character, so that each piece
// is checked as UTF-8 on its own. npos when `at` lies in a run of continuation bytes longer than
// any character, which no UTF-8 text has.
std::size_t kept_piece_start(std::string_view text, std::size_t at) {
  for (std::size_t k = 0; k < 4 && at < text.size(); ++k, ++at)
    if (base::utf8_is_boundary(text, at)) return at;
  return at >= text.size() ? text.size() : std::string_view::npos;
}

// Test hook: pieces made while it is set are cut short, so that they fail to decode.
std::atomic<bool> kept_pieces_spoiled{false};

}  // namespace

PackSizes TEST_set_pack_sizes(PackSizes sizes) {
  PackSizes was{kept_least_packed_bytes.load(), kept_piece_bytes.load()};
  if (sizes.least_line_bytes) kept_least_packed_bytes = sizes.least_line_bytes;
  if (sizes.piece_bytes) kept_piece_bytes = sizes.piece_bytes;
  return was;
}

bool TEST_spoil_kept_pieces(bool spoil) { return kept_pieces_spoiled.exchange(spoil); }

bool KeptEntry::pack(std::string_view line, std::vector<Piece>& pieces) {
  std::vector<std::size_t> starts{0};
  const std::size_t step = kept_piece_bytes.load();
  while (line.size() - starts.back() > step) {
    const std::size_t at = kept_piece_start(line, starts.back() + step);
    if (at == std::string_view::npos) return false;
    if (at == line.size()) break;
    starts.push_back(at);
  }
  starts.push_back(line.size());
  const std::size_t n = starts.size() - 1;
  pieces.assign(n, Piece{});
  std::vector<char> ok(n, 0);
  engine::run_pieces(n, [&](std::size_t k) {
    const std::string_view text = line.substr(starts[k], starts[k + 1] - starts[k]);
    if (!base::utf8_valid(text)) return;
    Piece& p = pieces[k];
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    if (size == 0) return;
    p.data.resize(size);
    if (!BrotliEncoderCompress(kKeptQuality, kKeptWindowBits, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(p.data.data())))
      return;
    p.data.resize(kept_pieces_spoiled.load() ? size / 2 : size);
    p.data.shrink_to_fit();
    p.bytes = text.size();
    ok[k] = 1;
  });
  for (char good : ok)
    if (!good) return false;
  return true;
}

KeptEntry KeptEntry::keep(RunLogEntry& entry, std::string_view line) {
  if (line.size() >= kept_least_packed_bytes.load() && reads_back_if_utf8(entry)) {
    std::vector<Piece> pieces;
    if (pack(line, pieces)) {
      Packed packed{runlog_summarize(entry), std::make_shared<const std::vector<Piece>>(std::move(pieces))};
      return KeptEntry(std::move(packed), line.size());
    }
  }
  return KeptEntry(std::move(entry), line.size());
}

const std::string& KeptEntry::id() const {
  if (const auto* p = std::get_if<Packed>(&held_)) return p->summary.id;
  return std::get<RunLogEntry>(held_).id;
}

const std::string& KeptEntry::run_id() const {
  if (const auto* p = std::get_if<Packed>(&held_)) return p->summary.runId;
  return std::get<RunLogEntry>(held_).runId;
}

RunLogSummary KeptEntry::summary() const {
  if (const auto* p = std::get_if<Packed>(&held_)) return p->summary;
  return runlog_summarize(std::get<RunLogEntry>(held_));
}

base::Result<std::string> KeptEntry::line() const {
  const auto* p = std::get_if<Packed>(&held_);
  if (!p) return runlog_entry_compact(std::get<RunLogEntry>(held_));
  const std::vector<Piece>& pieces = *p->pieces;
  std::vector<std::size_t> at(pieces.size() + 1, 0);
  for (std::size_t k = 0; k < pieces.size(); ++k) at[k + 1] = at[k] + pieces[k].bytes;
  std::string text(at.back(), '\0');
  std::vector<char> ok(pieces.size(), 0);
  engine::run_pieces(pieces.size(), [&](std::size_t k) {
    std::size_t size = pieces[k].bytes;
    ok[k] = BrotliDecoderDecompress(pieces[k].data.size(), reinterpret_cast<const std::uint8_t*>(pieces[k].data.data()),
                                    &size, reinterpret_cast<std::uint8_t*>(text.data() + at[k])) ==
                BROTLI_DECODER_RESULT_SUCCESS &&
            size == pieces[k].bytes;
  });
  // The pieces are this program's own, made from the text: only a want of memory (or a piece
  // spoiled in memory) fails them, and the caller answers as for an entry it cannot read.
  for (char good : ok)
    if (!good) return base::make_error("RUNLOG_ENTRY_UNREADABLE", "a compressed piece of the entry did not decode");
  return text;
}

base::Result<RunLogEntry> KeptEntry::entry() const {
  if (!packed()) return std::get<RunLogEntry>(held_);
  LINVO_ASSIGN_OR_RETURN(const std::string text, line());
  return runlog_entry_from_text(text);
}

}  // namespace linvo::app::runlog
