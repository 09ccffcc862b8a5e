#pragma once
// Tests that read a small text on the several-piece road (or a large one in one walk) set the
// minimum piece size for the life of one of these.
#include <cstddef>

#include "engine/src/parallel_read.hpp"

namespace linvo::engine::test_support {

class MinPieceBytes {
 public:
  explicit MinPieceBytes(std::size_t bytes) : saved_(TEST_set_min_piece_bytes(bytes)) {}
  ~MinPieceBytes() { TEST_set_min_piece_bytes(saved_); }
  MinPieceBytes(const MinPieceBytes&) = delete;
  MinPieceBytes& operator=(const MinPieceBytes&) = delete;

 private:
  std::size_t saved_;
};

}  // namespace linvo::engine::test_support
