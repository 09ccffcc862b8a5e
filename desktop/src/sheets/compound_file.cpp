/*
 * Parses a sector-based container held wholly in memory and hands out its streams as byte strings.
 * parse() reads the header, builds the allocation table, then follows it to the directory, the
 * mini stream and the mini table; this order matters, as sector() depends on bytes_ and
 * sector_count_, and chain() on a loaded table. A caller then passes an index from find_stream()
 * to read_stream(), which chooses between full and mini sectors by the stream's size.
 */
#include "desktop/src/sheets/compound_file.hpp"

#include <cstring>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::sheets {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint32_t kMiniShift = 6;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Reads little-endian: bytes 34 12 give 0x1234. The casts to unsigned char stop a byte of 0x80 or
// more from being sign-extended. The range is not checked, so at + 1 must lie inside b.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

base::Error cf_error(std::string_view reason) { return base::Error{"compound file: " + std::string(reason)}; }

void append_table(std::vector<std::uint32_t>& table, std::string_view data) {
  for (std::size_t at = 0; at + 4 <= data.size(); at += 4) table.push_back(u32(data, at));
}

}  // namespace

// The header takes up the first sector-sized block, hence the index + 1: with 512-byte sectors,
// sector 0 starts at byte 512 and sector 3 at 2048. An index below sector_count_ starts before the
// end of the file, so the subtraction cannot wrap. The view points into bytes_.
base::Result<std::string_view> CompoundFile::sector(std::uint32_t index) const {
  if (index >= sector_count_) return cf_error("sector " + std::to_string(index) + " outside the file");
  const std::uint64_t size = 1ull << shift_;
  const std::uint64_t at = (static_cast<std::uint64_t>(index) + 1) * size;
  // The last sector of a file may be cut short; what is there is used.
  return std::string_view(bytes_).substr(at, std::min<std::uint64_t>(size, bytes_.size() - at));
}

// Follows the links from start: with table {2, end, 1}, start 0 gives 0, 2, 1. Reaching the end
// mark early is no error here, so callers that need a certain length compare it themselves. With
// max_links 0 the start is not looked at, so an empty stream may carry any start.
base::Result<std::vector<std::uint32_t>> CompoundFile::chain(const std::vector<std::uint32_t>& table,
                                                             std::uint32_t start, std::uint64_t max_links) const {
  std::vector<std::uint32_t> out;
  std::vector<bool> seen(table.size(), false);
  for (std::uint32_t at = start; at != kEndOfChain && out.size() < max_links;) {
    if (at >= table.size()) return cf_error("sector chain leaves the allocation table");
    if (seen[at]) return cf_error("sector chain loops");
    seen[at] = true;
    out.push_back(at);
    at = table[at];
    if (at == kFree) return cf_error("sector chain runs into a free sector");
  }
  return out;
}

base::Result<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const {
  const std::uint64_t ss = 1ull << shift_;
  // Checked first so that the rounding below cannot overflow and the reserve stays within the
  // file's own size. For 1000 bytes in 512-byte sectors, needed is 2, and the second sector gives
  // just 488 bytes.
  if (size > bytes_.size()) return cf_error("stream larger than the file");
  const std::uint64_t needed = (size + ss - 1) / ss;
  LINVO_ASSIGN_OR_RETURN(auto sectors, chain(fat_, start, needed));
  if (sectors.size() < needed) return cf_error("stream shorter than its size");
  std::string out;
  out.reserve(size);
  for (std::uint32_t s : sectors) {
    LINVO_ASSIGN_OR_RETURN(std::string_view data, sector(s));
    out.append(data.substr(0, std::min<std::uint64_t>(data.size(), size - out.size())));
  }
  if (out.size() < size) return cf_error("stream cut off by the end of the file");
  return out;
}

