#pragma once
// Helpers shared by the tests of the skill scanner, the package review and the installer: a file
// writer and a ZIP builder (hostile archives are built in the test).
#include <zip.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrum::skillscan::testing {

using ::linvo::testing::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct ZipMember {
  std::string name;  // a trailing "/" makes a directory member
  std::string data;
  bool link = false;  // a symbolic link whose target is `data`
};

inline void build_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& m : members) {
    zip_int64_t idx;
    const bool dir = m.name.ends_with("/");
    if (dir) {
      idx = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip does not take an empty buffer it was told to free, so an empty member gets none.
      void* copy = nullptr;
      if (!m.data.empty()) {
        copy = std::malloc(m.data.size());
        std::memcpy(copy, m.data.data(), m.data.size());
      }
      idx = zip_file_add(z, m.name.c_str(), zip_source_buffer(z, copy, m.data.size(), copy != nullptr),
                         ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(idx, 0) << m.name << ": " << zip_strerror(z);
    const zip_uint32_t mode = m.link ? (S_IFLNK | 0777) : dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace kestrum::skillscan::testing
