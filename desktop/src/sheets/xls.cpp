// Excel 5 to 2003 workbooks (BIFF5 and BIFF8) inside a compound file. The workbook stream is a
// sequence of records; the globals list the sheets (BOUNDSHEET), the code page of BIFF5 texts
// and, in BIFF8, the shared-string table (SST, split over CONTINUE records); each sheet is a
// substream of cell records from its BOF to its EOF.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fs.hpp"
#include "base/text_decoder.hpp"
#include "base/utf8.hpp"
#include "desktop/src/sheets/compound_file.hpp"
#include "desktop/src/sheets/workbook.hpp"

namespace linvo::app::sheets {

namespace {

// Each record starts with a 16-bit type and a 16-bit length, which is what lets the reader step
// over types that load() and read_substream() do not handle.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

base::Error xls_error(std::string_view reason) { return base::Error{"xls: " + std::string(reason)}; }

// Assembled byte by byte, so neither the alignment of the data nor the byte order of the machine
// matters.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }

// One record's data, with the data of the CONTINUE records that follow it.
struct Record {
  std::uint16_t type = 0;
  std::vector<std::string_view> parts;
  std::string_view data() const { return parts.empty() ? std::string_view() : parts.front(); }
};

// Walks the stream record by record. The views it returns point into the stream, so they are good
// only while the workbook that owns the stream lives.
class RecordReader {
 public:
  RecordReader(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
  // True as soon as no complete 4-byte header is left, so up to three stray bytes at the end are
  // ignored. Callers have to test this before next(), which reads the header without a check of
  // its own.
  bool at_end() const { return at_ + 4 > s_.size(); }
  std::size_t offset() const { return at_; }

  base::Result<Record> next() {
    Record r;
    LINVO_ASSIGN_OR_RETURN(std::string_view data, one(r.type));
    r.parts.push_back(data);
    // Every CONTINUE record is joined to the one before it, so callers never meet one alone unless
    // it is the first record they read. The pieces stay separate because the text decoder has to
    // know where each part begins.
    while (!at_end() && peek_type() == kContinue) {
      std::uint16_t t = 0;
      LINVO_ASSIGN_OR_RETURN(std::string_view more, one(t));
      r.parts.push_back(more);
    }
    return r;
  }

 private:
  std::uint16_t peek_type() const { return le16(reinterpret_cast<const unsigned char*>(s_.data() + at_)); }
  base::Result<std::string_view> one(std::uint16_t& type) {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data() + at_);
    type = le16(p);
    const std::size_t len = le16(p + 2);
    // The header was in range, but its length may reach past the end; the position is left
    // unchanged in that case.
    if (at_ + 4 + len > s_.size()) return xls_error("record cut off at offset " + std::to_string(at_));
    std::string_view data = s_.substr(at_ + 4, len);
    at_ += 4 + len;
    return data;
  }
  std::string_view s_;
  std::size_t at_;
};

// Reads across the parts of a record; texts of BIFF8 restart their compression flag in every part.
class PartReader {
 public:
  // Keeps a reference, not a copy: the vector must be a named variable that outlives the reader,
  // as at each use below.
  explicit PartReader(const std::vector<std::string_view>& parts) : parts_(parts) {}
  bool at_end() {
    settle();
    return part_ >= parts_.size();
  }
  // Numbers may straddle a part boundary, since each byte settles on its own; u16() and u32() are
  // built on this.
  base::Result<std::uint8_t> u8() {
    settle();
    if (part_ >= parts_.size()) return xls_error("record data cut off");
    return static_cast<std::uint8_t>(parts_[part_][off_++]);
  }
  base::Result<std::uint16_t> u16() {
    LINVO_ASSIGN_OR_RETURN(std::uint8_t a, u8());
    LINVO_ASSIGN_OR_RETURN(std::uint8_t b, u8());
    return static_cast<std::uint16_t>(a | (b << 8));
  }
  base::Result<std::uint32_t> u32() {
    LINVO_ASSIGN_OR_RETURN(std::uint16_t a, u16());
    LINVO_ASSIGN_OR_RETURN(std::uint16_t b, u16());
    return static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 16);
  }
  // Runs over part boundaries without expecting a flag byte, as only character data restarts with
  // one. The loop takes what each part still holds, so a huge n ends in an error once the parts
  // run out.
  base::Result<void> skip(std::uint64_t n) {
    while (n > 0) {
      settle();
      if (part_ >= parts_.size()) return xls_error("record data cut off");
      const std::uint64_t take = std::min<std::uint64_t>(n, parts_[part_].size() - off_);
      off_ += static_cast<std::size_t>(take);
      n -= take;
    }
    return {};
  }
  // `count` characters, one byte each (the low byte of UTF-16) or two; at a part boundary the
  // next part starts with a fresh flag byte.
  base::Result<std::string> chars(std::uint32_t count, bool wide) {
    // Does not call settle(), which would step into the next part and leave its flag byte to be
    // taken for a character. With a count of 0 nothing is read, not even at a boundary.
    std::string out;
    while (count > 0) {
      if (part_ >= parts_.size()) return xls_error("text cut off");
      if (off_ >= parts_[part_].size()) {
        ++part_;
        off_ = 0;
        if (part_ >= parts_.size() || parts_[part_].empty()) return xls_error("text cut off");
        // The width can change in mid-text: a string begun with one byte per character may go on
        // with two in the next part.
        wide = (static_cast<std::uint8_t>(parts_[part_][off_++]) & 1) != 0;
        continue;
      }
      const std::string_view p = parts_[part_];
      const std::size_t unit = wide ? 2 : 1;
      // Counts whole characters only. With 7 bytes left and two per character, 3 are taken; if
      // more are wanted, the odd byte gives 0 on the next turn and the text is reported as cut
      // off.
      const std::size_t avail = (p.size() - off_) / unit;
      if (avail == 0) return xls_error("text cut off");
      const std::size_t take = std::min<std::size_t>(avail, count);
      const std::string_view bytes = p.substr(off_, take * unit);
      if (wide) {
        out.append(base::utf16le_to_utf8(bytes));
      } else {
        // The byte is the code point itself, U+0000 to U+00FF, so 0xE9 becomes the two UTF-8 bytes
        // of U+00E9. The loop variable is unsigned to keep bytes from 0x80 up from turning
        // negative.
        for (unsigned char ch : bytes) base::utf8_append(out, ch);
      }
      off_ += take * unit;
      count -= static_cast<std::uint32_t>(take);
    }
    return out;
  }

