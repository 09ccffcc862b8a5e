/*
 * Wraps cell fragments written by the caller into whole spreadsheet files, so a test spells out
 * little more than the cells it is about. For xlsx and ods, a parts function adds the surrounding
 * XML and returns name and bytes pairs, which write_zip turns into a package on disk. For xls,
 * cell records are joined from the little-endian helpers, biff_workbook frames them as one stream,
 * and compound_file lays streams out in sectors and reports where its tables ended up. Sheet names
 * are escaped in the XML formats, but cell XML and records go in exactly as given.
 */
#pragma once
// Builders of small workbooks for the spreadsheet tests and benchmarks: zip packages (xlsx, ods)
// through libzip, and xls files by hand: BIFF records inside a compound file.
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace linvo::app::testing {

using Part = std::pair<std::string, std::string>;  // name, bytes

// Writes a zip of the parts, deflated (or stored), in the given order.
inline void write_zip(const std::filesystem::path& path, const std::vector<Part>& parts, bool deflate = true) {
  // ZIP_TRUNCATE drops whatever an existing file at the path held, so a test can write to the same
  // path again.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : parts) {
    // With a last argument of 0 libzip neither copies nor frees the buffer. It reads the bytes
    // during zip_close, so they must live until then; the loop binds by reference to the caller's
    // vector, not to a temporary.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    // A name that occurs twice in the parts replaces its earlier entry instead of failing.
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here, so an unwritable path or a full disk may show up only
  // now.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// The apostrophe is left alone, so the result fits element text and double-quoted attributes, but
// not single-quoted ones.
inline std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// ---- xlsx ----

struct XlsxSheet {
  std::string name;
  // Raw XML, not escaped: text inside it must already be valid markup.
  std::string sheet_data;  // the inside of <sheetData>
  std::string after_data;  // e.g. <mergeCells>
};

// The parts of a minimal workbook; `shared` is the inside of <sst> (omitted when empty).
inline std::vector<Part> xlsx_parts(const std::vector<XlsxSheet>& sheets, const std::string& shared = "") {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<Part> parts;
  parts.emplace_back("[Content_Types].xml",
                     "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>");
  parts.emplace_back("_rels/.rels",
                     "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string wb = "<?xml version=\"1.0\"?><workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel + "\"><sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // The number i + 1 ties three places together: the sheet's r:id, the relationship with that Id,
  // and the part name. The second sheet is rId2, which points to worksheets/sheet2.xml, relative
  // to xl/.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                       "<?xml version=\"1.0\"?><worksheet xmlns=\"" + ns + "\" xmlns:r=\"" + rel + "\"><sheetData>" +
                           sheets[i].sheet_data + "</sheetData>" + sheets[i].after_data + "</worksheet>");
  }
  wb += "</sheets></workbook>";
  if (!shared.empty()) {
    // The letter suffix keeps this Id apart from the numbered ones of the sheets.
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.emplace_back("xl/sharedStrings.xml", "<?xml version=\"1.0\"?><sst xmlns=\"" + ns + "\">" + shared + "</sst>");
  }
  rels += "</Relationships>";
  // Added after the loop because the sheet list is complete only then; the sheet parts therefore
  // come earlier in the package.
  parts.emplace_back("xl/workbook.xml", wb);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return parts;
}

// ---- ods ----

struct OdsSheet {
  std::string name;
  std::string rows;  // the inside of <table:table>
};

// An empty list still gives well-formed content, with a spreadsheet body that holds no table.
inline std::string ods_content(const std::vector<OdsSheet>& sheets) {
  std::string c =
      "<?xml version=\"1.0\"?><office:document-content"
      " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
      " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
      " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
      " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
      " xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\""
      " office:version=\"1.3\"><office:body><office:spreadsheet>";
  for (const auto& s : sheets) c += "<table:table table:name=\"" + xml_escape(s.name) + "\">" + s.rows + "</table:table>";
  c += "</office:spreadsheet></office:body></office:document-content>";
  return c;
}

// write_zip keeps the order of the list, so mimetype becomes the first entry, where the
// OpenDocument package format wants it.
inline std::vector<Part> ods_parts(const std::vector<OdsSheet>& sheets) {
  return {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods_content(sheets)}};
}

