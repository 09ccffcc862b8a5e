// What a reply shows of an error: its words without the code, whatever form the code takes.
#include <gtest/gtest.h>

#include <string>

#include "base/error_message.hpp"

namespace linvo::base {
namespace {

TEST(ErrorMessage, WordsWithoutTheCode) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"FILE_TOO_LARGE:limit 10", "limit 10"},
      {"CLOUD_ACCOUNT_ERROR:401:expired", "401:expired"},
      {"E2:", ""},
      {"KESTRUM_RUNTIME_STATE_HOME_MISSING", ""},
      // A kind name goes with its colon only; what follows is kept as written.
      {"ValueError:Filename is empty", "Filename is empty"},
      {"FileNotFoundError:File not found: a:b.txt", "File not found: a:b.txt"},
      {"RuntimeError: init failed: x", " init failed: x"},
      {"OIDCValidationError:ID token has expired", "ID token has expired"},
      // A text without a code is its own message, colons and all: its head is not a kind.
      {"Access denied: path traversal detected", "Access denied: path traversal detected"},
      {"Invalid user_id 'a b': only alphanumeric", "Invalid user_id 'a b': only alphanumeric"},
      {"Value Error:x", "Value Error:x"},
      {"ValueError", "ValueError"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_message(Error(std::string{c.text})), c.message);
  }
}

TEST(ErrorMessage, ACarriedCodeLeavesTheWholeText) {
  EXPECT_EQ(error_message(Error::with_code("SQLITE_CONSTRAINT_UNIQUE", "UNIQUE constraint failed: t.id")),
            "UNIQUE constraint failed: t.id");
  EXPECT_EQ(error_message(Error("PathTraversalError", "Path traversal detected")), "Path traversal detected");
}

TEST(ErrorMessage, OfAFailedResultAsOfItsError) {
  const Result<int> kind = Error("ValueError:Goal objective must not be empty.");
  EXPECT_EQ(error_message(kind), "Goal objective must not be empty.");
  const Result<void> carried = Error::with_code("SQLITE_BUSY", "database is locked: x");
  EXPECT_EQ(error_message(carried), "database is locked: x");
}

}  // namespace
}  // namespace linvo::base