 private:
  // Moves past used-up and empty parts, so that afterwards the position is either on a readable
  // byte or past the last part.
  void settle() {
    while (part_ < parts_.size() && off_ >= parts_[part_].size()) {
      ++part_;
      off_ = 0;
    }
  }
  const std::vector<std::string_view>& parts_;
  std::size_t part_ = 0, off_ = 0;
};

// A BIFF8 text with a 16-bit (or 8-bit) character count; rich runs and phonetic data skipped.
base::Result<std::string> biff8_text(PartReader& r, bool count16, bool extended) {
  std::uint32_t count = 0;
  if (count16) {
    LINVO_ASSIGN_OR_RETURN(count, r.u16());
  } else {
    LINVO_ASSIGN_OR_RETURN(count, r.u8());
  }
  LINVO_ASSIGN_OR_RETURN(std::uint8_t flags, r.u8());
  std::uint16_t runs = 0;
  std::uint32_t ext = 0;
  // The sizes of both trailers come before the characters, the trailers themselves after them.
  // They must be skipped even though they are unused, or the next string of the table would start
  // in the middle of them.
  if (extended && (flags & 0x08)) {
    LINVO_ASSIGN_OR_RETURN(runs, r.u16());
  }
  if (extended && (flags & 0x04)) {
    LINVO_ASSIGN_OR_RETURN(ext, r.u32());
  }
  LINVO_ASSIGN_OR_RETURN(std::string text, r.chars(count, (flags & 0x01) != 0));
  if (runs) LINVO_TRY(r.skip(4ull * runs));
  if (ext) LINVO_TRY(r.skip(ext));
  return text;
}

// Bit 0 asks for a division by 100, bit 1 marks a 30-bit signed integer; otherwise the upper 30
// bits are the top of a double. 0x134B has both bits set: 4939 >> 2 is 1234, giving 12.34.
// 0x3FF00000 has neither and gives 1.0.
double rk_value(std::uint32_t rk) {
  double v = 0;
  if (rk & 0x02) {
    // The cast to a signed type comes before the shift so that negative integers keep their sign.
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x01) ? v / 100 : v;
}

double le_double(const unsigned char* p) {
  std::uint64_t bits = 0;
  // Starts at the highest byte, p[7], and shifts down to p[0], so the little-endian value comes
  // out right on any machine.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Gives the text a user sees in the cell. A code outside this table has no text, and both callers
// turn that into an error for the sheet.
std::optional<std::string_view> error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";
    default: return std::nullopt;
  }
}