base::Result<CompoundFile> CompoundFile::parse(std::string bytes) {
  CompoundFile cf;
  if (bytes.size() < 512 || std::memcmp(bytes.data(), kSignature, 8) != 0) return cf_error("not a compound file");
  const std::string_view h(bytes.data(), 512);
  const std::uint16_t major = u16(h, 26);
  cf.shift_ = u16(h, 30);
  if (cf.shift_ != 9 && cf.shift_ != 12) return cf_error("unsupported sector size");
  if (u16(h, 32) != kMiniShift) return cf_error("unsupported mini sector size");
  const std::uint64_t ss = 1ull << cf.shift_;
  if (bytes.size() < ss) return cf_error("file shorter than its header");
  // Rounds up so a partial last sector counts: 1300 bytes with 512-byte sectors leave 788 after
  // the header, which makes 2. The check above keeps the subtraction from wrapping.
  cf.sector_count_ = (bytes.size() - ss + ss - 1) / ss;
  const std::uint32_t fat_sectors = u32(h, 44);
  const std::uint32_t first_dir = u32(h, 48);
  cf.mini_cutoff_ = u32(h, 56);
  const std::uint32_t first_mini_fat = u32(h, 60);
  std::uint32_t difat_next = u32(h, 68);
  const std::uint32_t difat_sectors = u32(h, 72);
  cf.bytes_ = std::move(bytes);

  // The allocation table's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_list;
  for (std::size_t i = 0; i < 109; ++i) fat_list.push_back(u32(cf.bytes_, 76 + 4 * i));
  std::vector<bool> seen_difat(cf.sector_count_, false);
  for (std::uint32_t n = 0; n < difat_sectors && difat_next < kEndOfChain; ++n) {
    if (difat_next >= cf.sector_count_) return cf_error("DIFAT sector outside the file");
    if (seen_difat[difat_next]) return cf_error("DIFAT chain loops");
    seen_difat[difat_next] = true;
    LINVO_ASSIGN_OR_RETURN(std::string_view d, cf.sector(difat_next));
    if (d.size() < ss) return cf_error("DIFAT sector cut off");
    // The last four bytes link to the next DIFAT sector, so the strict comparison leaves them out:
    // a 512-byte sector gives 127 entries.
    for (std::size_t at = 0; at + 4 < ss; at += 4) fat_list.push_back(u32(d, at));
    difat_next = u32(d, ss - 4);
  }
  // Each sector of the table is listed once and lies in the file; without these checks a few
  // listings repeated over the DIFAT would grow the table far beyond the file.
  if (fat_sectors > cf.sector_count_) return cf_error("allocation table larger than the file");
  std::vector<bool> seen_fat(cf.sector_count_, false);
  std::uint32_t taken = 0;
  for (std::uint32_t s : fat_list) {
    if (taken >= fat_sectors) break;
    if (s >= kEndOfChain) continue;
    // sector() rejects an index outside the file, so it has to run before seen_fat is indexed.
    LINVO_ASSIGN_OR_RETURN(std::string_view d, cf.sector(s));
    if (seen_fat[s]) return cf_error("allocation table sector listed twice");
    seen_fat[s] = true;
    append_table(cf.fat_, d);
    ++taken;
  }
  if (cf.fat_.empty()) return cf_error("no allocation table");

  // Directory: 128-byte entries in a chain of sectors.
  LINVO_ASSIGN_OR_RETURN(auto dir_sectors, cf.chain(cf.fat_, first_dir, cf.sector_count_));
  for (std::uint32_t s : dir_sectors) {
    LINVO_ASSIGN_OR_RETURN(std::string_view d, cf.sector(s));
    for (std::size_t at = 0; at + 128 <= d.size(); at += 128) {
      const std::string_view e = d.substr(at, 128);
      Entry entry;
      // The length counts the two-byte terminator: 18 means 8 UTF-16 units of name. It is capped
      // at the 64-byte field, and 0 or 1 gives an empty name.
      const std::uint16_t name_bytes = std::min<std::uint16_t>(u16(e, 64), 64);
      entry.name = base::utf16le_to_utf8(e.substr(0, name_bytes >= 2 ? name_bytes - 2 : 0));
      entry.type = static_cast<std::uint8_t>(e[66]);
      entry.left = u32(e, 68);
      entry.right = u32(e, 72);
      entry.child = u32(e, 76);
      entry.start = u32(e, 116);
      // Major version 3 uses the low half alone, since the high half may hold leftovers there.
      entry.size = major == 3 ? u32(e, 120) : (static_cast<std::uint64_t>(u32(e, 124)) << 32) | u32(e, 120);
      // Unused entries are kept too, because left, right and child are positions in this list.
      cf.entries_.push_back(std::move(entry));
    }
  }
  if (cf.entries_.empty() || cf.entries_[0].type != 5) return cf_error("no root entry");

  // The mini stream lives in the root entry's chain; its table in a chain of its own.
  const Entry& root = cf.entries_[0];
  if (root.size > 0) {
    LINVO_ASSIGN_OR_RETURN(cf.mini_stream_, cf.read_chain(root.start, root.size));
  }
  if (first_mini_fat < kEndOfChain) {
    LINVO_ASSIGN_OR_RETURN(auto mf, cf.chain(cf.fat_, first_mini_fat, cf.sector_count_));
    for (std::uint32_t s : mf) {
      LINVO_ASSIGN_OR_RETURN(std::string_view d, cf.sector(s));
      append_table(cf.mini_fat_, d);
    }
  }
  return cf;
}

std::optional<std::size_t> CompoundFile::find_stream(std::string_view name) const {
  // The root's children form a binary tree through left and right siblings.
  std::vector<bool> seen(entries_.size(), false);
  // An explicit stack keeps a deep tree from exhausting the call stack. Both siblings are visited,
  // so the search does not depend on the tree being sorted by name.
  std::vector<std::uint32_t> todo{entries_[0].child};
  while (!todo.empty()) {
    const std::uint32_t i = todo.back();
    todo.pop_back();
    if (i == kNoStream || i >= entries_.size() || seen[i]) continue;
    seen[i] = true;
    const Entry& e = entries_[i];
    if (e.type == 2 && base::ascii_lower(e.name) == base::ascii_lower(name)) return i;
    todo.push_back(e.left);
    todo.push_back(e.right);
  }
  return std::nullopt;
}

// at() throws for an index outside the directory, so pass one that find_stream() returned. The
// chain of a short stream runs through mini_fat_ and numbers 64-byte pieces of mini_stream_, not
// sectors of the file.
base::Result<std::string> CompoundFile::read_stream(std::size_t entry) const {
  const Entry& e = entries_.at(entry);
  if (e.size >= mini_cutoff_) return read_chain(e.start, e.size);
  // A short stream: 64-byte sectors inside the mini stream.
  const std::uint64_t ms = 1ull << kMiniShift;
  const std::uint64_t needed = (e.size + ms - 1) / ms;
  LINVO_ASSIGN_OR_RETURN(auto sectors, chain(mini_fat_, e.start, needed));
  if (sectors.size() < needed) return cf_error("stream shorter than its size");
  std::string out;
  out.reserve(e.size);
  for (std::uint32_t s : sectors) {
    const std::uint64_t at = static_cast<std::uint64_t>(s) * ms;
    if (at >= mini_stream_.size()) return cf_error("mini sector outside the mini stream");
    out.append(std::string_view(mini_stream_).substr(at, std::min<std::uint64_t>(ms, e.size - out.size())));
  }
  if (out.size() < e.size) return cf_error("stream cut off by the end of the mini stream");
  return out;
}

}  // namespace linvo::app::sheets
