#pragma once
// The member codec of the identifiers and names that domain records and tool arguments carry: a
// string holding at least one character other than Unicode white space, kept untrimmed. Include
// only in .cpp files (pulls in the record layer).
#include <string>

#include "base/record.hpp"
#include "base/unicode.hpp"

namespace linvo::app::agent::records {

struct NonEmptyStringCodec : base::Codec<std::string> {
  static base::JsonStatus check(const std::string& s) {
    if (base::unicode_trim(s).empty()) return base::JsonStatus::fail("value must not be empty");
    return {};
  }
  static base::JsonStatus from_value(const nlohmann::json& v, std::string& out) {
    LINVO_JSON_TRY(base::Codec<std::string>::from_value(v, out));
    return check(out);
  }
  static base::JsonStatus from_text(base::JsonTextReader& r, std::string& out) {
    LINVO_JSON_TRY(r.read_string(out));
    return r.fix_position(check(out));
  }
};

}  // namespace linvo::app::agent::records