// Names for the text decoder. Most numbers simply get the prefix, so 1251 becomes "CP1251"; the
// cases above the default are those whose name does not follow that pattern.
std::string charset_of(std::uint16_t code_page) {
  switch (code_page) {
    case 367: return "ASCII";
    case 1200: return "UTF-16LE";
    case 10000:
    case 32768: return "MACINTOSH";
    case 32769: return "CP1252";
    default: return "CP" + std::to_string(code_page);
  }
}

struct SheetInfo {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t kind = 0;
};

// load() has to succeed before a sheet is read: it sets the BIFF version, the sheet offsets, the
// shared strings and, for BIFF5, the decoder that cell_text() uses unchecked. After that each read
// starts a new RecordReader at the sheet's offset, so sheets can be read in any order and more
// than once.
class XlsWorkbook : public Workbook {
 public:
  XlsWorkbook(std::string stream, const SheetLimits& limits) : stream_(std::move(stream)), limits_(limits) {}

  base::Result<void> load() {
    RecordReader rr(stream_, 0);
    if (rr.at_end()) return xls_error("empty workbook stream");
    LINVO_ASSIGN_OR_RETURN(Record bof, rr.next());
    // The first 2 bytes of BOF are used for the version, which decides how every later text is
    // read.
    if (bof.type != kBof || bof.data().size() < 4) return xls_error("workbook stream does not start with BOF (only BIFF5 and BIFF8 are read)");
    const std::uint16_t version = le16(reinterpret_cast<const unsigned char*>(bof.data().data()));
    if (version == 0x0600)
      biff8_ = true;
    else if (version == 0x0500)
      biff8_ = false;
    else
      return xls_error("unsupported BIFF version " + std::to_string(version));

    std::vector<std::string> raw_names;  // BIFF5 names wait for the code page
    std::uint16_t code_page = 1252;
    while (!rr.at_end()) {
      LINVO_ASSIGN_OR_RETURN(Record r, rr.next());
      const std::string_view d = r.data();
      const auto* p = reinterpret_cast<const unsigned char*>(d.data());
      // Ends the globals; what follows belongs to the sheets' substreams, which are reached by
      // offset.
      if (r.type == kEof) break;
      // Stops before any text or cell is decoded, since the record contents of an encrypted
      // workbook would be read as garbage.
      if (r.type == kFilePass) return xls_error("workbook is encrypted");
      if (r.type == kCodePage && d.size() >= 2) code_page = le16(p);
      if (r.type == kBoundSheet) {
        if (d.size() < 7) return xls_error("short BOUNDSHEET record");
        SheetInfo s;
        s.offset = le32(p);
        s.kind = p[5];
        // The fixed head is 6 bytes: a 32-bit offset, the visibility and the kind. The visibility
        // byte is not consulted, so hidden sheets are listed like the others. The name follows
        // with an 8-bit count and, in BIFF8, a flag byte.
        if (biff8_) {
          std::vector<std::string_view> one{d.substr(6)};
          PartReader pr(one);
          LINVO_ASSIGN_OR_RETURN(s.name, biff8_text(pr, false, false));
          // An empty placeholder keeps raw_names the same length as sheets_, which the index in
          // the BIFF5 loop below and the pop_back() rely on.
          raw_names.emplace_back();
        } else {
          const std::size_t n = p[6];
          if (d.size() < 7 + n) return xls_error("short BOUNDSHEET record");
          raw_names.emplace_back(d.substr(7, n));
        }
        if (s.kind != 6) {  // Visual Basic modules are no sheets
          sheets_.push_back(std::move(s));
        } else {
          raw_names.pop_back();
        }
      }
      if (r.type == kSst && biff8_) LINVO_TRY(read_sst(r));
    }
    if (!biff8_) {
      auto dec = base::TextDecoder::open(charset_of(code_page));
      // A code page without a converter falls back to CP1252, so the workbook still opens, with
      // characters outside ASCII possibly wrong.
      if (!dec) dec = base::TextDecoder::open("CP1252");
      if (!dec) return xls_error("no decoder for code page " + std::to_string(code_page));
      decoder_ = std::move(*dec);
      // Done only after the globals are read, so the code page record may stand before or after
      // the sheet list.
      for (std::size_t i = 0; i < sheets_.size(); ++i) sheets_[i].name = decoder_->decode(raw_names[i]);
    }
    for (const auto& s : sheets_) names_.push_back(s.name);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  base::Result<CellGrid> read_sheet_at(std::size_t i) override {
    if (i >= sheets_.size()) return base::Error{"no sheet at " + std::to_string(i)};
    return read_substream(sheets_[i]);
  }

 private:
  // The position of a string in the table is what LABELSST cells refer to, so no entry may be
  // dropped or merged, not even an empty one or a duplicate.
  base::Result<void> read_sst(const Record& r) {
    PartReader pr(r.parts);
    LINVO_TRY(pr.u32());  // total references
    LINVO_ASSIGN_OR_RETURN(std::uint32_t unique, pr.u32());
    auto table = std::make_shared<StringTable>();
    // The declared count is only an upper bound: nothing is reserved from it, and a table that
    // ends early at a string boundary is accepted with what it holds.
    for (std::uint32_t i = 0; i < unique && !pr.at_end(); ++i) {
      if (table->size() >= limits_.max_shared_strings)
        return xls_error("too many shared strings (limit " + std::to_string(limits_.max_shared_strings) + ")");
      LINVO_ASSIGN_OR_RETURN(std::string s, biff8_text(pr, true, true));
      // Tested before the push, so the table never holds more text than the limit.
      if (table->bytes() + s.size() > limits_.max_text_bytes)
        return xls_error("shared strings too large (limit " + std::to_string(limits_.max_text_bytes) + " bytes)");
      table->push(s);
    }
    // Published only once complete; the grids made later share this one table instead of copying
    // it.
    shared_ = std::move(table);
    return {};
  }

  // A cell text of LABEL, RSTRING or STRING: BIFF8 Unicode, or BIFF5 bytes in the code page.
  base::Result<std::string> cell_text(const Record& r, std::size_t skip) {
    // The parts are copied, as views, so that the cell's head can be cut from the first one while
    // the later ones keep their flag bytes. The min() keeps substr() in range when the record is
    // shorter than the head.
    if (biff8_) {
      std::vector<std::string_view> parts = r.parts;
      parts.front() = parts.front().substr(std::min(skip, parts.front().size()));
      PartReader pr(parts);
      return biff8_text(pr, true, false);
    }
    const std::string_view d = r.data();
    if (d.size() < skip + 2) return xls_error("short text record");
    const std::size_t n = le16(reinterpret_cast<const unsigned char*>(d.data() + skip));
    if (d.size() < skip + 2 + n) return xls_error("short text record");
    return decoder_->decode(d.substr(skip + 2, n));
  }

  // Replays the sheet's records into a grid. Records carry their own row and column, except
  // STRING, which belongs to the formula before it.
  base::Result<CellGrid> read_substream(const SheetInfo& s) {
    CellGrid grid(limits_, shared_);
    if (s.offset >= stream_.size()) return xls_error("sheet substream outside the workbook stream");
    RecordReader rr(stream_, s.offset);
    if (rr.at_end()) return xls_error("sheet substream outside the workbook stream");
    LINVO_ASSIGN_OR_RETURN(Record bof, rr.next());
    if (bof.type != kBof) return xls_error("sheet substream does not start with BOF");
    // The BOF just read counts as 1. An embedded BOF raises the depth to 2 and its EOF brings it
    // back, so the loop ends at the sheet's own EOF, or at the end of the stream if that is
    // missing.
    int depth = 1;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending;  // a formula whose text follows
    while (!rr.at_end() && depth > 0) {
      LINVO_ASSIGN_OR_RETURN(Record r, rr.next());
      if (r.type == kBof) {
        ++depth;  // an embedded chart: its records are not cells of this sheet
        continue;
      }
      if (r.type == kEof) {
        --depth;
        continue;
      }
      if (depth != 1) continue;
      const std::string_view d = r.data();
      const auto* p = reinterpret_cast<const unsigned char*>(d.data());
      // Each cell record is checked before its bytes are read. The sizes are a 6-byte head (row,
      // column, format) plus the value: 6 + 8 = 14 for a double, 6 + 4 = 10 for an RK number or a
      // string index.
      auto need = [&](std::size_t n) -> base::Result<void> {
        if (d.size() < n) return xls_error("short cell record at offset " + std::to_string(rr.offset()));
        return {};
      };
      if (r.type == kString) {
        // A STRING without a waiting formula has no cell to go to and is passed over.
        if (!pending) continue;
        LINVO_ASSIGN_OR_RETURN(std::string text, cell_text(r, 0));
        LINVO_TRY(grid.put_text(pending->first, pending->second, text));
        pending.reset();
        continue;
      }
      switch (r.type) {
        case kLabelSst: {
          LINVO_TRY(need(10));
          LINVO_TRY(grid.put_shared(le16(p), le16(p + 2), le32(p + 6)));
          break;
        }
        case kLabel:
        case kRString: {
          LINVO_TRY(need(6));
          LINVO_ASSIGN_OR_RETURN(std::string text, cell_text(r, 6));
          LINVO_TRY(grid.put_text(le16(p), le16(p + 2), text));
          break;
        }
        case kNumber:
          LINVO_TRY(need(14));
          LINVO_TRY(grid.put_number(le16(p), le16(p + 2), le_double(p + 6)));
          break;
        case kRk:
          LINVO_TRY(need(10));
          LINVO_TRY(grid.put_number(le16(p), le16(p + 2), rk_value(le32(p + 6))));
          break;
        case kMulRk: {
          LINVO_TRY(need(6));
          const std::uint16_t row = le16(p), first = le16(p + 2);
          // Row and first column take 4 bytes, the last column 2 at the end, and each cell between
          // them 6 (format, then RK). 18 bytes of data give (18 - 6) / 6 = 2 cells, with their
          // numbers at offsets 6 and 12.
          const std::size_t n = (d.size() - 6) / 6;
          for (std::size_t k = 0; k < n; ++k)
            LINVO_TRY(grid.put_number(row, static_cast<std::uint32_t>(first + k), rk_value(le32(p + 4 + 6 * k + 2))));
          break;
        }
        case kBoolErr: {
          LINVO_TRY(need(8));
          // Byte 7 tells the two uses apart: 0 means byte 6 is a truth value, anything else that
          // it is an error code.
          if (p[7] == 0) {
            LINVO_TRY(grid.put_bool(le16(p), le16(p + 2), p[6] != 0));
          } else {
            auto e = error_text(p[6]);
            if (!e) return xls_error("unknown error code " + std::to_string(p[6]));
            LINVO_TRY(grid.put_text(le16(p), le16(p + 2), *e, CellKind::error));
          }
          break;
        }
        case kFormula: {
          LINVO_TRY(need(14));
          const std::uint16_t row = le16(p), col = le16(p + 2);
          // A formula still waiting for its text is given up here, or the next STRING would land
          // in the wrong cell.
          pending.reset();
          // The 8 result bytes at offset 6 are a double unless the top two are 0xFF; then byte 6
          // gives the kind of result and byte 8 its value. The text itself is not in this record,
          // so kind 0 only notes the cell.
          if (p[12] == 0xFF && p[13] == 0xFF) {
            switch (p[6]) {
              case 0:
                pending.emplace(row, col);
                break;
              case 1:
                LINVO_TRY(grid.put_bool(row, col, p[8] != 0));
                break;
              case 2: {
                auto e = error_text(p[8]);
                if (!e) return xls_error("unknown error code " + std::to_string(p[8]));
                LINVO_TRY(grid.put_text(row, col, *e, CellKind::error));
                break;
              }
              default:
                break;  // an empty text
            }
          } else {
            LINVO_TRY(grid.put_number(row, col, le_double(p + 6)));
          }
          break;
        }
        default:
          break;
      }
    }
    // Has to come after the last cell, as callers are promised a finished grid.
    grid.finish();
    return grid;
  }

  // Owns the bytes that every record view points into; not changed after construction.
  std::string stream_;
  SheetLimits limits_;
  bool biff8_ = true;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> names_;
  // Stays null when the globals hold no shared-string table, as in BIFF5.
  std::shared_ptr<const StringTable> shared_;
  std::optional<base::TextDecoder> decoder_;
};

}  // namespace

// The size is checked before the file is read, because the whole of it is then held in memory.
base::Result<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path, const SheetLimits& limits) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return xls_error(ec.message());
  if (size > limits.max_file_bytes) return xls_error("file larger than " + std::to_string(limits.max_file_bytes) + " bytes");
  LINVO_ASSIGN_OR_RETURN(std::string bytes, base::read_file(path));
  LINVO_ASSIGN_OR_RETURN(CompoundFile cf, CompoundFile::parse(std::move(bytes)));
  // BIFF8 files name the stream "Workbook", BIFF5 files "Book". In a file with both, the newer one
  // is used.
  auto entry = cf.find_stream("Workbook");
  if (!entry) entry = cf.find_stream("Book");
  if (!entry) return xls_error("no workbook stream");
  LINVO_ASSIGN_OR_RETURN(std::string stream, cf.read_stream(*entry));
  auto wb = std::make_unique<XlsWorkbook>(std::move(stream), limits);
  LINVO_TRY(wb->load());
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace linvo::app::sheets
