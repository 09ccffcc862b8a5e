/*
 * Builds single "key":value pieces without braces or commas, so the caller must place them inside
 * an object.
 */
#include "desktop/src/records/id_tables.hpp"

namespace linvo::app::records {

std::string write_archived_at_member(std::optional<std::int64_t> archived_at) {
  // The test is for presence, not value: a stored 0 gives "archivedAt":0, and only an unset one
  // gives null.
  return std::string("\"archivedAt\":") + (archived_at ? std::to_string(*archived_at) : "null");
}

std::string write_passed_member(bool passed) {
  return std::string("\"passed\":") + (passed ? "true" : "false");
}

std::string write_raw_byte_offset_member(std::uint64_t offset) {
  return "\"rawByteOffset\":" + std::to_string(offset);
}

std::string write_slot_member(std::uint8_t slot) {
  return "\"slot\":" + std::to_string(static_cast<unsigned>(slot));
}

}  // namespace linvo::app::records
