#pragma once
// The compound file (structured storage) that holds an xls workbook: a little file system of
// sectors chained through a table, with a second, smaller sector size for short streams (the
// mini stream). Every chain is walked with a visited set and every index is range-checked, so a
// chain that loops or points outside the file is an error, never a hang or a wild read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::app::sheets {

class CompoundFile {
 public:
  // Takes the whole file. Errors: "compound file: <reason>".
  static base::Result<CompoundFile> parse(std::string bytes);

  // A stream directly under the root storage, its name compared with ASCII case folded; streams
  // of embedded storages (an embedded workbook, say) are not found. None when absent.
  std::optional<std::size_t> find_stream(std::string_view name) const;
  base::Result<std::string> read_stream(std::size_t entry) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t left = 0, right = 0, child = 0, start = 0;
    std::uint64_t size = 0;
  };
  CompoundFile() = default;
  base::Result<std::string_view> sector(std::uint32_t index) const;
  base::Result<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                                 std::uint64_t max_links) const;
  base::Result<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;

  std::string bytes_;
  std::uint32_t shift_ = 9;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint64_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<Entry> entries_;
};

}  // namespace linvo::app::sheets