// ---- BIFF records ----

inline std::string le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// Low half first: 0x12345678 becomes the bytes 78 56 34 12.
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// Writes the bit pattern of the double, not its integer value: 1.0 is 0x3FF0000000000000 and ends
// in the bytes F0 3F.
inline std::string le64(double d) {
  std::uint64_t b = 0;
  std::memcpy(&b, &d, 8);
  return le32(static_cast<std::uint32_t>(b)) + le32(static_cast<std::uint32_t>(b >> 32));
}
// The size field has 16 bits and nothing is split here, so data too long for one BIFF record must
// be cut into continuation records by the caller.
inline std::string record(std::uint16_t type, const std::string& data) { return le16(type) + le16(data.size()) + data; }

// A BIFF8 text: count, flags, characters (Latin-1 bytes when compressed, UTF-16LE units when not).
inline std::string biff8_string(const std::string& chars, std::uint32_t count, bool wide, bool count16 = true) {
  // The count is in characters, not bytes: two UTF-16 units are count 2 with four bytes of chars.
  // With count16 false it is a single byte, which limits the text to 255 characters.
  return (count16 ? le16(count) : std::string(1, static_cast<char>(count))) + std::string(1, wide ? 1 : 0) + chars;
}
inline std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += le16(c);
  return out;
}
// Row and column are zero-based, as BIFF stores them. The caller appends the value that belongs to
// the record type.
inline std::string cell_head(std::uint16_t row, std::uint16_t col) { return le16(row) + le16(col) + le16(15); }

struct BiffSheet {
  std::string name;     // BIFF8: Latin-1 text written compressed; BIFF5: bytes in the code page
  std::string records;  // cell records between the sheet's BOF and EOF
  // Written as the sheet type byte of the BOUNDSHEET record; 0 is a worksheet.
  std::uint8_t kind = 0;
};

// A workbook stream: globals (BOF, CODEPAGE, BOUNDSHEETs, `globals_extra` such as SST), then the
// sheets. `biff8` false gives BIFF5.
inline std::string biff_workbook(const std::vector<BiffSheet>& sheets, const std::string& globals_extra = "",
                                 bool biff8 = true, std::uint16_t code_page = 1200) {
  // The BOF body is 16 bytes in BIFF8 and 8 in BIFF5, hence the different padding. The sheets' BOF
  // records below follow the same rule.
  const std::string bof_glob = record(0x0809, le16(biff8 ? 0x0600 : 0x0500) + le16(0x0005) + (biff8 ? std::string(12, '\0') : std::string(4, '\0')));
  std::string head = bof_glob + record(0x0042, le16(code_page));
  std::vector<std::size_t> patch;
  std::string bound;
  for (const auto& s : sheets) {
    std::string name = biff8 ? biff8_string(s.name, s.name.size(), false, false)
                             : std::string(1, static_cast<char>(s.name.size())) + s.name;
    // Position of the sheet's offset field, taken before its record is appended; the 4 skips the
    // record header. In BIFF8 the head is 20 + 6 = 26 bytes, so the first field is at 30.
    patch.push_back(head.size() + bound.size() + 4);
    bound += record(0x0085, le32(0) + std::string(1, '\0') + std::string(1, static_cast<char>(s.kind)) + name);
  }
  std::string out = head + bound + globals_extra + record(0x000A, "");
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // A BOUNDSHEET record holds the stream offset of its sheet's BOF, known only once everything
    // before it is written. Replacing four bytes with four keeps the length, so the remaining
    // patch positions stay valid.
    const std::uint32_t at = out.size();
    out.replace(patch[i], 4, le32(at));
    out += record(0x0809, le16(biff8 ? 0x0600 : 0x0500) + le16(0x0010) + (biff8 ? std::string(12, '\0') : std::string(4, '\0')));
    out += sheets[i].records;
    out += record(0x000A, "");
  }
  return out;
}

