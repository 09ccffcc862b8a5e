#pragma once
// The windows the document saves (and the review fixes' comparison) read in, and the saves' roads
// through them, set for a test.
#include <cstddef>

#include "desktop/src/documents/documents.hpp"

namespace linvo::app::testing {

// The windows a save reads and rewrites a document in, and the review fixes read their
// first-pass copy in, for the life of one of these.
class SaveWindowBytes {
 public:
  explicit SaveWindowBytes(std::size_t bytes) : saved_(documents::TEST_set_save_window_bytes(bytes)) {}
  ~SaveWindowBytes() { documents::TEST_set_save_window_bytes(saved_); }
  SaveWindowBytes(const SaveWindowBytes&) = delete;
  SaveWindowBytes& operator=(const SaveWindowBytes&) = delete;

 private:
  std::size_t saved_;
};

// Whether a save rewrites the text it rebuilds from as its first pass reads it (on) or reads that
// text again to rewrite it (off), for the life of one of these.
class RewriteAsReadRoad {
 public:
  explicit RewriteAsReadRoad(bool on) : saved_(documents::TEST_set_rewrite_as_read(on)) {}
  ~RewriteAsReadRoad() { documents::TEST_set_rewrite_as_read(saved_); }
  RewriteAsReadRoad(const RewriteAsReadRoad&) = delete;
  RewriteAsReadRoad& operator=(const RewriteAsReadRoad&) = delete;

 private:
  bool saved_;
};

// Whether the verification reads the document in windows (on) or whole (off), for the life of one
// of these.
class VerifyInWindowsRoad {
 public:
  explicit VerifyInWindowsRoad(bool on) : saved_(documents::TEST_set_verify_in_windows(on)) {}
  ~VerifyInWindowsRoad() { documents::TEST_set_verify_in_windows(saved_); }
  VerifyInWindowsRoad(const VerifyInWindowsRoad&) = delete;
  VerifyInWindowsRoad& operator=(const VerifyInWindowsRoad&) = delete;

 private:
  bool saved_;
};

}  // namespace linvo::app::testing
