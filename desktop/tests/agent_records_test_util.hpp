#pragma once
// Golden tables of the agent records: each row is read from JSON text (the message then ends
// with " at line L column C") and from the parsed value (the same message without position).
#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct GoldenRow {
  std::string text;
  std::string error;       // empty: both reads succeed and agree
  std::size_t column = 0;  // when not 0, the exact column of the text error (line 1)
  bool text_only = false;  // a repeated key: a parsed value cannot hold it
};

template <class ReadText, class ReadValue>
void run_golden(const std::vector<GoldenRow>& rows, ReadText&& read_text, ReadValue&& read_value) {
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto from_text = read_text(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(from_text.ok()) << from_text.error();
      auto v = base::parse_json(row.text);
      ASSERT_TRUE(v.ok()) << v.error();
      auto from_value = read_value(*v);
      ASSERT_TRUE(from_value.ok()) << from_value.error();
      EXPECT_TRUE(*from_text == *from_value);
      continue;
    }
    ASSERT_FALSE(from_text.ok());
    const std::string& te = from_text.error();
    ASSERT_TRUE(std::regex_search(te, position)) << te;
    EXPECT_EQ(std::regex_replace(te, position, ""), row.error);
    if (row.column != 0) {
      EXPECT_EQ(te, row.error + " at line 1 column " + std::to_string(row.column));
    }
    if (row.text_only) continue;
    auto v = base::parse_json(row.text);
    ASSERT_TRUE(v.ok()) << v.error();
    auto from_value = read_value(*v);
    ASSERT_FALSE(from_value.ok());
    EXPECT_EQ(from_value.error(), row.error);
  }
}

}  // namespace linvo::app::testing