// ---- compound file ----

struct CompoundLayout {
  std::string bytes;
  std::uint32_t first_fat_sector = 0;   // sector number of the first allocation-table sector
  std::uint32_t dir_sector = 0;
  std::uint32_t mini_fat_sector = 0xFFFFFFFE;
  // Where in_mini is true this counts 64-byte sectors inside the mini stream, so offset_of does
  // not apply to it.
  std::vector<std::uint32_t> stream_start;  // per stream: first (mini) sector
  std::vector<bool> in_mini;
  // Byte offset of sector `s` in the file.
  static std::size_t offset_of(std::uint32_t s) { return 512 + static_cast<std::size_t>(s) * 512; }
};

// A version-3 compound file (512-byte sectors) holding the streams under the root; streams
// shorter than 4096 bytes go to the mini stream. Up to 109 allocation-table sectors.
inline CompoundLayout compound_file(const std::vector<Part>& streams) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  // Rounds up: 4097 bytes in 512-byte sectors give 9, and 0 bytes give 0.
  auto sectors_of = [](std::size_t bytes, std::size_t size) { return static_cast<std::uint32_t>((bytes + size - 1) / size); };
  std::string mini;
  std::vector<std::uint32_t> mini_fat;
  CompoundLayout lay;
  std::vector<std::uint32_t> big_sizes;
  for (const auto& [name, data] : streams) {
    if (data.size() < 4096) {
      // The mini stream is padded to whole 64-byte sectors after each stream, so this division is
      // exact.
      const std::uint32_t start = mini.size() / 64;
      const std::uint32_t n = sectors_of(data.size(), 64);
      // Each entry names the next sector of its stream. A 100-byte stream starting at 3 takes two:
      // entry 3 holds 4, and entry 4 holds the end mark.
      for (std::uint32_t k = 0; k < n; ++k) mini_fat.push_back(k + 1 < n ? start + k + 1 : kEnd);
      mini += data;
      // The outer modulo makes the padding 0 when the size already fits: 100 bytes gain 28, 128
      // gain none.
      mini.resize(mini.size() + (64 - mini.size() % 64) % 64, '\0');
      lay.stream_start.push_back(n ? start : kEnd);
      lay.in_mini.push_back(true);
    } else {
      // Placeholder that keeps the indexes in step with the streams; the real sector is known once
      // the tables before it are placed.
      lay.stream_start.push_back(0);
      lay.in_mini.push_back(false);
    }
  }
  // Directory entries are 128 bytes, four to a sector, and the root needs one besides the streams.
  const std::uint32_t dir_n = sectors_of((streams.size() + 1) * 128, 512);
  const std::uint32_t mfat_n = sectors_of(mini_fat.size() * 4, 512);
  const std::uint32_t mini_n = sectors_of(mini.size(), 512);
  std::uint32_t big_n = 0;
  for (const auto& [name, data] : streams)
    if (data.size() >= 4096) big_n += sectors_of(data.size(), 512);
  // The allocation table also has entries for its own sectors, so its size is found by growing it
  // until all fit. With 127 other sectors one is enough; with 128 it takes two.
  std::uint32_t fat_n = 1;
  while (fat_n * 128 < fat_n + dir_n + mfat_n + mini_n + big_n) ++fat_n;
  // The header has 109 slots for table sectors, and no further list of them is built.
  if (fat_n > 109) throw std::runtime_error("compound file too large for the test builder");
  const std::uint32_t total = fat_n + dir_n + mfat_n + mini_n + big_n;
  std::vector<std::uint32_t> fat(fat_n * 128, kFree);
  std::uint32_t next = 0;
  // Takes the next n sectors as one consecutive chain and returns its first, or the end mark for n
  // = 0. The order of the calls decides the file's layout.
  auto run = [&](std::uint32_t n) {
    const std::uint32_t start = next;
    for (std::uint32_t k = 0; k < n; ++k) fat[start + k] = k + 1 < n ? start + k + 1 : kEnd;
    next += n;
    return n ? start : kEnd;
  };
  // The table's own sectors come first, so table sector k is file sector k. The header slots and
  // the table writing below rely on that.
  for (std::uint32_t k = 0; k < fat_n; ++k) fat[next++] = kFatSect;
  lay.first_fat_sector = 0;
  lay.dir_sector = run(dir_n);
  lay.mini_fat_sector = run(mfat_n);
  const std::uint32_t mini_start = run(mini_n);
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!lay.in_mini[i]) lay.stream_start[i] = run(sectors_of(streams[i].second.size(), 512));

  std::string out(512 + static_cast<std::size_t>(total) * 512, '\0');
  // Overwrites in place with the same length, so the file keeps the size computed from total.
  auto put = [&](std::size_t at, const std::string& b) { out.replace(at, b.size(), b); };
  put(0, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  // The 9 and 6 are the sector sizes as powers of two, 512 and 64, and must agree with the sizes
  // used above.
  put(24, le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6));
  // The 4096 is the cutoff by which a reader chooses between mini and normal sectors, so it has to
  // match the split made in the first loop.
  put(44, le32(fat_n) + le32(lay.dir_sector) + le32(0) + le32(4096) + le32(lay.mini_fat_sector) + le32(mfat_n) +
              le32(kEnd) + le32(0));
  for (std::uint32_t k = 0; k < 109; ++k) put(76 + 4 * k, le32(k < fat_n ? k : kFree));
  // A sector holds 128 entries: entry 130 is the third one of table sector 1, at byte 1024 + 8 =
  // 1032.
  for (std::uint32_t k = 0; k < fat.size(); ++k) put(CompoundLayout::offset_of(k / 128) + (k % 128) * 4, le32(fat[k]));
  auto entry = [&](std::size_t index, const std::string& name, std::uint8_t type, std::uint32_t child,
                   std::uint32_t right, std::uint32_t start, std::uint32_t size) {
    std::string e(128, '\0');
    // Widens byte by byte, so stream names must be ASCII.
    std::u16string n16(name.begin(), name.end());
    const std::string n = utf16le(n16);
    e.replace(0, n.size(), n);
    // The length counts the two-byte terminator, which the zero-filled entry supplies. The name
    // field is 64 bytes, so 31 characters fit.
    e.replace(64, 2, le16(n.size() + 2));
    e[66] = static_cast<char>(type);
    e[67] = 1;
    e.replace(68, 12, le32(kFree) + le32(right) + le32(child));
    e.replace(116, 8, le32(start) + le32(size));
    put(CompoundLayout::offset_of(lay.dir_sector + index / 4) + (index % 4) * 128, e);
  };
  // The root's start and size describe the mini stream, and its child is the first stream's entry.
  entry(0, "Root Entry", 5, streams.empty() ? kFree : 1, kFree, mini.empty() ? kEnd : mini_start, mini.size());
  // The streams hang on one another as right siblings in list order: entry 1 leads to 2, 2 to 3,
  // and the last to none.
  for (std::size_t i = 0; i < streams.size(); ++i)
    entry(i + 1, streams[i].first, 2, kFree, i + 1 < streams.size() ? i + 2 : kFree, lay.stream_start[i],
          streams[i].second.size());
  for (std::size_t k = 0; k < mini_fat.size(); ++k)
    put(CompoundLayout::offset_of(lay.mini_fat_sector + k / 128) + (k % 128) * 4, le32(mini_fat[k]));
  // The file starts zero-filled, and a zero entry would mean that sector 0 comes next, so the
  // unused rest is marked free.
  for (std::size_t k = mini_fat.size(); k < mfat_n * 128u; ++k)
    put(CompoundLayout::offset_of(lay.mini_fat_sector + k / 128) + (k % 128) * 4, le32(kFree));
  if (!mini.empty()) put(CompoundLayout::offset_of(mini_start), mini);
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!lay.in_mini[i]) put(CompoundLayout::offset_of(lay.stream_start[i]), streams[i].second);
  lay.bytes = std::move(out);
  return lay;
}


}  // namespace linvo::app::testing
